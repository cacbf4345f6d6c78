"""The host daemon against a scripted firmware: the host socket's requests
and refusals, fan-out to subscribers, kept messages, channel owners, slow
clients and the link's stop reaching every client."""

import base64
import json
import random
import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path

from kelu_host import client as kc
from kelu_host.daemon import MAX_BEHIND, MAX_LINE, Daemon
from kelu_host.link import HEARTBEAT_LATE, Link

from .fake_firmware import FakeFirmware, block, channel_ready

HASH = "3f9a1c0e"
WAIT = 5.0
# Channels the scripted firmware opens: those the tests send on.
FW_CHANNELS = (1, 4, 7, 10)


def sl_info_pair(key, value, last):
    return key.encode().ljust(129, b"\0") + value.encode().ljust(129, b"\0") + bytes((last,))


class DaemonTestBase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.run_dir = Path(tmp.name)
        host_sock, fw_sock = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(fw_sock.close)
        self.link = Link(host_sock, HASH, announce=range(11), heartbeat_interval=None,
                         handshake_timeout=WAIT, queue_received=False)
        self.daemon = Daemon(self.link, self.run_dir, info={"flash": "f.bin"}).start()
        self.addCleanup(self.link.close)
        self.addCleanup(self.daemon.close)
        self.link.start()
        self.fw = FakeFirmware(fw_sock)
        self.assertTrue(self.fw.sync(HASH, window=WAIT))
        self.fw.send(b"".join(channel_ready(ch) for ch in FW_CHANNELS))
        # The host's announcements of channels 0 to 10 come first.
        self.assertEqual([self.fw.read_frame() for _ in range(11)], [(11, bytes((0, ch))) for ch in range(11)])
        self.assertTrue(self.link.wait_until(lambda: set(FW_CHANNELS) <= self.link.fw_ready, WAIT))

    def wait_for(self, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not what():
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True

    def client(self):
        c = kc.connect(self.run_dir)
        self.addCleanup(c.close)
        return c

    def raw(self):
        """A plain socket on host.sock, for what the client library never sends."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(WAIT)
        s.connect(str(self.run_dir / "host.sock"))
        self.addCleanup(s.close)
        return s, s.makefile("rb")


class RequestTest(DaemonTestBase):
    def test_socket_is_the_owners_only(self):
        self.assertEqual((self.run_dir / "host.sock").stat().st_mode & 0o777, 0o600)

    def test_malformed_and_refused_requests_change_nothing(self):
        b64 = base64.b64encode(b"x").decode()
        cases = [
            (b"not json", "bad JSON"),
            (b"[1, 2]", "a request is a JSON object"),
            (b'{"id": 7}', "missing argument \"op\""),
            (b'{"op": 3, "id": 7}', "\"op\" must be a string"),
            (b'{"op": "fly", "id": 7}', "unknown op \"fly\"; ops: state, send"),
            (b'{"op": "state", "verbose": true, "id": 7}', "unexpected argument \"verbose\" for \"state\""),
            (b'{"op": "send", "base64": "eA==", "id": 7}', "missing argument \"channel\""),
            (b'{"op": "send", "channel": 11, "base64": "eA==", "id": 7}', "meta channel"),
            (b'{"op": "send", "channel": 12, "base64": "eA==", "id": 7}', "no channel 12"),
            (b'{"op": "send", "channel": true, "base64": "eA==", "id": 7}', "must be a number or a channel name"),
            (b'{"op": "send", "channel": "Radio", "base64": "eA==", "id": 7}', "unknown channel"),
            (b'{"op": "send", "channel": 10, "id": 7}', "exactly one of"),
            (b'{"op": "send", "channel": 10, "hex": "78", "base64": "eA==", "id": 7}', "exactly one of"),
            (b'{"op": "send", "channel": 10, "base64": "e@==", "id": 7}', "bad base64"),
            (b'{"op": "send", "channel": 10, "hex": "7", "id": 7}', "bad hex"),
            (b'{"op": "send", "channel": 10, "hex": 78, "id": 7}', "must be a string"),
            (('{"op": "send", "channel": 10, "hex": "%s", "id": 7}' % ("00" * 1020)).encode(),
             "1020 bytes do not fit one frame (at most 1019)"),
            (('{"op": "send", "channel": 10, "base64": "%s", "split": 1, "id": 7}' % b64).encode(),
             "\"split\" must be true or false"),
            (('{"op": "send", "channel": 10, "base64": "%s", "timeout": 0, "id": 7}' % b64).encode(), "timeout"),
            (b'{"op": "subscribe", "channel": 10, "encoding": "utf8", "id": 7}', "\"encoding\""),
            (b'{"op": "unsubscribe", "channel": 10, "id": 7}', "not subscribed to Debug"),
            (b'{"op": "own", "channel": "TlsCrypto", "id": 7}', "TlsCrypto is shared"),
            (b'{"op": "release", "channel": "Cli", "id": 7}', "not yours"),
            (b'{"op": "test_corrupt_frame", "id": 7}', "unknown op"),  # no test hooks here
            (b'{"op": "send", "channel": "Cli", "hex": "78", "id": 7}', "take it with \"own\""),
        ]
        s, lines = self.raw()
        for line, error in cases:
            with self.subTest(line=line[:60]):
                s.sendall(line + b"\n")
                reply = json.loads(lines.readline())
                self.assertFalse(reply["ok"])
                self.assertIn(error, reply["error"])
                if b'"id": 7' in line:
                    self.assertEqual(reply["id"], 7)
        # A blank line gets no reply, an overlong one a refusal of its own
        # (also with its newline in the same read), and the connection goes on.
        s.sendall(b"\n   \n" + b"x" * (MAX_LINE + 10) + b"\n" + b'{"op": "state", "id": "after"}\n')
        self.assertIn("longer than", json.loads(lines.readline())["error"])
        self.assertEqual(json.loads(lines.readline())["id"], "after")
        # None of it reached the firmware, and nothing is subscribed or owned.
        self.assertEqual(self.fw.read_quiet(0.2), b"")
        state = self.client().state()
        self.assertEqual(state["owners"], {})
        self.assertEqual(state["link"], "synced")
        self.assertEqual(state["frames"]["sent"], 11)

    def test_mangled_requests_get_one_reply_each_and_the_daemon_goes_on(self):
        # Requests are untrusted input: cut, flipped and spliced forms of good
        # ones must each get exactly one reply line and never end the service.
        threading.Thread(target=lambda: self.fw.read_quiet(30), daemon=True).start()  # keep the link moving
        seeds = [b'{"op": "state", "id": 1}', b'{"op": "subscribe", "channel": "Debug", "encoding": "hex", "id": 2}',
                 b'{"op": "unsubscribe", "channel": 10, "id": 3}', b'{"op": "own", "channel": "Cli", "id": 4}',
                 b'{"op": "release", "channel": 4, "id": 5}',
                 b'{"op": "send", "channel": 12, "base64": "AAEC", "split": false, "timeout": 1, "id": 6}']
        rng = random.Random(1234)
        s, lines = self.raw()
        for n in range(600):
            line = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 4)):
                kind = rng.randrange(3)
                at = rng.randrange(len(line))
                if kind == 0:
                    line[at] = rng.randrange(256)
                elif kind == 1:
                    del line[at:at + rng.randint(1, 8)]
                else:
                    line[at:at] = rng.choice(seeds)[:rng.randint(1, 12)]
            line = bytes(line).replace(b"\n", b" ")
            if not line.strip():
                continue
            s.sendall(line + b"\n")
            reply = json.loads(lines.readline())
            self.assertIn(reply["ok"], (True, False), line)
            self.assertNotIn("internal error", reply.get("error", ""), line)
        self.assertEqual(self.client().state()["link"], "synced")

    def test_send_and_split(self):
        c = self.client()
        self.assertEqual(c.send(10, b"one"), {"ok": True, "frames": 1, "bytes": 3, "id": 1})
        self.assertEqual(self.fw.read_frame(), (10, b"one"))
        data = bytes(range(256)) * 10
        reply = c.send("Debug", data[:2500], split=True)
        self.assertEqual(reply["frames"], 3)
        self.assertEqual([self.fw.read_frame() for _ in range(3)],
                         [(10, data[:1019]), (10, data[1019:2038]), (10, data[2038:2500])])
        # Hex works the same way, and an empty message is one empty frame.
        s, lines = self.raw()
        s.sendall(b'{"op": "send", "channel": 7, "hex": "00ff", "id": 1}\n{"op": "send", "channel": 7, "hex": ""}\n')
        self.assertTrue(json.loads(lines.readline())["ok"])
        self.assertTrue(json.loads(lines.readline())["ok"])
        self.assertEqual([self.fw.read_frame(), self.fw.read_frame()], [(7, b"\x00\xff"), (7, b"")])

    def test_send_on_a_channel_the_firmware_never_opened_times_out_with_nothing_sent(self):
        c = self.client()
        with self.assertRaisesRegex(kc.Refused, "not announced"):
            c.send("StatusLights", b"\x01\x02\x03", timeout=0.3)
        self.assertEqual(self.fw.read_quiet(0.2), b"")


class SubscriberTest(DaemonTestBase):
    def test_every_subscriber_gets_every_message_in_order_in_its_encoding(self):
        a, b = self.client(), self.client()
        a.subscribe(10)
        s, lines = self.raw()
        s.sendall(b'{"op": "subscribe", "channel": "debug", "encoding": "hex", "id": 1}\n')
        self.assertEqual(json.loads(lines.readline())["encoding"], "hex")
        payloads = [b"first", b"", bytes(1019), b"last"]
        self.fw.send(b"".join(block(10, p) for p in payloads) + block(4, b"not subscribed"))
        self.assertEqual([a.next_message(WAIT) for _ in payloads], [kc.Message(10, p, False) for p in payloads])
        self.assertEqual([json.loads(lines.readline()).get("hex") for _ in payloads], [p.hex() for p in payloads])
        self.assertIsNone(b.next_message(0.2))  # never subscribed
        a.unsubscribe(10)
        self.fw.send(block(10, b"after"))
        self.assertIsNone(a.next_message(0.2))

    def test_late_subscriber_gets_the_kept_report_then_live_messages(self):
        report = [sl_info_pair("version", "1.0", 0), sl_info_pair("mac", "02:00:00:00:00:01", 0),
                  sl_info_pair("chip", "SiWx917", 1)]
        self.fw.send(b"".join(block(9, p) for p in report))
        self.assertTrue(self.link.wait_until(lambda: self.link.frames_received >= len(FW_CHANNELS) + 3, WAIT))
        late = self.client()
        self.assertEqual(late.subscribe("SlInfo"), 3)
        self.assertEqual([late.next_message(WAIT) for _ in report], [kc.Message(9, p, True) for p in report])
        self.fw.send(block(9, b"live"))
        self.assertEqual(late.next_message(WAIT), kc.Message(9, b"live", False))
        # A new report replaces the finished one: the live message started it.
        self.assertEqual(self.client().state()["kept"]["1"], {"what": "last Wi-Fi state report", "messages": 0})
        self.assertEqual(self.client().state()["kept"]["9"], {"what": "device-information report", "messages": 1})
        self.assertEqual(self.client().state()["kept"]["5"], {"what": "last BLE status push", "messages": 0})
        # Channels with no kept kind replay nothing.
        self.assertEqual(late.subscribe(10), 0)

    def subscribed_non_reader(self, encoding):
        """A raw client subscribed to Debug, with a small socket buffer, that reads nothing until told."""
        sock, lines = self.raw()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(b'{"op": "subscribe", "channel": 10, "encoding": "%s"}\n' % encoding.encode())
        self.assertTrue(json.loads(lines.readline())["ok"])
        return sock, lines

    def stream(self, frames, reader, batch):
        """The frames from the firmware in batches that the reading client takes as they come, as a paced
        link would."""
        for start in range(0, len(frames), batch):
            self.fw.send(b"".join(block(10, p) for p in frames[start:start + batch]))
            for n in range(start, min(start + batch, len(frames))):
                self.assertEqual(reader.next_message(WAIT).data, frames[n], n)

    def test_a_client_that_stops_reading_is_dropped_and_the_others_go_on(self):
        slow, slow_lines = self.subscribed_non_reader("base64")
        fast = self.client()
        fast.subscribe(10)
        # Well over the limit of what a client may be behind, in base64:
        # only the one that stopped reading falls behind.
        count = MAX_BEHIND // 1019 * 2
        self.stream([bytes((n & 0xFF,)) * 1019 for n in range(count)], fast, 64)
        self.assertTrue(self.link.wait_until(lambda: self.daemon.link.frames_received >= count, WAIT))
        state = fast.state()
        self.assertEqual(state["clients"], 1)  # the slow one is gone
        self.assertEqual(state["link"], "synced")
        # What the slow client still finds ends, short of everything.
        slow.settimeout(WAIT)
        got = 0
        while slow_lines.readline():
            got += 1
        self.assertLess(got, count)

    def test_a_client_that_reads_late_gets_every_line_whole_and_in_order(self):
        # More than the socket holds, less than gets a client dropped: its lines wait in the daemon and go
        # out in pieces as the socket takes them, while the client that reads gets each as it comes.
        late, late_lines = self.subscribed_non_reader("hex")
        reader = self.client()
        reader.subscribe(10)
        frames = [bytes(((n * 7 + i) & 0xFF for i in range(1019))) for n in range(300)]
        self.assertLess(sum(len(f) * 2 for f in frames), MAX_BEHIND)
        self.stream(frames, reader, 50)
        for n, payload in enumerate(frames):
            self.assertEqual(bytes.fromhex(json.loads(late_lines.readline())["hex"]), payload, n)
        self.assertEqual(reader.state()["clients"], 2)


class OwnerTest(DaemonTestBase):
    def test_one_owner_at_a_time_on_owned_channels(self):
        a, b = self.client(), self.client()
        a.own("Cli")
        a.own("Cli")  # again: still the owner
        with self.assertRaisesRegex(kc.Refused, r"Cli is owned by client \d+ \(pid \d+"):
            b.own(4)
        with self.assertRaisesRegex(kc.Refused, "Cli is owned by"):
            b.send(4, b"help\r")
        a.send(4, b"help\r")
        self.assertEqual(self.fw.read_frame(), (4, b"help\r"))
        # Every subscriber sees the channel's messages, owner or not.
        b.subscribe(4)
        self.fw.send(block(4, b"prompt> "))
        self.assertEqual(b.next_message(WAIT).data, b"prompt> ")
        self.assertEqual(a.state()["owners"]["4"]["client"], 1)
        # Shared channels take every sender.
        a.send(7, b"\x01")
        b.send(7, b"\x02")
        self.assertEqual([self.fw.read_frame(), self.fw.read_frame()], [(7, b"\x01"), (7, b"\x02")])
        # The owner leaving frees the channel.
        a.close()
        deadline = time.monotonic() + WAIT
        while b.state()["owners"] and time.monotonic() < deadline:
            time.sleep(0.02)
        b.own(4)
        b.release(4)
        self.assertEqual(b.state()["owners"], {})


class HeartbeatStateTest(DaemonTestBase):
    def test_no_heartbeat_for_longer_than_the_late_bound_since_the_handshake_is_late(self):
        # The scripted firmware sends none. Its handshake put back past the bound, as if that much host time
        # had passed since, rather than waiting for it.
        self.link.synced_at -= HEARTBEAT_LATE + 1.0
        beats = self.client().state()["heartbeats"]
        self.assertEqual((beats["received"], beats["since_last"], beats["late"]), (0, None, True))


class LinkStopTest(DaemonTestBase):
    def test_a_corrupt_frame_from_the_firmware_reaches_every_client_with_its_reason(self):
        a, b = self.client(), self.client()
        a.subscribe(10)
        bad = bytearray(block(10, b"x"))
        bad[1022] ^= 1
        self.fw.send(bytes(bad))
        for c in (a, b):
            with self.assertRaises(kc.LinkDown) as caught:
                c.next_message(WAIT)
            self.assertEqual(caught.exception.reason, "corrupt frame")
            self.assertIn("CRC", str(caught.exception))
        # A client that comes later hears it first thing.
        with self.assertRaisesRegex(kc.LinkDown, "corrupt frame"):
            self.client().next_message(WAIT)
        # From then on sends and subscriptions are refused with the reason;
        # the state tells it too.
        for call in (lambda: a.send(10, b"late"), lambda: b.subscribe(9), lambda: b.own(4)):
            with self.assertRaisesRegex(kc.LinkDown, "link stopped: corrupt frame"):
                call()
        state = b.state()
        self.assertEqual((state["link"], state["sync"], state["error"]["reason"]),
                         ("stopped", "ok", "corrupt frame"))
        self.assertEqual(state["flash"], "f.bin")

    def test_the_daemon_ending_ends_its_clients(self):
        c = self.client()
        self.daemon.close()
        self.assertFalse((self.run_dir / "host.sock").exists())
        with self.assertRaises(kc.DaemonGone):
            c.next_message(WAIT)
        with self.assertRaises(kc.NoDaemon):
            kc.connect(self.run_dir)


if __name__ == "__main__":
    unittest.main()
