"""A minute of the device-level soak with a fixed seed: random traffic on every channel the host sends on,
shell sessions opened and closed, and the checkpoints after 20 s and at the end agreeing on heap free and
the thread list, with the link up and nothing crashed (tests/blackbox/support/soak.py)."""

import io
import unittest

from kelu_host.channels import channel_name

from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.soak import Soak, SoakFailure
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

# Host seconds for one answer: generous, the machine may be loaded.
WAIT = 60.0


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


if __name__ == "__main__":
    unittest.main()
