"""kelu-host provision-dev and the files around it: the chain's keys never reach a file, the certificates go
through planted links without following them, and an --out that cannot take them is refused before the device
is touched. The device side is a stand-in Session holding an erased key store."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path
from unittest import mock

from kelu_host import cli
from kelu_host.client import ClientError
from kelu_host.verbs import backup, provision_dev, restore
from tests.unit.host_tool.offline import FakeClient, kelu_host, signing_device, stand_in


def setUpModule():
    cli.build_parser()


def slot(key_type, key_id, data):
    head = struct.pack("<IHHIIII", 0x5A454D42, 0xFFFF, len(data), key_type, 0, key_id, 0xFFFFFFFF)
    return head + struct.pack("<I", zlib.crc32(data.ljust(996, b"\0"), zlib.crc32(head))) + data


class FakeSession:
    """Stands for the device: an erased store; records what the verb did, and what the temporary folder held
    while it ran."""

    log = []
    watch = None

    def __init__(self, client):
        FakeSession.log.append("session")

    def read_area(self, progress=None):
        FakeSession.log.append(("read", sorted(os.listdir(FakeSession.watch))))
        return b"\xff" * backup.AREA_SIZE

    def write_area(self, image):
        FakeSession.log.append("write")
        return image


class ProvisionDevFilesTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        self.tmpdir = self.folder / "tmp"
        self.tmpdir.mkdir()
        FakeSession.log = []
        FakeSession.watch = self.tmpdir
        self.run_dir = self.folder / "run"
        self.run_dir.mkdir()
        stand_in(self, mock.patch.object(provision_dev, "Session", FakeSession),
                 mock.patch.object(tempfile, "tempdir", str(self.tmpdir)),
                 mock.patch.dict(os.environ, {"TMPDIR": str(self.tmpdir)}), client=FakeClient(self.run_dir))

    def provision(self, *args):
        return kelu_host("provision-dev", *args)

    def test_the_keys_never_reach_a_file_and_the_certificates_verify(self):
        out = self.folder / "certs"
        rc, text, err = self.provision("--out", str(out))
        self.assertEqual(rc, 0, err)
        self.assertEqual(FakeSession.log, ["session", ("read", []), "write"])
        self.assertEqual(sorted(os.listdir(self.tmpdir)), [])
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["device.pem", "intermediate.pem", "root.pem"])
        for pem in out.iterdir():
            self.assertNotIn(b"PRIVATE", pem.read_bytes())
            self.assertEqual(pem.stat().st_mode & 0o777, 0o600)
        verify = subprocess.run(["openssl", "verify", "-CAfile", str(out / "root.pem"), "-untrusted",
                                 str(out / "intermediate.pem"), str(out / "device.pem")], capture_output=True,
                                text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def test_planted_links_in_the_folder_are_replaced_and_their_targets_kept(self):
        out = self.folder / "certs"
        out.mkdir()
        victim = self.folder / "victim"
        victim.write_bytes(b"precious")
        os.symlink(victim, out / "device.pem")
        (out / "root.pem").write_bytes(b"an old root")
        rc, text, err = self.provision("--out", str(out))
        self.assertEqual(rc, 0, err)
        self.assertEqual(victim.read_bytes(), b"precious")
        for name in ("device.pem", "root.pem"):
            self.assertFalse((out / name).is_symlink())
            self.assertTrue((out / name).read_bytes().startswith(b"-----BEGIN CERTIFICATE-----"))
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["device.pem", "intermediate.pem", "root.pem"])

    def test_an_out_that_cannot_take_the_certificates_is_refused_before_the_device_is_touched(self):
        a_file = self.folder / "a-file"
        a_file.write_bytes(b"mine")
        with_fifo = self.folder / "with-fifo"
        with_fifo.mkdir()
        os.mkfifo(with_fifo / "root.pem")
        with_folder = self.folder / "with-folder"
        (with_folder / "device.pem").mkdir(parents=True)
        cases = [(a_file, "is not a folder"), (a_file / "certs", "is not a folder"),
                 (with_fifo, "root.pem is a FIFO"), (with_folder, "device.pem is a folder")]
        if os.getuid() != 0:
            locked = self.folder / "locked"
            locked.mkdir(mode=0o500)
            cases.append((locked / "certs", "is not writable"))
        for out, text in cases:
            with self.subTest(str(out.relative_to(self.folder))):
                rc, _, err = self.provision("--out", str(out))
                self.assertEqual(rc, cli.EXIT_USAGE, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(text, err)
                self.assertEqual(FakeSession.log, [])
        self.assertEqual(a_file.read_bytes(), b"mine")

    def test_records_behind_an_unfinished_append_are_kept(self):
        # What a cut leaves: a record, a header of which two bytes landed, and a record appended behind it.
        kept = [slot(7, 1, b"before the cut"), b"\x42\x4d" + b"\xff" * 26, slot(7, 2, b"after the cut")]
        area = b"".join(kept).ljust(backup.AREA_SIZE, b"\xff")
        written = []

        class Session(FakeSession):
            def read_area(self, progress=None):
                return area

            def write_area(self, image):
                written.append(image)
                return image

        with mock.patch.object(provision_dev, "Session", Session):
            rc, _, err = self.provision("--out", str(self.folder / "certs"))
        self.assertEqual(rc, 0, err)
        pairs = [pair for pair, _ in provision_dev.main_slots(written[0])]
        self.assertEqual(pairs[:2], [(7, 1), (7, 2)])
        self.assertEqual(written[0][:len(kept[0])], kept[0])
        self.assertEqual(len(pairs), 2 + 17)

    def kept_files(self):
        return sorted(self.run_dir.glob("key-store-before-provision-2*.bin"))

    def test_the_store_read_is_kept_before_the_wipe_and_a_cut_write_says_how_to_put_it_back(self):
        # The store a device holds before: an identity of its own and a record of the user's.
        der, _, key = provision_dev.make_chain()
        before, _ = provision_dev.new_area(b"\xff" * backup.AREA_SIZE, [((7, 3), b"the user's")]
                                           + provision_dev.identity_records(der, key), False)
        seen = []

        def cut(error):
            def write_area(image):
                new = set(self.kept_files()) - known
                seen.append([p.read_bytes() == before for p in new])
                raise error
            return write_area

        cases = [
            # (name, the device's write_area, what the failure line says first)
            ("a Nack", cut(backup.DeviceError("the device refused or failed the wipe (Nack)")), "(Nack)"),
            ("the link", cut(ClientError("the link has stopped (corrupt frame)")), "the link has stopped"),
            ("Ctrl-C", cut(KeyboardInterrupt()), "interrupted"),
            ("a read-back that differs", lambda image: b"\xff" * backup.AREA_SIZE, "does not read back as written"),
            ("a whole write", lambda image: image, None),
        ]
        known = set()
        for name, write_area, text in cases:
            with self.subTest(name):
                session = mock.Mock(read_area=lambda progress=None: before, write_area=write_area)
                with mock.patch.object(provision_dev, "Session", lambda client: session):
                    rc, out, err = self.provision("--replace", "--out", str(self.folder / "certs"))
                new = set(self.kept_files()) - known
                self.assertEqual(len(new), 1, new)  # a fresh file each run
                path = new.pop()
                known.add(path)
                self.assertEqual(path.read_bytes(), before)
                self.assertEqual(path.stat().st_mode & 0o777, 0o600)
                lines = err.strip().splitlines()
                # The old store holds an identity, and putting it back replaces the new one.
                self.assertIn("provision-dev: the key store as it was is kept in %s (`kelu-host restore "
                              "--move-identity %s` puts it back)" % (path, path), lines)
                if text is None:
                    self.assertEqual(rc, 0, err)
                    self.assertIn("the store as it was is in %s" % path, out)
                    continue
                self.assertEqual((rc, out), (cli.EXIT_LINK_ERROR, ""), err)
                self.assertIn(text, lines[-1])
                self.assertTrue(lines[-1].endswith("the key store may be wiped or partly written: put it back "
                                                   "with `kelu-host restore --move-identity %s`" % path), err)
                # And that restore takes the file.
                written = []
                restored = mock.Mock(read_area=lambda progress=None: b"\xff" * backup.AREA_SIZE,
                                     write_area=lambda image: written.append(image) or image)
                with mock.patch.object(restore, "Session", lambda client: restored), \
                        mock.patch("kelu_host.verbs.tls.ask", signing_device(written)):
                    rc, out, err = kelu_host("restore", str(path))
                self.assertEqual((rc, written), (0, [before]), err)
                self.assertIn("it holds 18 records; the device's TLS identity is whole", out)
        # Kept whole before the write was asked for.
        self.assertEqual(seen, [[True]] * 3)

    def test_a_refused_run_keeps_no_file(self):
        der, _, key = provision_dev.make_chain()
        held, _ = provision_dev.new_area(b"\xff" * backup.AREA_SIZE, provision_dev.identity_records(der, key),
                                         False)
        session = mock.Mock(read_area=lambda progress=None: held)
        with mock.patch.object(provision_dev, "Session", lambda client: session):
            rc, _, err = self.provision("--out", str(self.folder / "certs"))
        self.assertEqual(rc, cli.EXIT_LINK_ERROR, err)
        self.assertIn("already holds", err)
        self.assertEqual(self.kept_files(), [])
        session.write_area.assert_not_called()

    def test_without_python3_cryptography_one_line_names_the_package(self):
        out = self.folder / "certs"
        hidden = {name: None for name in ("cryptography", "cryptography.x509", "cryptography.hazmat",
                                          "cryptography.hazmat.primitives",
                                          "cryptography.hazmat.primitives.asymmetric")}
        with mock.patch.dict(sys.modules, hidden):
            rc, text, err = self.provision("--out", str(out))
        self.assertEqual(rc, cli.EXIT_LINK_ERROR, err)
        self.assertEqual(err.strip().splitlines(), [
            "kelu-host provision-dev: python3-cryptography is not installed (Debian's python3-cryptography "
            "package): it makes the TLS chain"])
        self.assertEqual(FakeSession.log, [])
        self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
