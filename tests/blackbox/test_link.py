"""The link as the host sees it: kelu-sim held in reset until the host tool
connects, then the start-up handshake and the firmware's heartbeats."""

import time
import unittest

from kelu_host.link import LinkState, LinkStopped

from tests.blackbox.simulator import Simulator, build_hash


class LinkTest(unittest.TestCase):

    def test_sync_then_heartbeats(self):
        sim = Simulator("--wait-for-host")
        link = None
        try:
            link = sim.connect_host(build_hash())
            self.assertTrue(link.wait_synced(timeout=10), link.error)
            self.assertTrue(link.wait_until(lambda: link.heartbeats.count >= 2, timeout=15))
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
            link = sim.connect_host(other)
            # The host sees the mismatch itself and stops; the firmware's window runs out.
            with self.assertRaises(LinkStopped):
                link.wait_synced(timeout=5)
            self.assertTrue(sim.read_until(b"Handshake failure, possible version mismatch", timeout=10),
                            sim.log.decode(errors="replace"))
            # Nothing more reaches the host: no frame, no heartbeat.
            time.sleep(1.0)
            self.assertEqual(link.frames_received, 0)
            self.assertEqual(link.heartbeats.count, 0)
        finally:
            if link:
                link.close()
            sim.stop()
