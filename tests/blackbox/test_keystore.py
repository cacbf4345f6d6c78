"""The key store in the network processor's flash, seen from outside: the board powered off by the control
socket's fault at a flash write in the middle of the key-store appends of the test image, then kelu-sim
started again on the same flash file; and the certificate signing request the firmware makes, checked by
Debian's openssl."""

import os
import random
import re
import subprocess
import tempfile
import unittest

from tests.blackbox.support.flash_boot import Boot

TAG = "TestKeyStore"  # the test image's store service's log tag
WAIT = 30.0
RECORDS = 8
# Each append is two flash commands (header, then data).
COMMANDS = 2 * RECORDS
SAMPLE = 20
SEED = 20


class KeyStorePowerCut(unittest.TestCase):
    def test_power_off_at_a_flash_write_keeps_every_finished_append(self):
        cases = [(after, keep) for after in range(COMMANDS) for keep in (0, 13)]
        for after, keep in random.Random(SEED).sample(cases, SAMPLE):
            with self.subTest(after=after, keep=keep), tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
                flash = os.path.join(folder, "flash.bin")
                first = Boot(flash, TAG, {"op": "fault", "kind": "flash_power_off", "after": after, "keep": keep})
                try:
                    self.assertEqual(first.sim.proc.wait(timeout=WAIT), 0)  # powered off, as by power_off
                finally:
                    first.close()
                before = first.lines()
                self.assertNotIn("appends done", before)
                finished = [int(m) for line in before for m in re.findall(r"^appended (\d+): 0$", line)]
                self.assertLessEqual(len(finished), after // 2 + 1)

                second = Boot(flash, TAG)
                try:
                    self.assertTrue(second.sim.read_until(b"appends done", WAIT), second.sim.log_text())
                    after_restart = second.lines()
                finally:
                    second.close()
                for record in finished:
                    self.assertIn("record %d intact" % record, after_restart)
                self.assertFalse([line for line in after_restart if line.endswith(" wrong")], after_restart)
                # Whatever the cut left out is appended again, and nothing refuses it.
                appended = [line for line in after_restart if line.startswith("appended ")]
                self.assertFalse([line for line in appended if not line.endswith(": 0")], appended)
                present = [line for line in after_restart if line.endswith(" intact")]
                self.assertEqual(len(present) + len(appended), RECORDS, after_restart)


class KeyStoreCsr(unittest.TestCase):
    def test_the_request_verifies_with_openssl(self):
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            boot = Boot(os.path.join(folder, "flash.bin"), TAG)
            try:
                self.assertTrue(boot.sim.read_until(b"csr end", WAIT), boot.sim.log_text())
                lines = boot.lines()
            finally:
                boot.close()
            der = bytes.fromhex("".join(line[4:] for line in lines if line.startswith("csr ") and line != "csr end"))
            path = os.path.join(folder, "request.der")
            with open(path, "wb") as f:
                f.write(der)
            result = subprocess.run(
                ["openssl", "req", "-inform", "DER", "-in", path, "-verify", "-noout", "-subject"],
                capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("verify OK", result.stdout + result.stderr)
            self.assertIn("CN = KELU Pane test, O = KELU, C = DE", result.stdout)


if __name__ == "__main__":
    unittest.main()
