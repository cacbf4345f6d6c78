"""The device booted on flash files whose key store holds what a power cut or a damaged flash leaves: a torn
header, a torn data area, a flipped bit in front of and inside the device key, a 288-byte device key, and a
restored backup holding a torn slot. The device key signs where it is whole, and SignMessage answers an error
where it is damaged, missing or of the wrong length. Each runs to 15 s of device time (past the supervisor's eleventh
failing poll): an unfinished append stops nothing and is not listed, later appends still land; damage to
another key is listed and stops nothing; a damaged or oversized device key stops the device."""

import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.provisioning import (DEVICE_ID, ECDSA_PRIV_256, SLOT_HEADER_SIZE, area_image,
                                                 byte_to_damage, make_chain, slot, slot_offset, tls_identity_slots,
                                                 write_flash)
from tests.blackbox.support.wifi_support import wait_wifi_started
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

WAIT = 60.0
SPEED = 3
# Past the supervisor's stop: eleven failing polls a second apart from its first at about 1 s.
DEVICE_SECONDS = 15.0
STOP = b"Error threshold exceeded"
HEADING = b"\t<part>\t<type>\t<id>\r\n"
MATTER_SETUP = 14


class StoreDaemon(HostDaemon):
    """The daemon on the product image, up once CryptoBackup and TlsCrypto are ready."""

    ready_channels = frozenset((6, 7))


def torn(whole, landed):
    """What a cut leaves of a slot: its first `landed` bytes, then erased flash."""
    return whole[:landed] + b"\xff" * (len(whole) - landed)


