"""`kelu-host provision-dev` on the product image through the daemon: the development identity goes into an
erased key store over CryptoBackup (the TLS chain that openssl then checks the device's certificate and
signature against, the Matter records that commission the light after a restart), a second run is refused
while the records are there and replaces them with --replace keeping the other records, and nothing is
written while another client holds the store. Its SPAKE2+ verifier matches the test kit's."""

import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.blackbox.support.host_daemon import HostDaemon, kelu_host
from tests.blackbox.support.matter_host import qr_code
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.matter_records import MatterIdentity
from tests.blackbox.support.provisioning import area_image, slot, slot_offset, write_flash
from tests.blackbox.support.tool_session import ToolDaemon
from tests.blackbox.support.prerequisites import image_missing, module_missing, program_missing, require_now, requires

OTHER = (7, 3)  # a record of a type the verb does not write: it must survive


class RestartedDaemon(ToolDaemon):
    """`kelu-host run --restart` of the run in folder: the device booted again as it was started."""

    def __init__(self, folder):
        HostDaemon.__init__(self, "--restart", image=PRODUCT_IMAGE, folder=folder)


def slots(area):
    from kelu_host.verbs.provision_dev import main_slots

    return [pair for pair, _ in main_slots(area)]


@requires(image_missing(PRODUCT_IMAGE))
@requires(program_missing("openssl"))
class ProvisionDevVerbTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kelu-provision-")
        self.addCleanup(self.folder.cleanup)
        self.tmp = Path(self.folder.name)
        flash = write_flash(self.tmp / "flash.bin", area_image(main=[slot(*OTHER, b"kept record")]))
        self.daemon = ToolDaemon("--flash", flash, "--matter")
        self.addCleanup(self.daemon.cleanup)

    def verb(self, *args):
        return kelu_host(*args, cwd=self.daemon.folder, timeout=120)

    def backup(self, name):
        path = self.tmp / name
        status, _, err = self.verb("backup", str(path))
        self.assertEqual(status, 0, err)
        return path.read_bytes()

    def openssl(self, *args):
        return subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=60)

    def test_provision_refuse_replace_and_commission_after_restart(self):
        certs = self.tmp / "certs"
        status, out, err = self.verb("provision-dev", "--out", str(certs))
        self.assertEqual(status, 0, err)
        self.assertIn("DEVELOPMENT ONLY", err)
        self.assertIn("DEVELOPMENT ONLY", out)
        self.assertIn("kelu-host run --restart --matter", out)
        first = self.backup("first.bin")
        self.assertEqual(slots(first)[0], OTHER)
        self.assertEqual(len(slots(first)), 18)
        # The device's certificate chains to the root in --out, and it signs with the matching key.
        device = self.tmp / "device.pem"
        status, out, err = self.verb("tls", "cert", "device", "--pem", "--out", str(device))
        self.assertEqual(status, 0, err)
        self.assertEqual(device.read_text(), (certs / "device.pem").read_text())
        check = self.openssl("verify", "-CAfile", str(certs / "root.pem"), "-untrusted",
                             str(certs / "intermediate.pem"), str(device))
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        message, signature = self.tmp / "message", self.tmp / "message.sig"
        message.write_bytes(b"signed by the development identity")
        status, _, err = self.verb("tls", "sign", str(message), "--out", str(signature))
        self.assertEqual(status, 0, err)
        public = self.tmp / "device.pub"
        self.assertEqual(self.openssl("x509", "-in", str(device), "-pubkey", "-noout", "-out", str(public))
                         .returncode, 0)
        check = self.openssl("dgst", "-sha256", "-verify", str(public), "-signature", str(signature), str(message))
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        # Again: refused, naming a pair, and the store unchanged.
        status, out, err = self.verb("provision-dev")
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("the key store already holds (8, 17), (12, 16), (12, 17), (13, 0)", err)
        self.assertIn("--replace", err)
        self.assertEqual(self.backup("refused.bin"), first)

        # --replace: a new chain, each record once, the other record kept.
        status, out, err = self.verb("provision-dev", "--replace")
        self.assertEqual(status, 0, err)
        self.assertIn("replaced 17 records", out)
        replaced = self.backup("replaced.bin")
        self.assertEqual(sorted(slots(replaced)), sorted(slots(first)))
        at = slot_offset(replaced, 12, 17)
        self.assertNotEqual(replaced[at:at + 600], first[slot_offset(first, 12, 17):][:600])

        # Matter reads its records at its start: after the restart it has codes to give.
        self.daemon.stop()
        self.daemon = RestartedDaemon(self.daemon.folder)
        self.addCleanup(self.daemon.cleanup)
        self.assertTrue(self.daemon.wait_log(b"Initialization frame", 30.0), self.daemon.output())
        status, out, err = self.verb("matter", "commission")
        self.assertEqual(status, 0, err)
        self.assertIn("QR code: %s\n" % qr_code(MatterIdentity()), out)

    def test_a_running_matter_device_commissions_with_the_new_records_without_a_restart(self):
        status, out, err = self.verb("provision-dev")
        self.assertEqual(status, 0, err)
        # What it says is what happens next: no restart asked of a device that runs Matter.
        self.assertIn("Matter reads these records when commissioning asks for them, with no restart", out)
        status, out, err = self.verb("matter", "commission")
        self.assertEqual(status, 0, err)
        self.assertIn("QR code: %s\n" % qr_code(MatterIdentity()), out)
        status, out, err = self.verb("controller", "commission", "20202021")
        self.assertEqual(status, 0, err)
        self.assertIn("controller: commissioned, fabric 1", out)

    def test_nothing_is_written_while_another_client_holds_the_store(self):
        before = self.backup("before.bin")
        with self.daemon.client() as other:
            other.own("CryptoBackup")
            status, out, err = self.verb("provision-dev")
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("CryptoBackup is owned by", err)
        self.assertEqual(self.backup("after.bin"), before)


class Spake2pVerifierTest(unittest.TestCase):
    def test_standard_library_verifier_matches_the_test_kit(self):
        require_now(self, module_missing("cryptography", "python3-cryptography"))
        from tests.blackbox.support.matter_records import spake2p_verifier as kit
        from kelu_host.verbs.provision_dev import spake2p_verifier

        for passcode, salt, iterations in ((20202021, b"SPAKE2P Key Salt", 1000), (1, b"0123456789abcdef", 1500),
                                           (99999998, b"S" * 32, 100000)):
            with self.subTest(passcode=passcode):
                self.assertEqual(spake2p_verifier(passcode, salt, iterations), kit(passcode, salt, iterations))


if __name__ == "__main__":
    unittest.main()
