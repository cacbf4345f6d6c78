"""The station's data path seen from outside: frames on the air's socket (air.sock in the run folder, one
Ethernet frame per datagram) and on the host's WifiData channel. After a connect, a frame from the air that
is not IPv6 reaches the host (short ones raised to 60 bytes with zeros), an IPv6 frame does not, and a host
frame reaches the air unchanged."""

import os
import re
import select
import socket
import struct
import time
import unittest

from kelu_host.channels import ChannelId

from tests.blackbox.support.ipv6_peer import AirPeer
from tests.blackbox.support.wifi_support import MAC, WAIT, WifiDevice, home_scenario
from tests.blackbox.support.prerequisites import image_missing, requires

PEER_MAC = bytes.fromhex("020000000009")
OUR_MAC = bytes.fromhex(MAC.replace(":", ""))
BROADCAST = b"\xff" * 6


def arp_request():
    """A 42-byte ARP request (RFC 826) from the peer for 192.0.2.1."""
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, PEER_MAC, bytes([192, 0, 2, 9]), bytes(6),
                      bytes([192, 0, 2, 1]))
    return BROADCAST + PEER_MAC + b"\x08\x06" + arp


@requires(image_missing())
class DataPathTest(unittest.TestCase):
    def setUp(self):
        self.dev = WifiDevice(home_scenario())
        self.peer = AirPeer(self.dev.sim.run_dir.name)

    def tearDown(self):
        self.peer.close()
        status = self.dev.close()
        self.assertNotIn(b"[CRASH]", self.dev.sim.log)
        self.assertEqual(status, 0)

    def host_frames(self, timeout):
        frames = []
        try:
            while True:
                frames.append(self.dev.link.recv(ChannelId.WIFI_DATA, timeout))
        except TimeoutError:
            return frames

    def test_air_frames_reach_the_host_except_ipv6_and_host_frames_reach_the_air(self):
        self.dev.connect_home()
        # The peer announces itself first, so the air knows where to send.
        ipv6 = PEER_MAC + PEER_MAC[:5] + b"\x0a" + b"\x86\xdd" + bytes(80)
        self.peer.send(ipv6)
        arp = arp_request()
        self.peer.send(arp)
        long_frame = OUR_MAC + PEER_MAC + b"\x08\x00" + bytes(range(256)) * 5 + bytes(220)  # 1514 bytes
        self.peer.send(long_frame)
        frames = self.host_frames(3.0)
        self.assertEqual(frames[0], arp + bytes(18))  # raised to 60 with zeros
        # 1514 bytes arrive as the link's 1019 and 495, in order; nothing IPv6 among them.
        self.assertEqual(frames[1:], [long_frame[:1019], long_frame[1019:]])

        # A host frame goes to the air as it is: any source, any ethertype.
        reply = PEER_MAC + OUR_MAC + b"\x08\x06" + bytes(range(46))
        self.dev.link.send(ChannelId.WIFI_DATA, reply, timeout=WAIT)
        self.assertEqual(self.peer.receive(lambda f: f[12:14] == b"\x08\x06"), reply)

    def test_a_stream_from_the_air_reaches_the_host_in_order_while_the_firmware_runs(self):
        self.dev.connect_home()
        # Each frame is handed from the air's reader thread to the command engine while the firmware runs; a
        # few are kept on their way at a time, as a sender behind a radio would.
        count, window, seqs = 300, 6, []
        for seq in range(count):
            while seq - len(seqs) >= window:
                try:
                    f = self.dev.link.recv(ChannelId.WIFI_DATA, 2.0)
                except TimeoutError:
                    break  # one lost (the host's send is bounded): go on
                seqs.append(int.from_bytes(f[14:18], "big"))
            self.peer.send(BROADCAST + PEER_MAC + b"\x88\xb5" + seq.to_bytes(4, "big") + bytes(42))
        seqs += [int.from_bytes(f[14:18], "big") for f in self.host_frames(2.0)]
        self.assertEqual(seqs, sorted(set(seqs)))
        lost = count - len(seqs)
        self.assertLessEqual(lost, count // 10, "%d of %d frames lost" % (lost, count))
        self.assertIsNone(self.dev.sim.proc.poll())

    def stderr_until(self, predicate, timeout=WAIT):
        """kelu-sim's standard error read until predicate(text) holds; the text (None on time-out)."""
        fd = self.dev.sim.proc.stderr.fileno()
        deadline = time.monotonic() + timeout
        while not predicate(self.stderr):
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return self.stderr if predicate(self.stderr) else None
                self.stderr += chunk.decode(errors="replace")
        return self.stderr

    def test_a_peer_that_reads_late_loses_only_what_its_queue_cannot_hold_and_that_is_counted(self):
        # The peer reads nothing until the host has sent the whole burst. The air keeps 256 frames for it
        # (beyond the few its socket holds); past that, each frame lost is counted on standard error.
        self.stderr = ""
        self.dev.connect_home()
        self.peer.send(b"\0")  # the air's peer from now on
        # The air takes the peer once it has read that datagram: a marker frame that reaches the peer shows it
        # has (extra markers that arrive later are not counted below).
        deadline = time.monotonic() + WAIT
        while True:
            self.dev.link.send(ChannelId.WIFI_DATA, PEER_MAC + OUR_MAC + b"\x88\xb6" + bytes(46), timeout=WAIT)
            try:
                self.peer.sock.settimeout(0.5)
                if self.peer.sock.recv(2048)[12:14] == b"\x88\xb6":
                    break
            except socket.timeout:
                self.assertLess(time.monotonic(), deadline, "the air never took the peer")
        for count, lost in ((200, False), (400, True)):
            with self.subTest(count=count):
                for seq in range(count):
                    frame = PEER_MAC + OUR_MAC + b"\x88\xb5" + seq.to_bytes(4, "big") + bytes(42)
                    self.dev.link.send(ChannelId.WIFI_DATA, frame, timeout=WAIT)
                seqs, dropped = [], 0
                self.peer.sock.settimeout(WAIT)
                deadline = time.monotonic() + WAIT
                while len(seqs) + dropped < count and time.monotonic() < deadline:
                    try:
                        self.peer.sock.settimeout(0.5 if lost else WAIT)
                        f = self.peer.sock.recv(2048)
                        if f[12:14] == b"\x88\xb5":
                            seqs.append(int.from_bytes(f[14:18], "big"))
                        continue
                    except socket.timeout:
                        pass
                    # Quiet: the rest must have been counted as lost.
                    totals = re.findall(r"(\d+) frames for the air.sock peer dropped: its queue of 256 frames was "
                                        r"full \(the peer reads too slowly\); (\d+) in all", self.stderr)
                    dropped = int(totals[-1][1]) if totals else 0
                    if len(seqs) + dropped < count:
                        self.stderr_until(lambda text: text.count("in all") > len(totals), 1.5)
                self.assertEqual(seqs, sorted(set(seqs)))
                if lost:
                    self.assertGreater(dropped, 0)
                    self.assertEqual(len(seqs) + dropped, count, "%d received, %d counted lost" % (len(seqs), dropped))
                else:
                    self.assertEqual(seqs, list(range(count)))
                    self.assertEqual(dropped, 0)

    def test_before_a_connect_the_air_s_frames_go_nowhere(self):
        self.peer.send(arp_request())
        self.assertEqual(self.host_frames(1.0), [])


if __name__ == "__main__":
    unittest.main()
