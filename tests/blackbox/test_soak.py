"""A minute of the device-level soak with a fixed seed: random traffic on every channel the host sends on,
shell sessions opened and closed, and the checkpoints after 20 s and at the end agreeing on heap free and
the thread list, with the link up and nothing crashed (tests/blackbox/support/soak.py). And a checkpoint that
meets the device's health check in progress."""

import io
import time
import unittest

from kelu_host.channels import channel_name

from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.soak import Soak, SoakFailure
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

# Host seconds for one answer: generous, the machine may be loaded.
WAIT = 60.0
# Device ms the health check's signature is held: longer than a checkpoint takes.
HELD_MS = 20000


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class SoakTest(unittest.TestCase):
    def test_a_minute_of_random_traffic_leaves_heap_and_threads_as_they_were(self):
        out = io.StringIO()
        soak = Soak(60.0, seed=7, checkpoint_s=20.0, wait=WAIT, out=out)
        try:
            soak.run()
        except SoakFailure as e:
            self.fail("%s\n%s\n%s" % (e, soak.summary(), soak.sim.log_text()[-3000:] if soak.sim else ""))
        finally:
            soak.close()
        # The run's own checks held; what follows is that it did what it says: traffic, valid and damaged,
        # on every channel, and sessions.
        self.assertEqual(len(soak.checkpoints), 2)
        for player in soak.players:
            self.assertGreater(player.sent["mutated"], 0, channel_name(player.channel))
            if player.mutated < 1.0:
                self.assertGreater(player.sent["valid"], 0, channel_name(player.channel))
        self.assertGreater(soak.sessions.count, 0)


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class CheckpointTest(unittest.TestCase):
    def test_a_checkpoint_reads_the_heap_after_the_health_check_in_progress(self):
        # The Supervisor's health check signs with the device key once a second, on blocks of the heap it
        # holds until the signature ends; held on the network processor, one is in progress all through the
        # second checkpoint unless the checkpoint waits for it.
        soak = Soak(60.0, seed=7, wait=WAIT, out=io.StringIO())
        try:
            soak.boot()
            first = soak.checkpoint()
            # Held once the services are in their known state: their requests may need the processor.
            soak.known_state()
            stall = {"op": "fault", "kind": "stall", "call": "sl_si91x_ecdsa", "ms": HELD_MS}
            self.assertTrue(soak.sim.control(stall)["ok"])
            held = self.wait_signature(soak, lambda call: call["status"] is None)
            second = soak.read_checkpoint()
            Soak.compare(first, second)
            self.assertIsNotNone(self.call(soak, held)["status"], "the checkpoint ended before the signature")
        except SoakFailure as e:
            self.fail("%s\n%s" % (e, soak.summary()))
        finally:
            soak.close()

    @staticmethod
    def call(soak, seq):
        return next(c for c in soak.sim.control({"op": "call_log", "since": seq})["calls"] if c["seq"] == seq)

    def wait_signature(self, soak, accept):
        """The call-log number of the health check's next signature that `accept` takes."""
        deadline = time.monotonic() + WAIT
        since = 0
        while time.monotonic() < deadline:
            reply = soak.sim.control({"op": "call_log", "since": since, "call": "sl_si91x_ecdsa"})
            for call in reply["calls"]:
                if call["thread"] == "Supervisor" and accept(call):
                    return call["seq"]
            since = reply["next"]
            time.sleep(0.05)
        self.fail("no signature of the health check within %.0f s" % WAIT)


if __name__ == "__main__":
    unittest.main()
