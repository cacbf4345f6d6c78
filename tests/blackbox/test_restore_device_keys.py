"""kelu-host restore on the product image through the daemon, with backups whose device key (type 8, id 17)
the device could not sign with: each is refused before the device is touched (exit status 2, one line,
"nothing changed"), --accept-damaged or not, and the device keeps its identity byte for byte and signs. A
restore cut short by failing flash writes says to run it again from the same file, and that run restores
the file; the closing line of a restore says what the store holds."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from tests.blackbox.support.backup_channel import StoreDaemon, StoreVerbs, settle
from tests.blackbox.support.host_daemon import KELU_HOST, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.provisioning import (CRT_DER_ECDSA_256, DEVICE_ID, ECDSA_PRIV_256, INTERMEDIATE_ID,
                                                 SLOT_HEADER_SIZE, area_image, make_chain, slot, write_flash)
from tests.blackbox.support.wifi_support import wait_wifi_started
from tests.blackbox.support.prerequisites import image_missing, module_missing, program_missing, requires

# The order of P-256's base point (FIPS 186-4, D.1.2.3).
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
ECDSA_PUB_224 = 9
WRITE = "sl_si91x_command_to_write_common_flash"


def unfinished(whole):
    """The slot with a data byte changed and its last byte 0xFF, its CRC as it was: damage that the device
    reads as an unfinished append."""
    b = bytearray(whole)
    b[SLOT_HEADER_SIZE] ^= 0x01
    b[-1] = 0xFF
    return bytes(b)


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"), module_missing("cryptography",
                                                                                  "python3-cryptography"))
class RestoreDeviceKeysTest(StoreVerbs, unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-restore-keys-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        self.chain = make_chain(self.folder)
        (self.folder / "other").mkdir()
        self.other_chain = make_chain(self.folder / "other")
        self.certificates = [slot(CRT_DER_ECDSA_256, INTERMEDIATE_ID, self.chain.der("intermediate")),
                             slot(CRT_DER_ECDSA_256, DEVICE_ID, self.chain.der("device"))]
        self.scalar = self.chain.private_scalar("device")
        self.key = slot(ECDSA_PRIV_256, DEVICE_ID, self.scalar)
        self.image = area_image(main=self.certificates + [self.key])
        self.daemon = StoreDaemon("--flash", write_flash(self.folder / "flash.bin", self.image), image=PRODUCT_IMAGE)
        self.addCleanup(self.daemon.finish)
        wait_wifi_started(self.daemon.control, self.daemon.log)

    def signs(self):
        """The device's signature over a message checks with its certificate's key."""
        message, signature, pem = self.folder / "message", self.folder / "message.sig", self.folder / "got.pem"
        message.write_bytes(b"signed after the refusals")
        status, _, err = self.verb("tls", "sign", str(message), "--out", str(signature))
        self.assertEqual(status, 0, err)
        status, _, err = self.verb("tls", "cert", "device", "--pem", "--out", str(pem))
        self.assertEqual(status, 0, err)
        public = subprocess.run(["openssl", "x509", "-in", str(pem), "-pubkey", "-noout"], capture_output=True,
                                check=True).stdout
        (self.folder / "device.pub").write_bytes(public)
        check = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(self.folder / "device.pub"),
                                "-signature", str(signature), str(message)], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_device_keys_the_device_cannot_sign_with_are_refused_and_the_store_kept(self):
        certificates, key = self.certificates, self.key
        at = sum(map(len, certificates))
        named = "slot at 0x%04X (partition Main, type 8, id 17)" % at
        cases = [
            *[("%d bytes" % size, [slot(ECDSA_PRIV_256, DEVICE_ID, (self.scalar * 32)[:size])],
               "%s) is %d bytes" % (named, size)) for size in (0, 1, 5, 31, 33, 64, 996)],
            ("scalar 0", [slot(ECDSA_PRIV_256, DEVICE_ID, bytes(32))], "its scalar is 0"),
            ("scalar 0xFF..FF", [slot(ECDSA_PRIV_256, DEVICE_ID, b"\xff" * 32)], "its scalar is n or above"),
            ("scalar n", [slot(ECDSA_PRIV_256, DEVICE_ID, N.to_bytes(32, "big"))], "its scalar is n or above"),
            ("a bad slot before the good one", [slot(ECDSA_PRIV_256, DEVICE_ID, self.scalar[:5]), key],
             "%s) is 5 bytes" % named),
            ("type 9", [slot(ECDSA_PUB_224, DEVICE_ID, self.scalar)], "has no device key (type 8, id 17)"),
            ("damaged, its last byte 0xFF", [unfinished(key)], "reads it as an append a cut left unfinished"),
            ("not the certificate's", [slot(ECDSA_PRIV_256, DEVICE_ID, self.other_chain.private_scalar("device"))],
             "is not the device certificate's"),
        ]
        for name, key_slots, text in cases:
            image = area_image(main=certificates + key_slots)
            path = self.folder / "crafted.bin"
            path.write_bytes(image)
            for options in ((), ("--accept-damaged",)):
                with self.subTest(name, options=options):
                    status, out, err = self.verb("restore", *options, str(path))
                    lines = err.strip().splitlines()
                    self.assertEqual((status, out, len(lines)), (2, "", 1), err)
                    self.assertIn(text, lines[0])
                    self.assertTrue(lines[0].endswith("; nothing changed"), err)
        self.assertEqual(self.backup(), self.image)
        self.signs()

    def test_a_restore_cut_short_is_done_again_from_the_same_file(self):
        saved = self.folder / "saved.bin"
        saved.write_bytes(self.image)
        again = "run `kelu-host restore %s` again: the restore starts from the wipe" % saved
        # A device whose flash writes fail: the restore ends on its first Nack.
        reply = self.daemon.control({"op": "fault", "kind": "fail", "call": WRITE, "status": 0x21, "count": 1000})
        self.assertTrue(reply.get("ok"), reply)
        try:
            status, out, err = self.verb("restore", str(saved))
        finally:
            self.assertTrue(self.daemon.control({"op": "fault", "kind": "clear", "call": WRITE}).get("ok"))
        self.assertEqual(status, 1, err)
        line = err.strip().splitlines()[-1]
        self.assertIn("(Nack)", line)
        self.assertIn(again, line)
        (kept,) = self.kept()
        self.assertTrue(line.endswith("the store as it was is in %s (`kelu-host restore %s` puts it back)"
                                      % (kept, kept)), err)
        self.assertEqual(kept.read_bytes(), self.image)
        # Killed once the wipe is done: the store is erased, or holds the first write.
        proc = subprocess.Popen([sys.executable, str(KELU_HOST), "restore", str(saved)], cwd=self.daemon.folder,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=host_env())
        try:
            for line in proc.stderr:
                if line.startswith("wiping: "):
                    break
            proc.kill()
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()
        settle(self.daemon)
        cut = self.backup()
        # However far it got: the file's first writes of 512 bytes, the rest erased.
        self.assertTrue(any(cut == self.image[:n] + b"\xff" * (len(cut) - n) for n in range(0, len(cut) + 1, 512)),
                        "the store after the cut restore is not a part of the file: %r" % cut[:64])
        status, out, err = self.verb("restore", str(saved))
        self.assertEqual(status, 0, err)
        self.assertIn("restored into the key store and checked; it holds 3 records; the device's TLS identity is "
                      "whole, its key the device certificate's: the device's signature verifies with it", out)
        self.assertEqual(self.backup(), self.image)
        self.signs()

    def kept(self):
        return sorted(self.daemon.run_dir.glob("key-store-before-restore-*.bin"), key=lambda p: p.stat().st_mtime_ns)

    def test_another_devices_identity_is_refused_unless_moved_and_its_own_can_be_put_back(self):
        other = area_image(main=[slot(CRT_DER_ECDSA_256, INTERMEDIATE_ID, self.other_chain.der("intermediate")),
                                 slot(CRT_DER_ECDSA_256, DEVICE_ID, self.other_chain.der("device")),
                                 slot(ECDSA_PRIV_256, DEVICE_ID, self.other_chain.private_scalar("device"))])
        path = self.folder / "other.bin"
        path.write_bytes(other)
        status, out, err = self.verb("restore", str(path))
        lines = err.strip().splitlines()
        self.assertEqual((status, out), (2, ""), err)
        self.assertIn("holds another device's identity: the device's certificate is ", lines[-1])
        self.assertTrue(lines[-1].endswith("nothing changed"), err)
        self.assertEqual((self.backup(), self.kept()), (self.image, []))
        status, out, err = self.verb("restore", "--move-identity", str(path))
        self.assertEqual(status, 0, err)
        self.assertIn("the device's signature verifies with it", out)
        self.assertEqual(self.backup(), other)
        (kept,) = self.kept()
        self.assertEqual(kept.read_bytes(), self.image)
        # The kept store gives the device its own identity back.
        status, out, err = self.verb("restore", "--move-identity", str(kept))
        self.assertEqual(status, 0, err)
        self.assertEqual(self.backup(), self.image)
        self.signs()

    def test_a_key_flagged_wrapped_is_checked_by_a_signature(self):
        for name, data in (("its bytes zeroed", bytes(32)),
                           ("another device's key", self.other_chain.private_scalar("device"))):
            with self.subTest(name):
                path = self.folder / "wrapped.bin"
                path.write_bytes(area_image(main=self.certificates + [slot(ECDSA_PRIV_256, DEVICE_ID, data, flags=1)]))
                status, out, err = self.verb("restore", str(path))
                self.assertEqual((status, out), (1, ""), err)
                kept = self.kept()[-1]
                line = err.strip().splitlines()[-1]
                self.assertRegex(line, "the device's signature does not verify with the device certificate|the "
                                 "device failed to sign with its key")
                self.assertTrue(line.endswith("the store as it was is in %s (`kelu-host restore %s` puts it back)"
                                              % (kept, kept)), err)
                self.assertEqual(kept.read_bytes(), self.image)
                status, out, err = self.verb("restore", str(kept))
                self.assertEqual(status, 0, err)
        self.signs()

if __name__ == "__main__":
    unittest.main()
