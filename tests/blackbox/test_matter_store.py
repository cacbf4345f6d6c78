"""The Matter configuration and key-value stores in the chip's flash, seen from outside: the test image's
store service writes typed configuration values and key-value pairs (two keys of one hash, and a key that
starts another of its hash), kelu-sim is started again on the same flash file and the service reads them
back; and the board is powered off by the control socket's fault at a seeded sample of flash commands in
the middle of the writes, after which every write that had finished reads back whole."""

import os
import random
import re
import tempfile
import unittest

from tests.blackbox.support.flash_boot import Boot

# The test image runs its Matter store service only when asked (kelu-sim inherits the environment).
os.environ["KELU_TEST_MATTER_STORE"] = "1"

TAG = "TestMatterStore"  # the test image's store service's log tag
WAIT = 30.0
KEYS = ["g/fidx", "az", "c2", "a", "aiph", "g/userlbl/1", "f/1/n"]
TYPED = ["bool", "u32", "u64", "str", "bin"]
# A first boot takes about 40 flash commands (the object store's and the key store's service together).
COMMANDS = 44
SAMPLE = 14
SEED = 29


def states(lines):
    """{"kvs a": "intact", "config u32": "missing", ...} from a boot's check lines."""
    found = {}
    for line in lines:
        m = re.match(r"^(kvs|config) (\S+) (intact|missing|wrong)$", line)
        if m:
            found[m.group(1) + " " + m.group(2)] = m.group(3)
    return found


def finished(lines):
    """The writes a boot finished: "kvs a", "config u32", ..."""
    done = []
    for line in lines:
        m = re.match(r"^(?:kvs put|config wrote) (\S+): 0$", line)
        if m:
            done.append(("kvs " if line.startswith("kvs") else "config ") + m.group(1))
    return done


ALL = ["kvs " + k for k in KEYS] + ["config " + t for t in TYPED]


def boot_until_done(test, flash):
    boot = Boot(flash, TAG)
    try:
        test.assertTrue(boot.sim.read_until(b"writes done", WAIT), boot.sim.log_text())
        return boot.lines()
    finally:
        test.assertEqual(boot.close(), 0)


class MatterStoreRestart(unittest.TestCase):
    def test_values_read_back_after_a_restart(self):
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            flash = os.path.join(folder, "flash.bin")
            first = boot_until_done(self, flash)
            self.assertIn("migrations 4", first)
            self.assertEqual(states(first), {name: "missing" for name in ALL})
            self.assertEqual(sorted(finished(first)), sorted(ALL))
            for again in range(2):
                lines = boot_until_done(self, flash)
                self.assertIn("migrations 4", lines)
                self.assertEqual(states(lines), {name: "intact" for name in ALL}, lines)
                self.assertEqual(finished(lines), [])


class MatterStorePowerCut(unittest.TestCase):
    def test_power_off_at_a_flash_write_keeps_every_finished_write(self):
        cuts = 0
        for after in random.Random(SEED).sample(range(COMMANDS), SAMPLE):
            with self.subTest(after=after), tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
                flash = os.path.join(folder, "flash.bin")
                first = Boot(flash, TAG, {"op": "fault", "kind": "flash_power_off", "after": after})
                try:
                    # The log ends at the cut; a cut past the last write never comes.
                    cut = not first.sim.read_until(b"writes done", WAIT)
                finally:
                    self.assertEqual(first.close(), 0)  # powered off, as by power_off
                before = first.lines()
                cuts += cut

                second = boot_until_done(self, flash)
                after_restart = states(second)
                self.assertEqual(sorted(after_restart), sorted(ALL), second)
                for name in finished(before):
                    self.assertEqual(after_restart[name], "intact", (name, before, second))
                self.assertNotIn("wrong", after_restart.values(), second)
                # What the cut left out is written again, and nothing refuses it.
                redone = finished(second)
                self.assertEqual(sorted(redone), sorted(n for n in ALL if after_restart[n] == "missing"), second)
                self.assertEqual(len([line for line in second if line.startswith(("kvs put", "config wrote"))]),
                                 len(redone), second)
                third = boot_until_done(self, flash)
                self.assertEqual(states(third), {name: "intact" for name in ALL}, third)
        self.assertGreater(cuts, SAMPLE // 2)


if __name__ == "__main__":
    unittest.main()
