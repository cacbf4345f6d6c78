"""`kelu-host provision-dev --replace` killed (SIGKILL) in each of its steps, as its progress lines on standard
error tell them (reading, wiping, writing, checking), on the product image through the daemon. Killed while
it reads, it leaves the store as it was; once it has named the file that keeps the store it read (before the
wipe), that file is whole, owner-only and restores the old store byte for byte; killed while it checks, the
store holds the new identity whole."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from tests.blackbox.support.backup_channel import StoreDaemon, StoreVerbs, settle
from tests.blackbox.support.host_daemon import KELU_HOST, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.provisioning import area_image, make_chain, slot, tls_identity_slots, write_flash
from tests.blackbox.support.wifi_support import wait_wifi_started
from tests.blackbox.support.prerequisites import image_missing, module_missing, program_missing, requires

OTHER = (7, 3)  # a record of the user's, which --replace keeps
KEPT = "provision-dev: the key store as it was is kept in "


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"), module_missing("cryptography",
                                                                                  "python3-cryptography"))
class ProvisionDevKillsTest(StoreVerbs, unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-provision-kills-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        self.old = area_image(main=[slot(*OTHER, b"the user's record")] + tls_identity_slots(make_chain(self.folder)))
        self.daemon = StoreDaemon("--flash", write_flash(self.folder / "flash.bin", self.old), image=PRODUCT_IMAGE)
        self.addCleanup(self.daemon.finish)
        wait_wifi_started(self.daemon.control, self.daemon.log)

    def killed_in(self, step):
        """provision-dev --replace killed at its first progress line of step: the lines it printed up to it."""
        proc = subprocess.Popen([sys.executable, str(KELU_HOST), "provision-dev", "--replace", "--out",
                                 str(self.folder / "certs")], cwd=self.daemon.folder, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, env=host_env())
        lines = []
        try:
            for line in proc.stderr:
                lines.append(line.rstrip("\n"))
                if line.startswith(step + ": "):
                    proc.kill()
                    break
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()
        self.assertTrue(lines and lines[-1].startswith(step + ": "), "no %s line: %s" % (step, lines))
        settle(self.daemon)
        return lines

    def assert_new_identity(self, store):
        from kelu_host import keystore

        read = keystore.read_area(store)
        pairs = [(s.type, s.id) for s in read.keys()]
        self.assertEqual(pairs[0], OTHER)
        self.assertEqual(len(pairs), 18, pairs)
        self.assertIsNone(keystore.device_key_problem(store, read))
        self.assertNotEqual(store, self.old)

    def test_killed_in_each_step_it_leaves_the_old_store_the_new_one_or_a_file_that_restores_it(self):
        for step in ("reading", "wiping", "writing", "checking"):
            with self.subTest(step):
                lines = self.killed_in(step)
                kept = [line[len(KEPT):].split(" (", 1)[0] for line in lines if line.startswith(KEPT)]
                # The restore the line names: the old identity back is another than the new one's.
                put_back = [line.split("(`", 1)[1].split("`", 1)[0].split()[1:] for line in lines
                            if line.startswith(KEPT)]
                store = self.backup()
                if step == "reading":
                    self.assertEqual(kept, [], lines)
                    self.assertEqual(store, self.old)
                    continue
                self.assertEqual(len(kept), 1, lines)
                path = Path(kept[0])
                self.assertEqual(path.parent, self.daemon.run_dir)
                self.assertEqual(path.read_bytes(), self.old)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                if step == "checking":
                    self.assert_new_identity(store)
                self.assertEqual(put_back, [["restore", "--move-identity", str(path)]], lines)
                status, out, err = self.verb(*put_back[0])
                self.assertEqual(status, 0, err)
                self.assertIn("it holds 4 records; the device's TLS identity is whole", out)
                self.assertEqual(self.backup(), self.old)
        # And a run left alone: the new identity, and the old store kept once more.
        status, out, err = self.verb("provision-dev", "--replace", "--out", str(self.folder / "certs"))
        self.assertEqual(status, 0, err)
        self.assert_new_identity(self.backup())
        self.assertEqual(len(list(self.daemon.run_dir.glob("key-store-before-provision-2*.bin"))), 4)


if __name__ == "__main__":
    unittest.main()
