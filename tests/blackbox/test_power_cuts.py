"""Twenty power cuts with a fixed seed: keys, objects, Matter pairs and restores written through the real
process while kill -9, the flash's power-off and torn commands cut it, each cut followed by a boot past the
supervisor's stop that checks what the stores kept (tests/blackbox/power_cuts.py)."""

import io
import unittest

from tests.blackbox.power_cuts import Campaign, CampaignFailure
from tests.blackbox.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

CUTS = 20
SEED = 39
SPEED = 4


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class PowerCutsTest(unittest.TestCase):
    def test_every_cut_leaves_the_stores_as_acknowledged_and_the_device_running(self):
        out = io.StringIO()
        campaign = Campaign(CUTS, SEED, SPEED, out=out)
        try:
            campaign.run()
        except CampaignFailure as e:
            self.fail("after %d cuts (the last by %s): %s\n%s\n%s" % (
                campaign.counts["cuts"], campaign.last_cut, e, campaign.summary(),
                campaign.boot.log()[-3000:].decode(errors="replace") if campaign.boot else ""))
        finally:
            campaign.close()
        # The checks held; what follows is that the campaign did what it says: both kinds of cut, and writes
        # of every store acknowledged and checked after them.
        counts = campaign.counts
        self.assertEqual(counts["cuts"], CUTS)
        self.assertEqual(counts["boots past the supervisor's stop"], CUTS + 1)
        for name in ("cuts by kill", "cuts by power_off", "key writes acknowledged", "acknowledged keys read back",
                     "object writes acknowledged", "acknowledged objects read back", "fabric changes",
                     "startup-mode changes"):
            self.assertGreater(counts[name], 0, "%s\n%s" % (name, campaign.summary()))


if __name__ == "__main__":
    unittest.main()
