import socket
import threading
import time
import unittest

from kelu_host.link import (ABANDON_MAX, ABANDON_QUIET, WRITE_BATCH, HostStalls, Link, LinkState, LinkStopped,
                            StopReason)

from .fake_firmware import FakeFirmware, block, channel_ready, heartbeat

HASH = "3f9a1c0e"
# Far above any time the awaited event takes, even on a loaded machine: a bound to give up at, not a measure.
GIVE_UP = 30.0


class HeldWrites:
    """The host's socket with its writes held at will: `hold()`, then `entered` is set once the writer is
    inside a held write, which `release()` lets through."""

    def __init__(self, sock):
        self._sock = sock
        self._open = threading.Event()
        self._open.set()
        self.entered = threading.Event()

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def hold(self):
        self.entered.clear()
        self._open.clear()

    def release(self):
        self._open.set()

    def sendall(self, data):
        if not self._open.is_set():
            self.entered.set()
            self._open.wait()
        return self._sock.sendall(data)


class LinkTestBase(unittest.TestCase):
    def open(self, **kwargs):
        host_sock, fw_sock = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        if kwargs.pop("held_writes", False):
            host_sock = self.writes = HeldWrites(host_sock)
            self.addCleanup(self.writes.release)
        kwargs.setdefault("announce", ())
        kwargs.setdefault("heartbeat_interval", None)
        kwargs.setdefault("handshake_timeout", 2.0)
        self.link = Link(host_sock, kwargs.pop("git_hash", HASH), **kwargs)
        self.fw = FakeFirmware(fw_sock)
        self.addCleanup(fw_sock.close)
        self.addCleanup(self.link.close)
        self.link.start()
        return self.link, self.fw

    def synced(self, **kwargs):
        link, fw = self.open(**kwargs)
        self.assertTrue(fw.sync(HASH))
        self.assertTrue(link.wait_synced(2))
        fw.send(heartbeat())
        self.assertTrue(link.wait_until(lambda: link.heartbeats.count == 1, 2))
        return link, fw


class HandshakeTest(LinkTestBase):
    def test_sync_then_silent_until_first_frame(self):
        for noise in (b"", b"\x00\r\n\xff"):
            with self.subTest(noise=noise):
                link, fw = self.open(announce=(4, 1))
                fw.send(noise)
                self.assertTrue(fw.sync(HASH))
                self.assertTrue(link.wait_synced(2))
                self.assertEqual(link.handshake_noise, len(noise))
                # Exactly the eight characters, and nothing more until the
                # firmware's first frame shows its receiver is running.
                self.assertEqual(fw.read_quiet(0.2), b"")
                fw.send(channel_ready(4) + heartbeat())
                self.assertEqual(fw.read_frame(), (11, b"\x00\x04"))
                self.assertEqual(fw.read_frame(), (11, b"\x00\x01"))
                self.assertTrue(link.wait_fw_ready(4, 2))
                self.assertTrue(link.wait_until(lambda: link.heartbeats.count == 1, 2))
                self.assertEqual(link.fw_ready, {4})
                self.assertIs(link.state, LinkState.SYNCED)
                self.link.close()

    def test_failures_stop_the_host_silently(self):
        cases = [
            ("other hash from the start", "7f9a1c0e", StopReason.VERSION_MISMATCH, "'7'"),
            ("other hash from the fifth digit", "3f9a2c0e", StopReason.VERSION_MISMATCH, "'3f9a2'"),
            ("silent firmware", None, StopReason.NO_HANDSHAKE, "nothing"),
        ]
        for name, fw_hash, reason, shown in cases:
            with self.subTest(name):
                # A mismatch stops the host by itself: its handshake time-out is only a give-up then. A
                # silent firmware is what that time-out is for.
                link, fw = self.open(handshake_timeout=GIVE_UP if fw_hash else 0.5)
                if fw_hash:
                    agree = next(i for i, (a, b) in enumerate(zip(fw_hash, HASH)) if a != b)
                    # The host answers the characters that agree, and stops at the first that does not.
                    self.assertTrue(fw.sync(fw_hash[:agree], window=GIVE_UP))
                    fw.send(fw_hash[agree].encode())
                self.assertTrue(link.wait_stopped(GIVE_UP))
                self.assertIs(link.error.reason, reason)
                self.assertIn(shown, str(link.error))
                # A host that stops sends nothing more: the firmware's own
                # window then runs out.
                self.assertEqual(fw.read_quiet(0.2), b"")
                with self.assertRaises(LinkStopped):
                    link.send(4, b"x", require_ready=False)
                self.link.close()