def listed(out):
    return [line for line in out.split(b"\r\n") if line.startswith(b"key:\t") or b" ERROR: " in line]


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class DamagedSlotsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="kelu-damaged-")
        cls.chain = make_chain(cls._tmp.name)
        cls.identity = tls_identity_slots(cls.chain)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-damaged-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def boot(self, image, name="flash"):
        flash = write_flash(self.folder / (name + ".bin"), image)
        daemon = StoreDaemon("--flash", flash, "--sim-arg=--speed", "--sim-arg=%d" % SPEED, image=PRODUCT_IMAGE,
                             timeout=WAIT)
        self.addCleanup(daemon.cleanup)
        wait_wifi_started(daemon.control, daemon.log)
        return daemon

    def device_s(self, daemon):
        return daemon.control({"op": "lights_history", "clear": True})["now_ms"] / 1000.0

    def run_to_device_seconds(self, daemon, seconds=DEVICE_SECONDS):
        """Until the device's clock reads `seconds`, or the device stops; False when it stopped."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if STOP in daemon.log() or daemon.proc.poll() is not None:
                return False
            try:
                if self.device_s(daemon) >= seconds:
                    return STOP not in daemon.log()
            except (OSError, ValueError):
                return False
            time.sleep(0.1)
        self.fail("the device clock did not reach %.0f s" % seconds)

    def verb(self, daemon, *args):
        proc = subprocess.run([sys.executable, str(KELU_HOST), *args], cwd=daemon.folder, capture_output=True,
                              timeout=90, env=host_env())
        return proc.returncode, proc.stdout, proc.stderr

    def crypto(self, daemon, line):
        # --raw: the device's own bytes, CR LF line ends and all.
        status, out, err = self.verb(daemon, "shell", "--raw", "-c", "crypto " + line)
        self.assertEqual(status, 0, err)
        return out

    def test_what_a_cut_or_a_damaged_flash_leaves(self):
        key = self.identity[-1]
        self.assertEqual(struct.unpack_from("<I", key, 16)[0], DEVICE_ID)
        setup = slot(MATTER_SETUP, 5, bytes(range(1, 41)))
        other = bytearray(slot(MATTER_SETUP, 6, bytes(range(1, 17))))
        other[SLOT_HEADER_SIZE + 2] ^= 0x10
        identity = b"".join(self.identity)
        device_key_image = area_image(main=self.identity)
        damaged_key = bytearray(device_key_image)
        # A flipped bit, not one that leaves the slot ending in an erased byte (which reads as a cut).
        data_at = slot_offset(device_key_image, ECDSA_PRIV_256, DEVICE_ID) + SLOT_HEADER_SIZE
        damaged_key[data_at + byte_to_damage(damaged_key[data_at:data_at + 32], 4)] ^= 0x04
        cases = [
            # (name, key-store area, stops, lines `crypto list 0` prints for the slots, closing RET, whether
            # SignMessage with the device key is answered Ok)
            ("a torn header behind the identity", area_image(main=[identity, torn(setup, 6)]), False,
             len(self.identity), b"RET: 0", True),
            ("a torn device key append and nothing else", area_image(main=[torn(key, SLOT_HEADER_SIZE)]), False,
             0, b"RET: 0", False),
            ("a torn data area behind the identity", area_image(main=[identity, torn(setup, 50)]), False,
             len(self.identity), b"RET: 0", True),
            ("a flipped bit in front of the device key", area_image(main=[bytes(other), identity]), False,
             len(self.identity) + 1, b"RET: 1", True),
            ("a flipped bit inside the device key", bytes(damaged_key), True, None, None, False),
            # Its first 32 bytes would make a key of the right length: the store's length is not trusted.
            ("a 288-byte device key", area_image(main=[slot(ECDSA_PRIV_256, DEVICE_ID, bytes(range(32)) * 9)]),
             True, None, None, False),
        ]
        message = self.folder / "message.bin"
        message.write_bytes(b"what the device signs")
        for number, (name, image, stops, lines, closing, signs) in enumerate(cases):
            with self.subTest(name):
                daemon = self.boot(image, "flash-%d" % number)
                # From the start of the network processor, which the supervisor waits for.
                start = self.device_s(daemon)
                # Asked before the supervisor's stop, which is about 11 s away.
                status, _, err = self.verb(daemon, "tls", "sign", str(message), "--out", str(self.folder / "sig"))
                self.assertEqual(status, 0 if signs else 1, err)
                if not signs:
                    self.assertIn(b"ErrorInternal", err)
                ran = self.run_to_device_seconds(daemon, start + (2 if stops else 1) * DEVICE_SECONDS)
                if stops:
                    self.assertFalse(ran, "the device did not stop")
                    self.assertTrue(daemon.wait_log(STOP, WAIT), daemon.log()[-3000:])
                    daemon.cleanup()
                    continue
                self.assertTrue(ran, daemon.log()[-3000:])
                out = self.crypto(daemon, "list 0")
                self.assertTrue(out.startswith(HEADING) and out.endswith(closing + b"\r\n"), out)
                self.assertEqual(len(listed(out)), lines, out)
                self.assertNotIn(b"0x00000005", out)  # the cut append is not listed
                # Later appends land, the cut key among them.
                self.assertIn(b"RET: 0", self.crypto(daemon, "write 0 14 5 0 4 0a0b0c0d"))
                self.assertIn(b"key_size: 4", self.crypto(daemon, "read 0 14 5"))
                self.assertNotIn(STOP, daemon.log())
                daemon.cleanup()

    def test_a_restored_backup_holding_a_torn_slot(self):
        image = area_image(main=self.identity + [torn(slot(MATTER_SETUP, 5, bytes(range(1, 41))), 30)])
        backup_file = self.folder / "torn.bin"
        backup_file.write_bytes(image)
        daemon = self.boot(b"")
        status, _, err = self.verb(daemon, "restore", str(backup_file))
        self.assertEqual(status, 0, err)
        start = self.device_s(daemon)
        self.assertTrue(self.run_to_device_seconds(daemon, start + DEVICE_SECONDS), daemon.log()[-3000:])
        out = self.crypto(daemon, "list 0")
        self.assertTrue(out.endswith(b"RET: 0\r\n"), out)
        self.assertEqual(len(listed(out)), len(self.identity), out)
        # A second restore, then a backup: the file again, byte for byte.
        status, _, err = self.verb(daemon, "restore", str(backup_file))
        self.assertEqual(status, 0, err)
        copy = self.folder / "copy.bin"
        status, _, err = self.verb(daemon, "backup", str(copy))
        self.assertEqual(status, 0, err)
        self.assertEqual(copy.read_bytes(), image)


if __name__ == "__main__":
    unittest.main()
