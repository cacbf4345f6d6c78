"""Link errors as the host sees them: a corrupt frame from the host, or a host that stops reading, stops the
firmware's link for good with its log lines, nothing more arrives on the link afterwards, and the rest of the
firmware keeps running."""

import struct
import time
import unittest

from kelu_host import frame as fr
from kelu_host.channels import ChannelId
from kelu_host.crc import crc16
from kelu_host.link import LinkState

from tests.blackbox.support.device_time import HOST_BOUND, POLL, device_ms, wait_device_event, wait_device_ms, \
    wait_device_until
from tests.blackbox.support.simulator import TEST_IMAGE, Simulator, log_record
from tests.blackbox.support.prerequisites import image_missing, requires

# Of the device's time: each event waited for (the sync from power-on, an echo, a log line, the transmit
# watchdog) comes well within it. A loaded host may take far longer on its own clock.
EVENT_MS = 10000
# Longer than the firmware's heartbeat period: a link still sending would show at least one heartbeat in it.
QUIET_MS = 6000  # of the device's time: a silence that long shows it sends nothing more
SETTLE_MS = 500  # of the device's time: a frame already on the wire when the link stopped may still finish
UNRECOVERABLE = log_record("E", "Intercom", "Unrecoverable error encountered. Suspending service...")
# Recognisable bytes in a corrupt frame: the log's dump of the frame must not show them.
SECRET = b"pass-phrase:hunter2-" * 8


def raw_block(channel, payload, size=None, check=None):
    """A block with the header, payload and check given, right or wrong."""
    size = len(payload) if size is None else size
    block = bytearray(fr.FRAME_SIZE)
    struct.pack_into("<BH", block, 0, channel, size)
    block[3:3 + len(payload)] = payload
    if check is None:
        check = crc16(block[:3 + min(size, fr.MAX_PAYLOAD)])
    struct.pack_into("<H", block, fr.CHECK_OFFSET, check)
    return bytes(block)


def bad_crc(channel, payload):
    good = raw_block(channel, payload)
    (check,) = struct.unpack_from("<H", good, fr.CHECK_OFFSET)
    return raw_block(channel, payload, check=check ^ 0x0100)


# Each stops the link as a corrupt frame: (name, block, the dump's header lines).
BAD_FRAMES = [
    ("bad CRC", bad_crc(ChannelId.DEBUG, SECRET), b"chan : 10\r\nsize : %d\r\n" % len(SECRET)),
    ("data_size 1020", raw_block(ChannelId.DEBUG, SECRET, size=1020), b"chan : 10\r\nsize : 1020\r\n"),
    ("channel 12 with a good CRC", raw_block(12, SECRET), b"chan : 12\r\n"),
    ("meta frame of 3 bytes", raw_block(ChannelId.META, b"\x01\x00\x00"), b"chan : 11\r\nsize : 3\r\n"),
    ("meta type 2", raw_block(ChannelId.META, b"\x02\x00"), b"chan : 11\r\nsize : 2\r\n"),
    ("ChannelReady for channel 11", raw_block(ChannelId.META, b"\x00\x0b"), b"chan : 11\r\nsize : 2\r\n"),
]


class Device:
    """kelu-sim-test with a synchronised host that announced Debug, and the echo shown to work."""

    def __init__(self, test):
        self.test = test
        self.sim = Simulator("--wait-for-host", image=TEST_IMAGE, follow=True)
        self.link = None
        try:
            self.link = self.sim.connect_host(announce=(ChannelId.DEBUG,), handshake_timeout=HOST_BOUND)
            test.assertTrue(self.within(self.link.wait_synced), self.link.error)
            test.assertTrue(self.within(lambda poll: self.link.wait_fw_ready(ChannelId.DEBUG, poll)))
            self.send(b"before")
            test.assertEqual(self.recv(), b"before")
        except BaseException:
            self.close()
            raise

    def within(self, ready):
        """True once ready(poll), which waits up to `poll` host seconds for its event, holds within EVENT_MS
        of the device's time."""
        return wait_device_event(self.sim.control, lambda: ready(POLL), EVENT_MS)

    def sent(self, handle):
        self.test.assertTrue(self.within(handle.wait), "the host's frame was not sent")

    def send(self, data):
        """`data` sent to the echo service."""
        self.sent(self.link.send(ChannelId.DEBUG, data, wait=False))

    def recv(self):
        """The next frame from the echo service."""
        link = self.link
        self.test.assertTrue(self.within(
            lambda poll: link.wait_until_or_stopped(lambda: link.pending(ChannelId.DEBUG) > 0, poll)),
            "no echo")
        return link.recv(ChannelId.DEBUG, 0)

    def mark(self):
        return len(self.sim.log)

    def expect_lines(self, start, *lines):
        """Each line in the log after `start`, in this order; the offset past the last."""
        for line in lines:
            self.test.assertTrue(self.sim.read_until_device(line, EVENT_MS, start=start),
                                 self.sim.log_text()[start:])
            start = self.sim.log.find(line, start) + len(line)
        return start

    def snapshot(self):
        return (self.link.frames_received, self.link.heartbeats.count, self.link.pending(ChannelId.DEBUG))

    def check_silent_since(self, seen):
        """Nothing from the firmware on the link since `seen` (a snapshot), and the firmware still running."""
        self.test.assertEqual(self.snapshot(), seen, "the firmware went on sending")
        self.test.assertIs(self.link.state, LinkState.SYNCED, self.link.error)
        self.test.assertIsNone(self.sim.proc.poll(), "kelu-sim ended")
        self.test.assertNotIn(b"[CRASH]", self.sim.log)

    def check_quiet(self):
        """Nothing from the firmware for QUIET_MS of its time from now."""
        seen = self.snapshot()
        wait_device_ms(self.sim.control, QUIET_MS)
        self.check_silent_since(seen)

    def close(self):
        if self.link is not None:
            self.link.close()
        return self.sim.stop()


