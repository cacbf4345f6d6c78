"""The Matter identity of the provisioning kit, restored over CryptoBackup with `kelu-host restore` on the
product image: the attestation chain made at test time by openssl (root as the attestation authority, the
intermediate as the PAI, the device certificate as the DAC), the setup records (the Matter test passcode
20202021, discriminator 3840, its salt, iteration count and verifier) and the device-info records. A backup
gives back exactly the restored bytes; the shell's `crypto` reads give back each record as the device's
providers read it (the store's own read call), the DAC verifying against the chain; the attestation key's
bytes reach neither the log nor the masked dump.

The providers themselves run only inside the Matter stack, which the image does not start yet: the unit
test test_matter_providers reads this same image (made by `write_matter_identity`) through them and checks
the attestation signature with `openssl dgst -verify`."""

import base64
import re
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from tests.blackbox.support.host_daemon import KELU_HOST, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.provisioning import (area_image, key_forms, make_chain, slot, tls_identity_slots,
                                                 write_flash)
from tests.blackbox.test_backup_verbs import BackupDaemon
from tests.blackbox.test_crypto_tool import key_data
from tests.blackbox.test_shell import kelu_host_shell
from tests.blackbox.support.wifi_support import wait_wifi_started
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

# Key types of the store's Matter records and their ids.
MATTER_ATTESTATION, MATTER_SETUP, MATTER_DEVICE_INFO = 13, 14, 15
ATTESTATION_KEY, DAC, PAI = 0, 1, 2
SALT, VERIFIER, ITERATIONS, DISCRIMINATOR, PASSCODE = 0, 1, 2, 3, 4
VENDOR_ID, PRODUCT_ID, VENDOR_NAME, PRODUCT_NAME, SERIAL_NUMBER, MANUFACTURING_DATE = 0, 1, 2, 3, 7, 8

# The Matter test setup: passcode 20202021, its salt, 1000 iterations and the verifier derived from them.
SETUP_SALT = b"SPAKE2P Key Salt"
SETUP_VERIFIER = base64.b64decode(
    "uWFwqugDNGiEck/po7KHwwMwwqZgN10XuyBajPGuyzUEV/iree4lOrao5GuwnlQ65CJzbeUB49s31EH+NEkg0JVI5MGCQGMMT/SRPFNRODm3"
    "wH/MBiehuFc6FJ/NH6Rmzw==")
VENDOR, PRODUCT = 0xFFF1, 0x8001


def matter_slots(chain):
    """The Main partition's Matter records for the chain's device: attestation key (in the clear, as a factory
    writes it), DAC and PAI; the setup; the device information."""
    return [slot(MATTER_ATTESTATION, ATTESTATION_KEY, chain.private_scalar("device")),
            slot(MATTER_ATTESTATION, DAC, chain.der("device")),
            slot(MATTER_ATTESTATION, PAI, chain.der("intermediate")),
            slot(MATTER_SETUP, SALT, SETUP_SALT),
            slot(MATTER_SETUP, VERIFIER, SETUP_VERIFIER),
            slot(MATTER_SETUP, ITERATIONS, struct.pack("<I", 1000)),
            slot(MATTER_SETUP, DISCRIMINATOR, struct.pack("<H", 3840)),
            slot(MATTER_SETUP, PASSCODE, struct.pack("<I", 20202021)),
            slot(MATTER_DEVICE_INFO, VENDOR_ID, struct.pack("<H", VENDOR)),
            slot(MATTER_DEVICE_INFO, PRODUCT_ID, struct.pack("<H", PRODUCT)),
            slot(MATTER_DEVICE_INFO, VENDOR_NAME, b"KELU"),
            slot(MATTER_DEVICE_INFO, PRODUCT_NAME, b"KELU Pane"),
            slot(MATTER_DEVICE_INFO, SERIAL_NUMBER, b"KP-000123"),
            slot(MATTER_DEVICE_INFO, MANUFACTURING_DATE, struct.pack("<HBB", 2026, 12, 16))]


def matter_identity_image(chain):
    """The key-store area of a device with the chain's TLS identity and its Matter identity."""
    return area_image(main=tls_identity_slots(chain) + matter_slots(chain))


