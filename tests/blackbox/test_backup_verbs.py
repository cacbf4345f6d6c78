"""kelu-host backup, restore and wipe on the product image through the daemon, with the provisioning kit's
identity: a restore gives the device its TLS identity (the certificate verifies with openssl, the signature
checks), a backup gives back exactly the restored bytes, a wipe takes the identity away and a second restore
brings it back byte for byte; a damaged device key written over CryptoBackup stops the device through the
supervisor, and a wipe after the restart leaves it without an identity but running. Refused requests on
CryptoBackup and TlsCrypto have their log line and no effect; a damaged backup (a changed certificate byte,
an all-0x00 file, a flipped slot magic) is refused and the device keeps its identity, and the device's own
backup of a slot it tolerates damaged is written only with --accept-damaged; a device that fails answers the
verb with a one-line reason. No byte of the private key ever reaches the log port."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from tests.blackbox.support.device_time import clock_until_it_ends, wait_device_event, wait_device_ms
from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.provisioning import (AREA_SIZE, CRT_DER_ECDSA_256, DEVICE_ID, ECDSA_PRIV_256,
                                                 INTERMEDIATE_ID, SLOT_HEADER_SIZE, byte_to_damage, key_forms, make_chain,
                                                 slot_offset, tls_identity_image, write_flash)
from tests.blackbox.support.wifi_support import wait_wifi_started
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

CRASH_EXIT = 3
READ, WRITE, WIPE, ACK, NACK, ERROR = 0, 1, 4, 5, 6, 0xFFFFFFFF
MESSAGE_SIZE = 524
WAIT = 15.0
# Device time the supervisor takes to stop a device whose key fails every check: eleven checks, one a second,
# and some more.
THRESHOLD_MS = 30000


class BackupDaemon(HostDaemon):
    """The daemon on the product image, up once CryptoBackup and TlsCrypto are ready."""

    ready_channels = frozenset((6, 7))


def backup_message(cmd, address=0, data=b"", data_size=None):
    return struct.pack("<III", cmd, address, len(data) if data_size is None else data_size) + data


class Raw:
    """One client on the daemon speaking CryptoBackup and TlsCrypto as bytes."""

    def __init__(self, daemon):
        self.client = daemon.client()
        self.client.own("CryptoBackup")
        for channel in ("CryptoBackup", "TlsCrypto"):
            self.client.subscribe(channel)

    def close(self):
        self.client.close()

    def exchange(self, channel, payload, count=1, quiet=1.0):
        """Sends one message; the answers on the channel: up to `count`, then none more within `quiet` s."""
        self.client.send(channel, payload)
        got = []
        deadline = time.monotonic() + WAIT
        while len(got) < count and time.monotonic() < deadline:
            msg = self.client.next_message(timeout=deadline - time.monotonic())
            if msg is not None and msg.channel == {"CryptoBackup": 6, "TlsCrypto": 7}[channel]:
                got.append(msg.data)
        extra = self.client.next_message(timeout=quiet)
        if extra is not None:
            got.append(extra.data)
        return got


def bare(cmd):
    """A CryptoBackup answer carrying only its command."""
    return struct.pack("<I", cmd) + bytes(MESSAGE_SIZE - 4)


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class BackupVerbsTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-backup-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        self.chain = make_chain(self.folder)
        self.image = tls_identity_image(self.chain)
        self.identity = self.folder / "identity.bin"
        self.identity.write_bytes(self.image)
        self.flash = write_flash(self.folder / "flash.bin")
        self.logs = []

    def boot(self, ends_clean=True):
        """The daemon on the test's flash file, once the network processor runs; one that must end clean fails
        the test when it does not."""
        daemon = BackupDaemon("--flash", self.flash, image=PRODUCT_IMAGE)
        self.addCleanup(daemon.finish if ends_clean else daemon.cleanup)
        self.logs.append(daemon.log)
        wait_wifi_started(daemon.control, daemon.log)
        return daemon

    def verb(self, daemon, *args, stdin=""):
        """(exit status, stdout, stderr) of one kelu-host verb, text."""
        proc = subprocess.run([sys.executable, str(KELU_HOST), *args], cwd=daemon.folder, input=stdin,
                              capture_output=True, text=True, timeout=90, env=host_env())
        return proc.returncode, proc.stdout, proc.stderr

    def assert_ok(self, result):
        self.assertEqual(result[0], 0, result[2])

    def assert_one_line_failure(self, result, status, text):
        """The verb failed with `status` and one line naming `text`, behind its progress lines and the line
        naming the store it kept, where it keeps one."""
        self.assertEqual(result[0], status, result)
        lines = [line for line in result[2].strip().splitlines()
                 if not re.fullmatch(r"\w+: \d+/\d+ bytes", line)
                 and " the key store as it was is kept in " not in line]
        self.assertEqual(len(lines), 1, result[2])
        self.assertIn(text, lines[0])

    def certificate(self, daemon):
        """(exit status, DER bytes, stderr) of `tls cert device`."""
        proc = subprocess.run([sys.executable, str(KELU_HOST), "tls", "cert", "device"], cwd=daemon.folder,
                              capture_output=True, timeout=60, env=host_env())
        return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")

    def check_identity(self, daemon):
        """The device's certificate verifies against the chain and its signature with the certificate's key."""
        pem = self.folder / "got-device.pem"
        self.assert_ok(self.verb(daemon, "tls", "cert", "device", "--pem", "--out", str(pem)))
        verify = subprocess.run(["openssl", "verify", "-CAfile", "root.pem", "-untrusted", "intermediate.pem",
                                 str(pem)], cwd=self.folder, capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        message, signature = self.folder / "message.bin", self.folder / "signature.der"
        message.write_bytes(b"restored identity " * 30)
        self.assert_ok(self.verb(daemon, "tls", "sign", str(message), "--out", str(signature)))
        subprocess.run(["openssl", "x509", "-in", str(pem), "-pubkey", "-noout", "-out", "device.pub"],
                       cwd=self.folder, check=True)
        check = subprocess.run(["openssl", "dgst", "-sha256", "-verify", "device.pub", "-signature",
                                str(signature), str(message)], cwd=self.folder, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def assert_no_key_in_logs(self):
        scalar = self.chain.private_scalar("device")
        for log in self.logs:
            text = log()
            for form in key_forms(scalar):
                self.assertNotIn(form, text)

    def test_restore_backup_wipe_and_a_damaged_key_through_the_supervisor(self):
        daemon = self.boot(ends_clean=False)
        self.assert_ok(self.verb(daemon, "restore", str(self.identity)))
        self.check_identity(daemon)
        status, device_der, err = self.certificate(daemon)
        self.assertEqual((status, device_der), (0, self.chain.der("device")), err)

        saved = self.folder / "saved.bin"
        status, out, err = self.verb(daemon, "backup", str(saved))
        self.assertEqual(status, 0, err)
        self.assertIn("reading: 20480/20480 bytes", err)
        self.assertEqual(saved.read_bytes(), self.image)
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600)

        # Files of the wrong size are refused before the device is touched.
        for size in (0, AREA_SIZE - 1, AREA_SIZE + 1):
            wrong = self.folder / ("wrong-%d.bin" % size)
            wrong.write_bytes(self.image[:size] if size <= AREA_SIZE else self.image + b"\xff")
            self.assert_one_line_failure(self.verb(daemon, "restore", str(wrong)), 2, "exactly 20480 bytes")
        # Not confirmed: nothing erased.
        self.assert_one_line_failure(self.verb(daemon, "wipe", stdin="n\n"), 1, "not confirmed")
        self.assertEqual(self.certificate(daemon)[:2], (0, device_der))

        self.assert_ok(self.verb(daemon, "wipe", "--yes"))
        status, out, err = self.certificate(daemon)
        self.assertEqual((status, out), (1, b""))
        self.assertIn("ErrorInternal", err)
        self.assert_ok(self.verb(daemon, "restore", str(saved)))
        self.assertEqual(self.certificate(daemon)[:2], (0, device_der))
        self.check_identity(daemon)
        self.assertIn(b"Wiped NWP flash", daemon.log())

        # One data bit of the device key cleared, as a host's raw write can: its slot fails its CRC, and the
        # supervisor's checks stop the device.
        data = slot_offset(self.image, ECDSA_PRIV_256, DEVICE_ID) + SLOT_HEADER_SIZE
        size = struct.unpack_from("<H", self.image, data - SLOT_HEADER_SIZE + 6)[0]
        at = data + byte_to_damage(self.image[data:data + size], 3)
        value = self.image[at]
        cleared = value & (value - 1) if value else None
        self.assertIsNotNone(cleared, "a key byte of 0: the chain is remade on the next run")
        raw = Raw(daemon)
        self.assertEqual(raw.exchange("CryptoBackup", backup_message(WRITE, at, bytes((cleared,)))), [bare(ACK)])
        raw.close()
        self.assertTrue(wait_device_event(clock_until_it_ends(daemon.control),
                                          lambda: b"Error threshold exceeded" in daemon.log(), THRESHOLD_MS),
                        daemon.log()[-3000:])
        deadline = time.monotonic() + 20
        while "kelu-sim exited with status 3 (crash" not in daemon.output() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("kelu-sim exited with status %d (crash" % CRASH_EXIT, daemon.output())
        daemon.cleanup()

        # Booted again on the same flash, a wipe in time leaves a device without an identity, still running.
        daemon = self.boot()
        self.assert_ok(self.verb(daemon, "wipe", "--yes"))
        status, out, err = self.certificate(daemon)
        self.assertEqual((status, out), (1, b""))
        self.assertIn("the device answered ErrorInternal", err)
        # A health check's time (once a second) on the device without a key.
        wait_device_ms(daemon.control, 1000)
        backup = self.folder / "empty.bin"
        self.assert_ok(self.verb(daemon, "backup", str(backup)))
        self.assertEqual(backup.read_bytes(), b"\xff" * AREA_SIZE)
        self.assertNotIn(b"Error threshold exceeded", daemon.log())
        self.assert_no_key_in_logs()

    def test_a_damaged_backup_is_refused_and_the_store_kept(self):
        daemon = self.boot()
        self.assert_ok(self.verb(daemon, "restore", str(self.identity)))
        certificate = slot_offset(self.image, CRT_DER_ECDSA_256, DEVICE_ID)
        size = len(self.chain.der("device"))
        last = certificate + SLOT_HEADER_SIZE + size - 1
        # The certificate's last byte changed to anything but 0xFF (which would make it an unfinished append).
        changed = self.image[last] ^ (0x01 if self.image[last] ^ 0x01 != 0xFF else 0x02)
        cases = [
            ("a certificate byte", self.image[:last] + bytes((changed,)) + self.image[last + 1:],
             "slot at 0x%04X (partition Main, type 12, id 17) is damaged" % certificate),
            ("all 0x00", bytes(AREA_SIZE), "not a key-store backup: at 0x0000"),
            ("a flipped magic", self.image[:certificate] + bytes((self.image[certificate] ^ 0x04,))
             + self.image[certificate + 1:], "not a key-store backup: at 0x%04X" % certificate),
        ]
        for name, image, text in cases:
            with self.subTest(name):
                damaged = self.folder / "damaged.bin"
                damaged.write_bytes(image)
                self.assert_one_line_failure(self.verb(daemon, "restore", str(damaged)), 2, text)
                self.assertEqual(self.certificate(daemon)[:2], (0, self.chain.der("device")))

        # A damaged intermediate certificate, as a bit the flash lost leaves it: the device goes on, and its
        # own backup holds the slot as it is. Its last byte loses a bit, so it cannot read as unfinished.
        intermediate = slot_offset(self.image, CRT_DER_ECDSA_256, INTERMEDIATE_ID)
        last = intermediate + SLOT_HEADER_SIZE + len(self.chain.der("intermediate")) - 1
        self.assertNotEqual(self.image[last], 0, "a last byte of 0: the chain is remade on the next run")
        raw = Raw(daemon)
        cleared = bytes((self.image[last] & (self.image[last] - 1),))
        self.assertEqual(raw.exchange("CryptoBackup", backup_message(WRITE, last, cleared)), [bare(ACK)])
        raw.close()
        saved = self.folder / "tolerated.bin"
        self.assert_ok(self.verb(daemon, "backup", str(saved)))
        named = "slot at 0x%04X (partition Main, type 12, id 16) is damaged" % intermediate
        status, out, err = self.verb(daemon, "restore", str(saved))
        self.assert_one_line_failure((status, out, err), 2, named)
        self.assertIn("--accept-damaged", err)
        status, out, err = self.verb(daemon, "restore", "--accept-damaged", str(saved))
        self.assertEqual(status, 0, err)
        self.assertIn("1 damaged slot, the first the slot at 0x%04X" % intermediate, out)
        again = self.folder / "again.bin"
        self.assert_ok(self.verb(daemon, "backup", str(again)))
        self.assertEqual(again.read_bytes(), saved.read_bytes())
        self.assertEqual(self.certificate(daemon)[:2], (0, self.chain.der("device")))

    def test_refused_requests_have_their_line_and_no_effect(self):
        daemon = self.boot()
        self.assert_ok(self.verb(daemon, "restore", str(self.identity)))
        raw = Raw(daemon)
        self.addCleanup(raw.close)
        cases = [
            ("CryptoBackup", b"\x00" * 11, [], b"Dropped frame of 11 bytes"),
            ("CryptoBackup", backup_message(WIPE) + bytes(513), [], b"Dropped frame of 525 bytes"),
            ("CryptoBackup", backup_message(7), [bare(ERROR)], b"Unknown command: 7"),
            ("CryptoBackup", backup_message(ERROR), [bare(ERROR)], b"Unknown command: -1"),
            ("CryptoBackup", backup_message(WRITE, 0, bytes(512), data_size=513), [bare(NACK)],
             b"Write of 513 bytes refused"),
            ("CryptoBackup", backup_message(WRITE, 0, bytes(10), data_size=11), [bare(NACK)],
             b"Write of 11 bytes refused"),
            ("CryptoBackup", backup_message(WRITE, 0x4FFF, bytes(2)), [bare(NACK)],
             b"Write of 2 bytes at 0x00004fff outside the key store refused"),
            ("CryptoBackup", backup_message(WRITE, 0xF000, bytes(8)), [bare(NACK)],
             b"Write of 8 bytes at 0x0000f000 outside the key store refused"),
            ("TlsCrypto", bytes(811), [], b"Dropped request of 811 bytes"),
            ("TlsCrypto", bytes(813), [], b"Dropped request of 813 bytes"),
            ("TlsCrypto", b"\x02" + bytes(811), [], b"Dropped request with unknown type 2"),
        ]
        for channel, payload, answers, line in cases:
            with self.subTest(line=line):
                self.assertEqual(raw.exchange(channel, payload, count=len(answers)), answers)
                self.assertTrue(daemon.wait_log(line, 5), daemon.log()[-2000:])
        # Key id 2: an answer, but no certificate.
        got = raw.exchange("TlsCrypto", struct.pack("<BxHB3x", 0, 0x4242, 2) + bytes(804))
        self.assertEqual([(g[1], g[2:4]) for g in got], [(2, b"\x42\x42")])
        self.assertTrue(daemon.wait_log(b"Refused request with unknown key id 2", 5))
        raw.close()
        # Nothing changed, and the next requests are served.
        saved = self.folder / "after.bin"
        self.assert_ok(self.verb(daemon, "backup", str(saved)))
        self.assertEqual(saved.read_bytes(), self.image)
        self.check_identity(daemon)
        self.assert_no_key_in_logs()

    def test_a_failing_device_gives_a_one_line_reason(self):
        daemon = self.boot()

        # Every common-flash command of that kind fails while the verb runs (other users of the flash, such as
        # the supervisor's checks, may take some of the failures), then the fault is removed.
        def failing(call, verb_args, after=0):
            reply = daemon.control({"op": "fault", "kind": "fail", "call": call, "status": 0x21, "after": after,
                                    "count": 1000})
            self.assertTrue(reply.get("ok"), reply)
            try:
                return self.verb(daemon, *verb_args)
            finally:
                self.assertTrue(daemon.control({"op": "fault", "kind": "clear", "call": call}).get("ok"))

        write = "sl_si91x_command_to_write_common_flash"
        self.assert_one_line_failure(failing(write, ("wipe", "--yes")), 1, "refused or failed the wipe (Nack)")
        self.assert_one_line_failure(failing(write, ("restore", str(self.identity))), 1,
                                     "refused or failed the wipe (Nack)")
        out = self.folder / "never.bin"
        result = failing("sl_si91x_command_to_read_common_flash", ("backup", str(out)), after=3)
        self.assert_one_line_failure(result, 1, "failed to read its flash after")
        self.assertRegex(result[2], r"after [0-3] of 40 packets \(Nack\)")
        self.assertFalse(out.exists())
        self.assertFalse(Path(str(out) + ".partial").exists())
        log = daemon.log()
        for line in (b"Failed to wipe NWP flash: 0x00000021", b"Failed to read from NWP flash: 0x00000021"):
            self.assertIn(line, log)
        # The faults gone, everything works again.
        self.assert_ok(self.verb(daemon, "restore", str(self.identity)))
        self.check_identity(daemon)
        self.assert_no_key_in_logs()


if __name__ == "__main__":
    unittest.main()