@requires(image_missing(TEST_IMAGE))
class LinkErrorTest(unittest.TestCase):

    def test_corrupt_frames_stop_the_link_for_good(self):
        # One device per case, each left running while the others are set up, so that one quiet period
        # covers them all.
        stopped = []
        try:
            for name, block, dump in BAD_FRAMES:
                with self.subTest(name):
                    device = Device(self)
                    stopped.append((name, device))
                    mark = device.mark()
                    device.sent(device.link.send_block(block, wait=False))
                    device.expect_lines(mark, dump, log_record("E", "Intercom", "Corrupt frame received"),
                                        UNRECOVERABLE)
                    # The dump tells the frame apart without its payload: it may hold key material.
                    self.assertNotIn(SECRET[:16], device.sim.log)
                    self.assertNotIn(SECRET[:16].hex(" ").upper().encode(), device.sim.log)
                    # The firmware no longer reads: an echo request stays unanswered.
                    device.link.send(ChannelId.DEBUG, b"after", wait=False)
            for _, device in stopped:
                wait_device_ms(device.sim.control, SETTLE_MS)
            before = [device.snapshot() for _, device in stopped]
            starts = [device_ms(device.sim.control) for _, device in stopped]
            for (_, device), start in zip(stopped, starts):
                wait_device_until(device.sim.control, start + QUIET_MS)
            for (name, device), seen in zip(stopped, before):
                with self.subTest(name):
                    device.check_silent_since(seen)
                    self.assertEqual(device.link.pending(ChannelId.DEBUG), 0, "an echo after the error")
        finally:
            for name, device in stopped:
                status = device.close()
                with self.subTest(name):
                    self.assertEqual(status, 0, device.sim.log_text()[-3000:])

    def test_host_that_stops_reading_fires_the_transmit_watchdog(self):
        device = Device(self)
        try:
            link = device.link
            mark = device.mark()
            # The link endpoint's buffers are small: a few echoes fill them, the firmware's transmission stalls
            # under flow control, and the next frames wait behind it.
            link.hold_reading()
            held_at = time.monotonic()
            for n in range(24):
                link.send(ChannelId.DEBUG, bytes((n,)) * fr.MAX_PAYLOAD, wait=False)
            fired = log_record("E", "Intercom", "Other side is not responding")
            after = device.expect_lines(mark, fired, UNRECOVERABLE)
            self.assertGreaterEqual(time.monotonic() - held_at, 1.0, "the watchdog fired too early")
            # The firmware itself goes on: the echo service finds the link stopped and says so.
            device.expect_lines(after, log_record("W", "TestEcho", "Link stopped, echo of 1019 bytes dropped"))
            # Reading again, the host gets what was stuck in the buffers, and then nothing, ever.
            link.resume_reading()
            wait_device_ms(device.sim.control, 1000)
            device.check_quiet()
        finally:
            status = device.close()
        self.assertEqual(status, 0, device.sim.log_text()[-3000:])

    def test_host_rts_held_off_fires_the_transmit_watchdog(self):
        device = Device(self)
        try:
            mark = device.mark()
            self.assertEqual(device.sim.control({"op": "host_rts", "asserted": False}), {"ok": True})
            held_at = time.monotonic()
            # Something for the firmware to send while it may not: the echo of this.
            device.send(b"held off")
            device.expect_lines(mark, log_record("E", "Intercom", "Other side is not responding"), UNRECOVERABLE)
            self.assertGreaterEqual(time.monotonic() - held_at, 1.0, "the watchdog fired too early")
            self.assertEqual(device.sim.control({"op": "host_rts", "asserted": True}), {"ok": True})
            # The frame stalled on the line may finish now; after it, nothing, ever.
            wait_device_ms(device.sim.control, SETTLE_MS)
            device.check_quiet()
        finally:
            status = device.close()
        self.assertEqual(status, 0, device.sim.log_text()[-3000:])

    def test_host_rts_delayed(self):
        """RTS held off for a time the control socket gives: shorter than the watchdog, the echo only waits;
        longer, the watchdog fires as for a host that never asserts it again."""
        device = Device(self)
        try:
            control = device.sim.control
            for bad in ({"op": "host_rts", "asserted": True, "for_ms": 5},
                        {"op": "host_rts", "asserted": False, "for_ms": 0},
                        {"op": "host_rts", "asserted": False, "for_ms": 3600001}):
                with self.subTest(bad=bad):
                    self.assertFalse(control(bad)["ok"])
            mark = device.mark()
            self.assertEqual(control({"op": "host_rts", "asserted": False, "for_ms": 300}), {"ok": True})
            device.send(b"delayed")
            self.assertEqual(device.recv(), b"delayed")
            self.assertEqual(control({"op": "host_rts", "asserted": False, "for_ms": 1500}), {"ok": True})
            device.send(b"held too long")
            device.expect_lines(mark, log_record("E", "Intercom", "Other side is not responding"), UNRECOVERABLE)
            # Only the long hold fired it: the log has it once.
            self.assertEqual(device.sim.log.count(b"Other side is not responding", mark), 1)
        finally:
            status = device.close()
        self.assertEqual(status, 0, device.sim.log_text()[-3000:])


if __name__ == "__main__":
    unittest.main()