class HandshakeStallTest(unittest.TestCase):
    def test_a_handshake_that_fails_during_a_host_stall_names_it(self):
        # A black-box boot that fails its handshake on a loaded host is excused by the stall its stop names.
        for stalled in (True, False):
            with self.subTest(stalled=stalled):
                host_sock, fw_sock = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
                self.addCleanup(fw_sock.close)
                link = Link(host_sock, HASH, announce=(), heartbeat_interval=None, handshake_timeout=0.5)
                self.addCleanup(link.close)
                # The link's own record, with a bound no real gap of this host's reaches: only the stall put
                # on it counts. The firmware never answers.
                link.stalls = HostStalls(bound=60.0)
                link.start()
                stall = link.stalls.reading_gap(time.monotonic(), 61.0) if stalled else None
                self.assertTrue(link.wait_stopped(GIVE_UP))
                self.assertIs(link.error.reason, StopReason.NO_HANDSHAKE)
                self.assertIs(link.error.after_stall, stall)
                self.assertEqual("; the host had stalled 61000 ms during the handshake" in str(link.error), stalled,
                                 str(link.error))


class SendTest(LinkTestBase):
    def test_send_waits_for_channel_ready_and_splits(self):
        link, fw = self.synced()
        msg = bytes(i & 0xFF for i in range(1020))
        handle = link.send(4, msg, wait=False)
        self.assertEqual(fw.read_quiet(0.2), b"")
        self.assertFalse(handle.done)
        fw.send(channel_ready(4))
        self.assertEqual(fw.read_frame(), (4, msg[:1019]))
        self.assertEqual(fw.read_frame(), (4, msg[1019:]))
        self.assertTrue(handle.wait(2))

    def test_time_out_before_announcement_withdraws_the_message(self):
        link, fw = self.synced()
        with self.assertRaises(TimeoutError):
            link.send(2, b"stale", timeout=0.1)
        fw.send(channel_ready(2))
        link.send(2, b"fresh", timeout=2)
        self.assertEqual(fw.read_frame(), (2, b"fresh"))

    def test_time_out_after_the_first_frame_left_keeps_the_message_whole(self):
        # The writer has taken the first frames but not written them when the
        # sender's time-out passes: the message is on its way and must go out
        # whole, or the firmware gets its head without its tail.
        link, fw = self.synced(held_writes=True)
        fw.send(channel_ready(4))
        self.assertTrue(link.wait_fw_ready(4, 2))
        frames = WRITE_BATCH + 4  # more than one write takes
        msg = bytes((i * 5) & 0xFF for i in range(1019 * frames))
        self.writes.hold()
        with self.assertRaisesRegex(TimeoutError, "still being sent"):
            link.send(4, msg, timeout=2.0)
        self.assertTrue(self.writes.entered.is_set(), "the writer took no frame within the time-out")
        self.writes.release()
        got = b"".join(fw.read_frame(5)[1] for _ in range(frames))
        self.assertEqual(got, msg)
        self.assertEqual(fw.read_quiet(0.1), b"")

    def test_time_out_of_a_raw_block_on_its_way_says_so(self):
        # A raw block (the daemon's corrupt-frame hook) has no channel: a time-out after the writer took it
        # is still a time-out that names what was being sent.
        link, fw = self.synced(held_writes=True)
        self.writes.hold()
        with self.assertRaisesRegex(TimeoutError, "raw block still being sent"):
            link.send_block(block(4, b"raw"), timeout=0.5)
        self.assertTrue(self.writes.entered.is_set(), "the writer took no block within the time-out")
        self.writes.release()
        self.assertEqual(fw.read_frame(5), (4, b"raw"))

    def test_frames_queued_during_a_write_go_out_round_robin(self):
        link, fw = self.synced(held_writes=True)
        fw.send(channel_ready(4) + channel_ready(5) + channel_ready(6))
        self.assertTrue(link.wait_until(lambda: {4, 5, 6} <= link.fw_ready, 2))
        self.writes.hold()
        first = link.send(6, b"first", wait=False)
        self.assertTrue(self.writes.entered.wait(5))
        a = link.send(4, bytes(1019 * 2) + b"a", wait=False)
        b = link.send(5, bytes(1019 * 2) + b"b", wait=False)
        ready = link.announce(7)
        self.writes.release()
        self.assertEqual(fw.read_frame(), (6, b"first"))
        # Meta first, then one frame per channel in turn, whatever the writes' sizes.
        self.assertEqual(fw.read_frame(), (11, b"\x00\x07"))
        got = [fw.read_frame() for _ in range(6)]
        self.assertEqual([ch for ch, _ in got], [4, 5, 4, 5, 4, 5])
        self.assertEqual((got[4][1], got[5][1]), (b"a", b"b"))
        for handle in (first, a, b, ready):
            self.assertTrue(handle.wait(2))
        self.assertEqual((a.frames_sent, b.frames_sent), (3, 3))

    def test_reader_runs_while_writes_are_held_back(self):
        # The firmware stops reading (a slow receive callback); the host's
        # writer blocks, but its reader must still take the firmware's frames,
        # or the firmware's transmit watchdog would kill the link.
        link, fw = self.synced()
        fw.send(channel_ready(4))
        self.assertTrue(link.wait_fw_ready(4, 2))
        msg = bytes((i * 13) & 0xFF for i in range(1019 * 600))
        handle = link.send(4, msg, wait=False)
        for _ in range(3):
            fw.send(heartbeat())
        self.assertTrue(link.wait_until(lambda: link.heartbeats.count == 4, 2))
        self.assertFalse(handle.done)
        got = bytearray()
        for _ in range(600):
            ch, payload = fw.read_frame(5)
            self.assertEqual((ch, len(payload)), (4, 1019))
            got += payload
        self.assertEqual(bytes(got), msg)
        self.assertTrue(handle.wait(2))

    def test_host_heartbeat(self):
        link, fw = self.synced(heartbeat_interval=0.05)
        for _ in range(3):
            self.assertEqual(fw.read_frame(), (11, b"\x01\x00"))