def write_matter_identity(folder):
    """A fresh chain in folder and the area image of its identity as folder/identity.bin (the unit test's
    entry point)."""
    chain = make_chain(str(folder))
    image = matter_identity_image(chain)
    (Path(folder) / "identity.bin").write_bytes(image)
    return chain, image


def dump_bytes(out):
    """The hexadecimal digits (and "**" masks) of a `crypto dump`, one string."""
    lines = [line for line in out.split(b"\r\n") if re.fullmatch(rb"[0-9a-f]{8}: ((\*\*|[0-9a-f]{2}) ){32}", line)]
    return b"".join(line[10:].replace(b" ", b"") for line in lines)


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class MatterIdentityRestoreTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-matter-id-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        self.chain, self.image = write_matter_identity(self.folder)

    def run_verb(self, daemon, *args):
        proc = subprocess.run([sys.executable, str(KELU_HOST), *args], cwd=daemon.folder, capture_output=True,
                              text=True, timeout=90, env=host_env())
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def crypto(self, daemon, line):
        proc = kelu_host_shell(daemon.folder, "-c", "crypto " + line)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.endswith(b"RET: 0\r\n"), proc.stdout)
        return proc.stdout

    def test_restored_records_read_back_as_provisioned(self):
        daemon = BackupDaemon("--flash", write_flash(self.folder / "flash.bin"), image=PRODUCT_IMAGE)
        self.addCleanup(daemon.finish)
        wait_wifi_started(daemon.control, daemon.log)
        self.run_verb(daemon, "restore", str(self.folder / "identity.bin"))
        saved = self.folder / "saved.bin"
        self.run_verb(daemon, "backup", str(saved))
        self.assertEqual(saved.read_bytes(), self.image)

        expected = {
            (MATTER_ATTESTATION, DAC): self.chain.der("device"),
            (MATTER_ATTESTATION, PAI): self.chain.der("intermediate"),
            (MATTER_SETUP, SALT): SETUP_SALT,
            (MATTER_SETUP, VERIFIER): SETUP_VERIFIER,
            (MATTER_SETUP, ITERATIONS): struct.pack("<I", 1000),
            (MATTER_SETUP, DISCRIMINATOR): struct.pack("<H", 3840),
            (MATTER_DEVICE_INFO, VENDOR_ID): struct.pack("<H", VENDOR),
            (MATTER_DEVICE_INFO, PRODUCT_ID): struct.pack("<H", PRODUCT),
            (MATTER_DEVICE_INFO, SERIAL_NUMBER): b"KP-000123",
            (MATTER_DEVICE_INFO, MANUFACTURING_DATE): struct.pack("<HBB", 2026, 12, 16),
        }
        for (key_type, key_id), data in expected.items():
            with self.subTest(type=key_type, id=key_id):
                self.assertEqual(key_data(self.crypto(daemon, "read 0 %d %X" % (key_type, key_id))), data)

        # The DAC read back verifies against the chain it was made in.
        dac = self.folder / "dac.der"
        dac.write_bytes(key_data(self.crypto(daemon, "read 0 %d %X" % (MATTER_ATTESTATION, DAC))))
        subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(dac), "-out", "dac.pem"], cwd=self.folder,
                       check=True)
        verify = subprocess.run(["openssl", "verify", "-CAfile", "root.pem", "-untrusted", "intermediate.pem",
                                 "dac.pem"], cwd=self.folder, capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

        # The dump masks the attestation key and the setup records; the log never shows the key.
        shown = dump_bytes(self.crypto(daemon, "dump"))
        self.assertEqual(len(shown), 2 * len(self.image))
        scalar = self.chain.private_scalar("device")
        self.assertNotIn(scalar.hex().encode(), shown)
        self.assertNotIn(SETUP_VERIFIER.hex().encode(), shown)
        self.assertIn(self.chain.der("device").hex().encode(), shown)  # certificates are public
        for form in key_forms(scalar):
            self.assertNotIn(form, daemon.log())


if __name__ == "__main__":
    write_matter_identity(sys.argv[1])
