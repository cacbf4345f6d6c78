"""Twenty power cuts with a fixed seed: keys, objects, Matter pairs and restores written through the real
process while kill -9, the flash's power-off and torn commands cut it, each cut followed by a boot past the
supervisor's stop that checks what the stores kept (tests/blackbox/support/power_cuts.py). And the campaign's own
check: on a flash that loses one store's acknowledged writes (kelu-sim-faults) it fails, naming the store
and the item."""

import io
import os
import re
import shutil
import time
import unittest

from tests.blackbox.support.matter_host import ON
from tests.blackbox.support.power_cuts import Campaign, CampaignFailure
from tests.blackbox.support.simulator import FAULTS_IMAGE, PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

CUTS = 20
SEED = 39
SPEED = 4

# Each store's fault, the writes that reach that store alone, and what the failure must say. Matter's pairs
# change by commissioning (new keys) and by startup modes; its fault is a key map saved late.
FAULT_CUTS = 8  # a campaign stops at its first failure: the lost keys and objects fail the first cut
FAULTS = (
    ("keys", {"write_key": 1}, r"^key store: (acknowledged keys not listed: |key )0x[0-9A-F]+"),
    # Either object check may fire first (a read of an acknowledged object or of one a cut caught): where the
    # cut falls depends on the machine's speed.
    ("objects", {"write_object": 1}, r"^object store: object 0x[0-9A-F]+ "),
    ("matter", {"change_fabrics": 1, "change_startup": 1},
     r"^Matter key-value store: (\d+ fabrics after the cut|the light started)"),
)


def processes_in(folder):
    """The processes working in folder or naming it on their command line (a daemon, its kelu-sim)."""
    folder = os.path.realpath(folder)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.path.realpath("/proc/%s/cwd" % pid)
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().decode(errors="replace")
            with open("/proc/%s/stat" % pid) as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie and (cwd == folder or cwd.startswith(folder + os.sep) or folder in argv):
            found.append("%s: %s" % (pid, argv.replace("\0", " ")))
    return found


def run_campaign(campaign):
    try:
        campaign.run()
    except CampaignFailure as e:
        return e
    finally:
        campaign.close()
    return None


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


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class TornStartupModeTest(unittest.TestCase):
    """The startup-mode frame has no answer, so a put that a torn flash command failed is one the host was
    never told about: after the cut the light may start in the old mode, and the campaign must allow it."""

    def test_a_mode_whose_put_a_torn_command_failed_reads_back_old_after_a_cut(self):
        campaign = Campaign(0, SEED, SPEED, out=io.StringIO())
        try:
            campaign.start()
            boot = campaign.boot
            campaign.change_startup(boot, 1)  # On: a new key, its map saved at once
            campaign.wait_map_saved(boot)
            boot.tear_armed = True
            campaign.fault(boot, {"kind": "flash_tear", "after": 0, "keep": 0})
            campaign.change_startup(boot, 0)
            deadline = time.monotonic() + 10.0
            while b"Failed to set the start-up mode 0" not in boot.log():
                self.assertLess(time.monotonic(), deadline, "the torn command did not fail the mode's put")
                time.sleep(0.05)
            campaign.kill(boot)
            self.assertTrue(campaign.ended(boot))
            boot.close()
            campaign.boot = None
            campaign.start()
            self.assertEqual(campaign.boot.start_state, ON)
        except CampaignFailure as e:
            self.fail("%s\n%s" % (e, campaign.summary()))
        finally:
            campaign.close()


class FaultReasonTest(unittest.TestCase):
    """What each store's fault accepts as its campaign's failure: the store and its item, by either check."""

    def test_reasons(self):
        cases = [
            ("objects", "object store: object 0x10010 reads None, acknowledged 0102", True),
            ("objects", "object store: object 0x10010 the cut caught reads None, neither old nor new", True),
            ("objects", "key store: key 0x10 reads None", False),
            ("objects", "object store: the device did not answer", False),
            ("objects", "the device stopped: object store: object 0x10 reads None", False),
            ("keys", "key store: key 0x10 reads None", True),
            ("keys", "key store: acknowledged keys not listed: 0x10", True),
            ("keys", "object store: object 0x10010 reads None, acknowledged 0102", False),
        ]
        reasons = {store: reason for store, _, reason in FAULTS}
        for store, text, accepted in cases:
            with self.subTest(store=store, text=text):
                self.assertEqual(re.search(reasons[store], text) is not None, accepted)


@requires(image_missing(FAULTS_IMAGE), program_missing("openssl"))
class StoreFaultTest(unittest.TestCase):
    def test_a_store_that_loses_acknowledged_writes_fails_the_campaign_by_name(self):
        for store, weights, reason in FAULTS:
            with self.subTest(store):
                campaign = Campaign(FAULT_CUTS, SEED, SPEED, out=io.StringIO(), image=FAULTS_IMAGE,
                                    sim_env={"KELU_SIM_STORE_FAULT": store}, weights=weights)
                failure = run_campaign(campaign)
                self.addCleanup(shutil.rmtree, campaign.folder, True)
                self.assertIsNotNone(failure, "%d cuts on a flash that loses the %s store's writes passed:\n%s"
                                     % (FAULT_CUTS, store, campaign.summary()))
                self.assertRegex(str(failure), reason)
                self.assert_kept_with_nothing_running(campaign, failure)

    def assert_kept_with_nothing_running(self, campaign, failure):
        """A failed campaign has stopped every device and daemon it started, and kept its folder for a
        replay, named in its last line."""
        self.assertEqual(processes_in(campaign.folder), [])
        for name in ("flash.bin", "restore.bin"):
            self.assertTrue((campaign.folder / name).is_file(), name)
        self.assertTrue(list(campaign.folder.glob("run-*/.kelu-sim/runs/*/log.txt")), list(campaign.folder.iterdir()))
        self.assertIn("its folder is kept: %s" % campaign.folder, campaign.fail_line(str(failure)))

    def test_the_faulty_image_keeps_the_stores_when_no_fault_is_asked_for(self):
        campaign = Campaign(2, SEED, SPEED, out=io.StringIO(), image=FAULTS_IMAGE)
        failure = run_campaign(campaign)
        self.assertIsNone(failure, "%s\n%s" % (failure, campaign.summary()))
        # A campaign that passed leaves nothing.
        self.assertFalse(campaign.folder.exists())


if __name__ == "__main__":
    unittest.main()