class ReceiveTest(LinkTestBase):
    def test_split_message_with_frames_between(self):
        link, fw = self.synced()
        msg = bytes((i * 3) & 0xFF for i in range(2038))
        fw.send(block(2, msg[:1019]) + heartbeat() + block(4, b"other") + block(2, msg[1019:]))
        self.assertEqual(link.recv_message(2, 2038, timeout=2), msg)
        self.assertEqual(link.recv(4, timeout=2), b"other")
        self.assertEqual(link.heartbeats.count, 2)
        with self.assertRaises(TimeoutError):
            link.recv(2, timeout=0.05)

    def test_corrupt_frame_stops_the_link_for_good(self):
        good = block(4, b"ok")
        bad_crc = bytearray(good)
        bad_crc[4] ^= 1
        cases = {
            "bad CRC": bytes(bad_crc),
            "size 1020": block(4, bytes(1019), size=1020),
            "channel 12": block(12, b"ok"),
            "meta frame of size 3": block(11, b"\x01\x00\x00"),
            "ChannelReady 11": block(11, b"\x00\x0b"),
        }
        for name, bad in cases.items():
            with self.subTest(name):
                link, fw = self.synced()
                fw.send(good + bad + good)
                self.assertTrue(link.wait_stopped(2))
                self.assertIs(link.error.reason, StopReason.CORRUPT_FRAME)
                self.assertEqual(link.error.frame_index, 2)
                # Frames before the bad one stay readable, none after it is taken.
                self.assertEqual(link.recv(4, timeout=1), b"ok")
                with self.assertRaises(LinkStopped):
                    link.recv(4, timeout=1)
                with self.assertRaises(LinkStopped):
                    link.send(4, b"x", require_ready=False)
                # The reader keeps draining: the firmware can still write
                # far more than the socket buffers hold.
                sender = threading.Thread(target=fw.send, args=(bytes(4 << 20),))
                sender.start()
                sender.join(5)
                self.assertFalse(sender.is_alive())
                self.assertEqual(fw.read_quiet(0.1), b"")
                self.link.close()

    def test_held_reading_takes_nothing_until_resumed(self):
        # The firmware's watchdog test relies on a host that really stops
        # reading: bytes stay in the socket, and a full socket stalls the
        # writer on the other side.
        link, fw = self.synced()
        link.hold_reading()
        fw.sock.setblocking(False)
        written = 0
        try:
            while written < (64 << 20):
                written += fw.sock.send(bytes(heartbeat()) * 16)
        except BlockingIOError:
            pass
        fw.sock.setblocking(True)
        self.assertLess(written, 64 << 20, "the socket never filled")
        time.sleep(0.2)
        frames = written // 1024
        # A read already waiting when the hold came may take one chunk, no more.
        held = link.heartbeats.count
        self.assertLessEqual(held, 1 + 64)
        self.assertLess(held, 1 + frames)
        link.resume_reading()
        self.assertTrue(link.wait_until(lambda: link.heartbeats.count == 1 + frames, 5), link.heartbeats.count)

    def test_frames_on_their_way_when_the_host_abandons_the_link_come_before_its_stop(self):
        link, fw = self.synced()
        events = []
        link.add_observer(lambda ev: events.append(ev.kind))
        # A line quiet for longer than the stop waits, before the abandon: the wait counts from the abandon.
        time.sleep(ABANDON_QUIET)
        link.abandon(StopReason.CORRUPT_FRAME, "the host sent a corrupt frame")
        # Nothing more is sent from the moment of the abandon.
        with self.assertRaises(LinkStopped):
            link.send(4, b"x", require_ready=False)
        # The firmware's frames sent before it stopped arrive afterwards; the stop waits for the line to go
        # quiet, so observers see the frames first.
        fw.send(block(4, b"late 1") + block(4, b"late 2"))
        self.assertTrue(link.wait_stopped(ABANDON_MAX + 2))
        self.assertIs(link.error.reason, StopReason.CORRUPT_FRAME)
        self.assertEqual([link.recv(4, timeout=1), link.recv(4, timeout=1)], [b"late 1", b"late 2"])
        self.assertEqual(events, ["frame", "frame", "stopped"])
        self.assertEqual(fw.read_quiet(0.1), b"")

    def test_disconnect(self):
        link, fw = self.synced()
        handle = link.send(4, b"never announced", wait=False)
        fw.sock.close()
        self.assertTrue(link.wait_stopped(2))
        self.assertIs(link.error.reason, StopReason.DISCONNECTED)
        with self.assertRaises(LinkStopped):
            handle.wait(1)


if __name__ == "__main__":
    unittest.main()
