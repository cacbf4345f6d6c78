"""kelu-host tls on the product image through the daemon, on a flash file whose key store the test writes
in the store's slot layout: a chain made at test time by Debian's openssl (a root, an intermediate and a
device certificate on P-256) and the device's private key. The device certificate must verify against the
chain, and the device's signature with the certificate's public key; an absent key is a one-line failure.
No byte of the private key may reach the log port. A device key whose slot fails its CRC stops the
device through the supervisor's health check, 10 s of simulated time after its first failure."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from tests.blackbox.support.device_time import clock_until_it_ends, wait_device_event
from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.provisioning import (CRT_DER_ECDSA_256, DEVICE_ID, ECDSA_PRIV_256, INTERMEDIATE_ID,
                                                 SLOT_HEADER_SIZE, byte_to_damage, key_forms, make_chain, slot,
                                                 write_flash)
from tests.blackbox.support.wifi_support import wait_wifi_started
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

# Device time the supervisor takes to stop a device whose key fails every check: eleven checks, one a second,
# and some more.
THRESHOLD_MS = 30000


class TlsDaemon(HostDaemon):
    """The daemon on the product image, up once TlsCrypto is ready."""

    ready_channels = frozenset((7,))


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class TlsVerbTest(unittest.TestCase):
    def boot(self, store):
        self.boots += 1
        flash = write_flash(os.path.join(self.folder, "flash-%d.bin" % self.boots), store)
        daemon = TlsDaemon("--flash", flash, image=PRODUCT_IMAGE)
        self.addCleanup(daemon.cleanup)
        # The key store is on the network processor, which the Wi-Fi service starts.
        wait_wifi_started(daemon.control, daemon.log)
        return daemon

    def tls(self, daemon, *args):
        proc = subprocess.run([sys.executable, str(KELU_HOST), "tls", *args], cwd=daemon.folder,
                              capture_output=True, timeout=60, env=host_env())
        return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-tls-")
        self.addCleanup(tmp.cleanup)
        self.folder = tmp.name
        self.chain = make_chain(self.folder)
        self.boots = 0

    def test_certificate_verifies_and_signature_checks_with_openssl(self):
        der = {name: self.chain.der(name) for name in ("intermediate", "device")}
        scalar = self.chain.private_scalar("device")
        daemon = self.boot(slot(CRT_DER_ECDSA_256, INTERMEDIATE_ID, der["intermediate"]) +
                           slot(CRT_DER_ECDSA_256, DEVICE_ID, der["device"]) + slot(ECDSA_PRIV_256, DEVICE_ID, scalar))
        out = os.path.join(self.folder, "got-device.pem")
        status, _, err = self.tls(daemon, "cert", "device", "--pem", "--out", out)
        self.assertEqual(status, 0, err)
        verify = subprocess.run(["openssl", "verify", "-CAfile", "root.pem", "-untrusted", "intermediate.pem", out],
                                cwd=self.folder, capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        status, got, err = self.tls(daemon, "cert", "intermediate")
        self.assertEqual((status, got), (0, der["intermediate"]), err)

        message = os.path.join(self.folder, "message.bin")
        Path(message).write_bytes(b"kelu tls handshake transcript " * 20)
        signature = os.path.join(self.folder, "signature.der")
        status, _, err = self.tls(daemon, "sign", message, "--out", signature)
        self.assertEqual(status, 0, err)
        subprocess.run(["openssl", "x509", "-in", out, "-pubkey", "-noout", "-out", "device.pub"], cwd=self.folder,
                       check=True)
        check = subprocess.run(["openssl", "dgst", "-sha256", "-verify", "device.pub", "-signature", signature,
                                message], cwd=self.folder, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        # The verb refuses a message the request cannot carry, with the limit.
        Path(message).write_bytes(b"x" * 801)
        status, _, err = self.tls(daemon, "sign", message)
        self.assertEqual(status, 2)
        self.assertIn("800", err)
        # No intermediate key is stored: a one-line failure.
        Path(message).write_bytes(b"x")
        status, _, err = self.tls(daemon, "sign", "--key", "intermediate", message)
        self.assertEqual(status, 1)
        self.assertIn("ErrorInternal", err)
        log = daemon.log()
        self.assertIn(b"SignMessage OK", log)
        self.assertIn(b"Using unwrapped private key", log)
        for form in key_forms(scalar):
            self.assertNotIn(form, log)

    def test_an_empty_store_answers_a_failure(self):
        daemon = self.boot(b"")
        status, out, err = self.tls(daemon, "cert", "device")
        self.assertEqual((status, out), (1, b""))
        self.assertIn("ErrorInternal", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_a_damaged_device_key_stops_the_device_through_the_supervisor(self):
        der = self.chain.der("device")
        scalar = self.chain.private_scalar("device")
        # A key that ends in an erased byte is damaged elsewhere (byte_to_damage): a case of its own, not
        # left to the draw.
        cases = [("the drawn key", scalar), ("a key that ends in an erased byte", scalar[:-1] + b"\xff")]
        for name, data in cases:
            with self.subTest(name):
                key = bytearray(slot(ECDSA_PRIV_256, DEVICE_ID, data))
                # A data byte that no longer matches the slot's CRC.
                key[SLOT_HEADER_SIZE + byte_to_damage(data, 5)] ^= 0x10
                daemon = self.boot(slot(CRT_DER_ECDSA_256, DEVICE_ID, der) + bytes(key))
                self.assertTrue(wait_device_event(clock_until_it_ends(daemon.control),
                                                  lambda: b"Error threshold exceeded" in daemon.log(), THRESHOLD_MS),
                                daemon.log()[-3000:])
                log = daemon.log().decode(errors="replace")
                warns = [int(t) for t in
                         re.findall(r"(\d+) \S*\[W\]\[Supervisor\] \x1b\[0mHealth check failed: TlsCrypto", log)]
                self.assertEqual(len(warns), 11, log[-3000:])
                # Once a second in the log's ticks; each Warn follows its check's flash reads, whose share of a
                # tick varies with paced time, hence the few ticks of slack (the stepped-time unit test is exact).
                self.assertLess(abs(warns[-1] - warns[0] - 10000), 50, warns)
                daemon.cleanup()

if __name__ == "__main__":
    unittest.main()
