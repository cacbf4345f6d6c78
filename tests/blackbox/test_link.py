"""The link as the host sees it: kelu-sim held in reset until the host tool
connects, then the start-up handshake and the firmware's heartbeats."""

import random
import socket
import time
import unittest

from kelu_host.link import HEARTBEAT_LATE, LinkState, LinkStopped, StopReason
from kelu_host.sync import run_handshake

from tests.blackbox.support.device_time import HOST_BOUND, POLL, recv_device, wait_device_event, wait_device_ms
from tests.blackbox.support.simulator import Simulator, build_hash

# Of the device's time from power-on: its start-up and its 2 s handshake window are over well within it.
WINDOW_MS = 10000


class LinkTest(unittest.TestCase):

    def test_sync_then_heartbeats(self):
        sim = Simulator("--wait-for-host")
        link = None
        try:
            link = sim.connect_host(build_hash(), handshake_timeout=HOST_BOUND)
            self.assertTrue(wait_device_event(sim.control, lambda: link.wait_synced(POLL), WINDOW_MS), link.error)
            self.assertTrue(wait_device_event(sim.control,
                                              lambda: link.wait_until(lambda: link.heartbeats.count >= 2, POLL),
                                              2 * HEARTBEAT_LATE * 1000))
            gap = link.heartbeats.intervals()[0]
            self.assertGreater(gap, 4.0)
            self.assertEqual(link.state, LinkState.SYNCED)
        finally:
            if link:
                link.close()
            sim.stop()

    def test_wrong_hash_stops_the_link_for_good(self):
        own = build_hash()
        other = "".join("0" if c != "0" else "1" for c in own)
        sim = Simulator("--wait-for-host")
        link = None
        try:
            link = sim.connect_host(other, handshake_timeout=HOST_BOUND)
            # The host sees the mismatch itself and stops; the firmware's window runs out.
            with self.assertRaises(LinkStopped):
                wait_device_event(sim.control, lambda: link.wait_synced(POLL), WINDOW_MS)
            self.assertIs(link.error.reason, StopReason.VERSION_MISMATCH, link.error)
            self.assertTrue(sim.read_until_device(b"Handshake failure, possible version mismatch", WINDOW_MS),
                            sim.log.decode(errors="replace"))
            # Nothing more reaches the host: no frame, no heartbeat, for a second of the device's time.
            wait_device_ms(sim.control, 1000)
            self.assertEqual(link.frames_received, 0)
            self.assertEqual(link.heartbeats.count, 0)
        finally:
            if link:
                link.close()
            sim.stop()

    def test_answers_wrong_in_the_last_character_only_stop_the_link(self):
        """A host that answers without comparing first: the firmware's own check of every character, the last
        one included, is then all that stops another build's link."""
        own = build_hash().encode()
        answers = own[:7] + (b"1" if own[7:] == b"0" else b"0")
        sim = Simulator("--wait-for-host")
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(sim.wait_for_link_socket())
                shown = b""
                for answer in answers:
                    data = recv_device(sim.control, sock, 1, WINDOW_MS)
                    self.assertTrue(data, "the link closed after %r" % shown)
                    shown += data
                    sock.sendall(bytes((answer,)))
                self.assertEqual(shown, own)
                self.assertTrue(sim.read_until_device(b"Handshake failure, possible version mismatch", WINDOW_MS),
                                sim.log.decode(errors="replace"))
                # Nothing follows the failure, for a second of the device's time: no frame, no heartbeat.
                self.assertEqual(recv_device(sim.control, sock, 4096, 1000), b"")
        finally:
            sim.stop()

    def test_bytes_before_the_answer_do_not_fail_a_correct_host(self):
        """What a host meets after a reset: bytes in its buffers ahead of its answer, which may hold characters
        of the hash. The firmware drops each byte that is not the one it waits for."""
        own = build_hash().encode()
        rng = random.Random(7)
        stale_frame = bytes(own[i % 8] ^ (0 if i % 3 == 0 else 0x20) for i in range(1024))
        cases = {
            "the hash's first character": own[:1],
            "a stale frame": stale_frame,
            "1000 random bytes": bytes(rng.randrange(256) for _ in range(1000)) + own[:1],
        }
        for name, before in cases.items():
            with self.subTest(name):
                sim = Simulator("--wait-for-host")
                try:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                        sock.connect(sim.wait_for_link_socket())
                        sock.sendall(before)

                        def read_byte(deadline):
                            # The firmware's window bounds the wait, not the host's deadline.
                            data = recv_device(sim.control, sock, 1, WINDOW_MS)
                            return data[0] if data else None

                        run_handshake(read_byte, lambda b: sock.sendall(bytes((b,))), own,
                                      time.monotonic() + HOST_BOUND)
                        # Synchronised: the firmware's first frame (1024 bytes) follows.
                        received = recv_device(sim.control, sock, 1024, WINDOW_MS)
                        self.assertEqual(len(received), 1024, "the link closed or stayed quiet")
                    self.assertNotIn(b"Handshake failure", sim.log)
                finally:
                    sim.stop()
