"""The faults image's stores at a power cut: kelu-sim-faults holds one store's writes back from the flash file
(KELU_SIM_STORE_FAULT), and the control socket's flash_power_off cuts the power during the first flash
command of a write the host makes to that store (a key with `crypto write`, an object with `nvm_test`), the
cut command landing whole. A real cut of a store whose writes never reach the flash leaves the store's part
of the file as it was, so after the cut it must read exactly as it did before the write: neither the cut
command's bytes nor any other of the store's writes in it."""

import io
import time
import unittest

from kelu_host.client import ClientError

from tests.blackbox.support.power_cuts import Campaign, CampaignFailure, Cut
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires
from tests.blackbox.support.simulator import FAULTS_IMAGE

WAIT = 60.0  # host seconds for the process to end at the cut: generous, the machine may be loaded
SEED = 41
SPEED = 4
# Each store the fault holds back, its part of the flash file (docs/flash-file.md) and the campaign's write
# that reaches it.
STORES = (
    ("keys", 0x000000, 0x5000, "write_key"),
    ("objects", 0x020000, 0xB000, "write_object"),
)
CUT_MARK = "power cut inside the held-back range"


def file_range(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


@requires(image_missing(FAULTS_IMAGE), program_missing("openssl"))
class StoreFaultCutTest(unittest.TestCase):
    def test_a_cut_inside_a_held_back_range_leaves_the_store_as_before(self):
        for store, offset, size, write in STORES:
            with self.subTest(store):
                campaign = Campaign(0, SEED, SPEED, out=io.StringIO(), image=FAULTS_IMAGE,
                                    sim_env={"KELU_SIM_STORE_FAULT": store})
                try:
                    campaign.start()
                    boot = campaign.boot
                    before = file_range(campaign.flash, offset, size)
                    campaign.fault(boot, {"kind": "flash_power_off", "after": 0, "keep": 0xFFFF})
                    try:
                        getattr(campaign, write)(boot)
                    except (Cut, CampaignFailure, ClientError):
                        pass  # the link stops with the power
                    deadline = time.monotonic() + WAIT
                    while boot.alive():
                        self.assertLess(time.monotonic(), deadline, "kelu-sim still runs after the cut")
                        time.sleep(0.05)
                    # The run passes kelu-sim's standard error on, and tells its end after the last line.
                    output = boot.daemon.output()
                    while "kelu-sim exited" not in output:
                        self.assertLess(time.monotonic(), deadline, "the run did not tell kelu-sim's end")
                        time.sleep(0.05)
                        output = boot.daemon.output()
                    self.assertIn(CUT_MARK, output, "the cut did not come inside the held-back range")
                    after = file_range(campaign.flash, offset, size)
                    changed = [offset + at for at in range(size) if after[at] != before[at]]
                    if changed:
                        self.fail("%s store: %d bytes of the file changed at the cut, the first at 0x%X\n%s"
                                  % (store, len(changed), changed[0], output[-2000:]))
                finally:
                    campaign.close()


if __name__ == "__main__":
    unittest.main()
