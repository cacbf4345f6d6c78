"""The files verbs write whole (`tls cert --out`, `tls sign --out`, `phone pair --keys`) and the one a run
appends to: each owner-only, a symlink planted at the name replaced with its target untouched, and a FIFO or
folder at the name refused before the device is asked. The device is a stand-in, so only the files are under
test."""

import json
import os
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kelu_host import cli, files
from kelu_host.verbs import phone, tls
from tests.unit.host_tool.offline import kelu_host, stand_in


def setUpModule():
    cli.build_parser()


DER = bytes.fromhex("3082") + bytes(range(200))
PAIRED = {"event": "paired", "ltk": "11" * 16, "ediv": 7, "rand": "22" * 8, "irk": "33" * 16,
          "identity": "02:00:00:00:00:01"}


class FakeAir:
    """Stands for ble.sock: every request answered, the pairing succeeds."""

    opened = 0

    def __init__(self, path):
        pass

    def __enter__(self):
        FakeAir.opened += 1
        return self

    def __exit__(self, *exc):
        return False

    def request(self, op, **fields):
        return {}

    def event(self, kinds, timeout=None, **match):
        return dict(PAIRED)


class WrittenFilesTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        self.asked = []
        self.message = self.folder / "message.bin"
        self.message.write_bytes(b"to be signed")
        FakeAir.opened = 0

        def ask(client, kind, key_id, message=b"", timeout=None):
            self.asked.append(kind)
            return 0, DER

        stand_in(self, mock.patch.object(tls, "ask", ask), mock.patch.object(phone, "Air", FakeAir))

    def kelu_host(self, *argv):
        rc, _, err = kelu_host(*argv)
        return rc, err

    def verbs(self, target):
        """Each verb that writes a file whole, writing `target`, and what it writes there."""
        return [
            (("tls", "cert", "device", "--out", str(target)), lambda: DER),
            (("tls", "sign", str(self.message), "--out", str(target)), lambda: DER),
            (("phone", "--run-dir", str(self.folder), "--keys", str(target), "pair"),
             lambda: json.loads(target.read_text())["ltk"].encode()),
        ]

    def test_a_planted_link_is_replaced_and_its_target_kept(self):
        victim = self.folder / "victim"
        victim.write_bytes(b"precious")
        victim.chmod(0o644)
        target = self.folder / "out"
        for argv, _ in self.verbs(target):
            with self.subTest(argv[0] + " " + argv[1]):
                os.symlink(victim, target)
                rc, err = self.kelu_host(*argv)
                self.assertEqual(rc, 0, err)
                self.assertFalse(target.is_symlink())
                self.assertEqual(target.stat().st_mode & 0o777, 0o600)
                target.unlink()
        self.assertEqual(victim.read_bytes(), b"precious")
        self.assertEqual(victim.stat().st_mode & 0o777, 0o644)

    def test_links_planted_at_names_a_writer_might_take_for_its_fresh_file_are_left_alone(self):
        target = self.folder / "out"
        names = (".out.tmp", "out.tmp", "out.new", "out~")
        victims = {}
        for name in names:
            victim = self.folder / ("victim" + name)
            victim.write_bytes(b"precious " + name.encode())
            victim.chmod(0o644)
            os.symlink(victim, self.folder / name)
            victims[victim] = victim.read_bytes()
        for argv, _ in self.verbs(target):
            with self.subTest(argv[0] + " " + argv[1]):
                rc, err = self.kelu_host(*argv)
                self.assertEqual(rc, 0, err)
                self.assertFalse(target.is_symlink())
                self.assertEqual(target.stat().st_mode & 0o777, 0o600)
                for victim, content in victims.items():
                    self.assertEqual((victim.read_bytes(), victim.stat().st_mode & 0o777), (content, 0o644),
                                     victim.name)
                for name in names:
                    self.assertTrue((self.folder / name).is_symlink(), name)
                target.unlink()

    def test_a_file_is_written_whole_and_owner_only(self):
        target = self.folder / "out"
        expected = {"tls": DER, "phone": b"11" * 16}
        for argv, content in self.verbs(target):
            with self.subTest(argv[0] + " " + argv[1]):
                target.write_bytes(b"old and readable")
                target.chmod(0o644)
                rc, err = self.kelu_host(*argv)
                self.assertEqual(rc, 0, err)
                self.assertEqual(content() if argv[0] == "phone" else target.read_bytes(), expected[argv[0]])
                self.assertEqual(target.stat().st_mode & 0o777, 0o600)
        self.assertEqual([p.name for p in self.folder.iterdir() if p.name.startswith(".")], [])

    def test_a_fifo_or_folder_at_the_name_is_refused_before_the_device_is_asked(self):
        fifo = self.folder / "fifo"
        os.mkfifo(fifo)
        folder = self.folder / "folder"
        folder.mkdir()
        for target, kind in ((fifo, "is a FIFO"), (folder, "is a folder"),
                             (self.folder / "none" / "out", "does not exist")):
            for argv, _ in self.verbs(target):
                with self.subTest(argv[0] + " " + argv[1] + " " + target.name):
                    rc, err = self.kelu_host(*argv)
                    self.assertEqual(rc, cli.EXIT_USAGE, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn(kind, err)
        self.assertEqual((self.asked, FakeAir.opened), ([], 0))
        self.assertTrue(os.path.exists(fifo) and folder.is_dir())


class AppendedFileTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def test_only_a_regular_file_is_appended_to_and_it_is_made_owner_only(self):
        log = self.folder / "log.txt"
        with files.open_appended(log, append=True) as f:
            f.write(b"one\n")
        self.assertEqual(log.stat().st_mode & 0o777, 0o600)
        log.chmod(0o644)
        with files.open_appended(log, append=True) as f:
            f.write(b"two\n")
        self.assertEqual((log.read_bytes(), log.stat().st_mode & 0o777), (b"one\ntwo\n", 0o600))
        with files.open_appended(log, append=False) as f:
            f.write(b"three\n")
        self.assertEqual(log.read_bytes(), b"three\n")
        victim = self.folder / "victim"
        victim.write_bytes(b"precious")
        link = self.folder / "link.txt"
        os.symlink(victim, link)
        fifo = self.folder / "fifo"
        os.mkfifo(fifo)
        for path, text in ((link, "is a symlink"), (fifo, "is a FIFO"), (self.folder, "is a folder")):
            with self.subTest(path.name):
                with self.assertRaises(OSError) as caught:
                    files.open_appended(path)
                self.assertIn(text, caught.exception.strerror)
        self.assertEqual(victim.read_bytes(), b"precious")


if __name__ == "__main__":
    unittest.main()
