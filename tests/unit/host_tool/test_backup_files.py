"""kelu-host backup and restore with files they must not trust: planted links, FIFOs, devices and folders.
The device side is a stand-in Session, so that only the verbs' handling of the file is under test."""

import os
import stat
import struct
import tempfile
import threading
import unittest
import zlib
from pathlib import Path
from unittest import mock

from kelu_host import cli
from kelu_host.verbs import backup
from tests.unit.host_tool.offline import FakeRestoreSession, RestoreCase, kelu_host, stand_in

def setUpModule():
    # Every verb module imported before any patch: a verb that binds `connect` at import keeps the real one.
    cli.build_parser()


AREA = bytes(range(256)) * (backup.AREA_SIZE // 256)


class FakeSession:
    """Stands for the device: counts the reads, serves AREA."""

    reads = 0

    def __init__(self, client):
        pass

    def read_area(self, progress=None):
        FakeSession.reads += 1
        return AREA


class BackupFileTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        FakeSession.reads = 0
        stand_in(self, mock.patch.object(backup, "Session", FakeSession))

    def kelu_host(self, *argv):
        rc, _, err = kelu_host(*argv)
        return rc, err

    def assert_refused(self, result, text):
        rc, err = result
        self.assertEqual(rc, cli.EXIT_USAGE, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertIn(text, err)

    def leftovers(self):
        return sorted(p.name for p in self.folder.iterdir() if p.name.startswith("."))

    def test_planted_links_are_not_followed(self):
        victim = self.folder / "victim"
        victim.write_bytes(b"precious")
        out = self.folder / "out.bin"
        # A link planted at the name the old code wrote through, and one at FILE itself.
        os.symlink(victim, str(out) + ".partial")
        link = self.folder / "link.bin"
        os.symlink(victim, link)
        for target in (out, link):
            with self.subTest(target=target.name):
                rc, err = self.kelu_host("backup", str(target))
                self.assertEqual(rc, 0, err)
                self.assertFalse(target.is_symlink())
                self.assertEqual(target.read_bytes(), AREA)
                self.assertEqual(target.stat().st_mode & 0o777, 0o600)
                self.assertEqual(victim.read_bytes(), b"precious")
        self.assertEqual(self.leftovers(), [])

    def test_a_regular_file_is_replaced_whole(self):
        out = self.folder / "out.bin"
        out.write_bytes(b"old")
        out.chmod(0o644)
        self.assertEqual(self.kelu_host("backup", str(out))[0], 0)
        self.assertEqual((out.read_bytes(), out.stat().st_mode & 0o777), (AREA, 0o600))

    def test_targets_that_are_no_regular_file_are_refused_before_the_device_is_read(self):
        fifo = self.folder / "fifo"
        os.mkfifo(fifo)
        (self.folder / "dir").mkdir()
        cases = [(str(fifo), "is a FIFO"), (str(self.folder / "dir"), "is a folder"),
                 (str(self.folder / "no" / "out.bin"), "does not exist")]
        # A device node of its own: a system one would be replaced by code that does not refuse it.
        device = self.folder / "null"
        try:
            os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            cases.append((str(device), "is a device"))
        except PermissionError:
            pass  # not root: FIFOs and folders still stand for the other kinds
        for target, text in cases:
            with self.subTest(target=target):
                self.assert_refused(self.kelu_host("backup", target), text)
        self.assertEqual(FakeSession.reads, 0)
        self.assertTrue(fifo.exists() and not fifo.is_file())
        self.assertEqual(self.leftovers(), [])

    def test_a_file_that_does_not_read_back_leaves_the_target_alone(self):
        out = self.folder / "out.bin"
        out.write_bytes(b"old")
        with mock.patch.object(os, "pread", lambda fd, n, at: b"torn"):
            self.assert_refused(self.kelu_host("backup", str(out)), "does not read back as written")
        self.assertEqual(out.read_bytes(), b"old")
        self.assertEqual(self.leftovers(), [])


class RestoreFileTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def test_anything_but_a_regular_file_is_refused_without_blocking(self):
        fifo = self.folder / "fifo"
        os.mkfifo(fifo)
        (self.folder / "dir").mkdir()
        cases = [(fifo, "is a FIFO"), (self.folder / "dir", "is a folder"), (self.folder / "none", "cannot read")]
        for target, text in cases:
            with self.subTest(target=target.name):
                result = {}

                def run():
                    result["rc"], _, result["err"] = kelu_host("restore", "--run-dir", str(self.folder),
                                                               str(target))

                worker = threading.Thread(target=run, daemon=True)
                worker.start()
                # Host-time bound: the verb must not wait on the FIFO's writer.
                worker.join(30)
                if worker.is_alive():
                    # Unblock the old code's open so the thread ends.
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                    worker.join(30)
                    self.fail("restore blocked on %s" % target)
                self.assertEqual(result["rc"], cli.EXIT_USAGE, result["err"])
                self.assertIn(text, result["err"])
                self.assertEqual(len(result["err"].strip().splitlines()), 1)


def key_slot(key_type, key_id, data):
    """A key-store slot as the device writes it."""
    head = struct.pack("<IHHIIII", 0x5A454D42, 0xFFFF, len(data), key_type, 0, key_id, 0xFFFFFFFF)
    return head + struct.pack("<I", zlib.crc32(data.ljust(996, b"\0"), zlib.crc32(head))) + data


def flipped(image, at, bit=0x01):
    b = bytearray(image)
    b[at] ^= bit
    return bytes(b)


# A device's identity: the intermediate's and its own certificate, its key; Matter setup data in User.
def device_pair():
    """A P-256 private scalar and a self-signed certificate of its key (DER): restore checks that they match."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "device")])
    now = datetime.datetime.now(datetime.timezone.utc)
    while True:
        key = ec.generate_private_key(ec.SECP256R1())
        der = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
               .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
               .sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
        scalar = key.private_numbers().private_value.to_bytes(32, "big")
        # A damaged slot whose data ends in an erased byte reads as an append a cut left unfinished, which
        # is refused in other words: the cases below damage slots that read as damaged, whatever the draw.
        if scalar[-1] != 0xFF and der[-1] != 0xFF:
            return scalar, der


SCALAR, CERTIFICATE_DER = device_pair()
CERTIFICATE = key_slot(12, 17, CERTIFICATE_DER)
INTERMEDIATE = key_slot(12, 16, bytes(range(1, 201)) * 2)
DEVICE_KEY = key_slot(8, 17, SCALAR)
IDENTITY = ((INTERMEDIATE + CERTIFICATE + DEVICE_KEY).ljust(0x4000, b"\xff")
            + key_slot(14, 0, b"salt").ljust(0x1000, b"\xff"))
CERTIFICATE_AT, KEY_AT = len(INTERMEDIATE), len(INTERMEDIATE) + len(CERTIFICATE)
ERASED = b"\xff" * backup.AREA_SIZE


class RestoreImageTest(RestoreCase):
    """What restore writes into a device: only files the key store reads whole, judged before the device is
    touched."""

    def test_damaged_files_are_refused_naming_the_first_bad_slot(self):
        cases = [
            ("a certificate bit", flipped(IDENTITY, CERTIFICATE_AT + 28 + 100),
             "slot at 0x%04X (partition Main, type 12, id 17) is damaged" % CERTIFICATE_AT),
            ("a CRC bit", flipped(IDENTITY, CERTIFICATE_AT + 24, 0x80), "slot at 0x%04X" % CERTIFICATE_AT),
            ("all 0x00", bytes(backup.AREA_SIZE), "not a key-store backup: at 0x0000 (partition Main)"),
            ("a flipped magic", flipped(IDENTITY, CERTIFICATE_AT, 0x02),
             "not a key-store backup: at 0x%04X (partition Main) no slot magic" % CERTIFICATE_AT),
            ("text", b"key store\n".ljust(backup.AREA_SIZE, b"\xff"), "not a key-store backup"),
            ("a byte behind the slots", flipped(IDENTITY, 0x4FFF), "at 0x4FFF (partition User)"),
            ("the device key", flipped(IDENTITY, KEY_AT + 30), "device with a damaged device key stops"),
            ("a device key that ends in an erased byte",
             flipped(IDENTITY[:KEY_AT] + key_slot(8, 17, SCALAR[:-1] + b"\xff") + IDENTITY[KEY_AT + len(DEVICE_KEY):],
                     KEY_AT + 30),
             "device key's slot at 0x%04X (partition Main, type 8, id 17) fails its CRC and ends in an erased byte"
             % KEY_AT),
        ]
        for name, image, text in cases:
            with self.subTest(name):
                rc, out, err = self.restore(image)
                self.assertEqual(rc, cli.EXIT_USAGE, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(text, err)
                self.assertIn("nothing changed", err)
                self.assertEqual(FakeRestoreSession.written, [])

    def test_a_tolerated_damaged_slot_is_written_only_when_asked(self):
        image = flipped(IDENTITY, CERTIFICATE_AT + 28 + 100)
        rc, out, err = self.restore(image)
        self.assertEqual(rc, cli.EXIT_USAGE)
        self.assertIn("--accept-damaged", err)
        rc, out, err = self.restore(image, "--accept-damaged")
        self.assertEqual(rc, 0, err)
        self.assertEqual(FakeRestoreSession.written, [image])
        self.assertIn("1 damaged slot, the first the slot at 0x%04X" % CERTIFICATE_AT, out)
        # Not for the device key, which stops the device, nor for a file that is no key store.
        for bad in (flipped(IDENTITY, KEY_AT + 30), bytes(backup.AREA_SIZE)):
            rc, out, err = self.restore(bad, "--accept-damaged")
            self.assertEqual(rc, cli.EXIT_USAGE, err)
        self.assertEqual(len(FakeRestoreSession.written), 1)

    def test_whole_stores_are_written(self):
        # An append a cut left unfinished in User: the header and a part of the data, the rest erased.
        torn = IDENTITY[:0x4000 + 32] + key_slot(13, 0, b"\x05" * 300)[:60] + b"\xff" * (0x1000 - 92)
        whole = ("checked; it holds 4 records; the device's TLS identity is whole, its key the device certificate's: "
                 "the device's signature verifies with it")
        cases = [("an identity", IDENTITY, whole), ("an unfinished append", torn, whole),
                 ("an erased store", ERASED, "the device's identity (its TLS and Matter keys) is removed")]
        for name, image, text in cases:
            with self.subTest(name):
                FakeRestoreSession.written = []
                rc, out, err = self.restore(image)
                self.assertEqual(rc, 0, err)
                self.assertEqual(FakeRestoreSession.written, [image])
                self.assertTrue(out.rstrip("\n").endswith(text), out)


if __name__ == "__main__":
    unittest.main()
