"""What `kelu-host run` takes as the flash file and as the run folder, and the modes of what the run puts in
the folder. A flash file is one that does not exist yet, an empty regular file or one of exactly the flash's
size; anything else is refused before kelu-sim starts, a symlink too, and left as it was. The run folder is
the owner's only, however it was made, and so is every file and socket in it."""

import hashlib
import os
import stat
import tempfile
import unittest
from pathlib import Path

from tests.blackbox.support.host_daemon import HostDaemon, kelu_host
from tests.blackbox.support.simulator import TEST_IMAGE, Simulator, kelu_sim_path

FLASH_SIZE = 1 << 20


def contents(paths):
    """{file name: (size, SHA-256)}: megabytes compared as they are would have a failure's diff run for minutes."""
    return {p.name: (len(data), hashlib.sha256(data).hexdigest()) for p in paths for data in (p.read_bytes(),)}


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class RunFilesTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-run-files-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def run_verb(self, *args):
        return kelu_host("run", "--sim", str(kelu_sim_path().resolve()), "--duration", "5", *args,
                         cwd=self.folder)

    def test_only_a_flash_file_is_taken_as_the_flash(self):
        text = self.folder / "notes.txt"
        text.write_bytes(b"my notes\n")
        big = self.folder / "big.bin"
        big.write_bytes(b"\xff" * (5 << 20))
        short = self.folder / "short.bin"
        short.write_bytes(b"\xff" * (FLASH_SIZE - 1))
        target = self.folder / "target.bin"
        target.write_bytes(b"\xff" * FLASH_SIZE)
        link = self.folder / "link.bin"
        os.symlink(target, link)
        dangling = self.folder / "dangling.bin"
        os.symlink(self.folder / "nowhere.bin", dangling)
        fifo = self.folder / "fifo"
        os.mkfifo(fifo)
        cases = [(text, "is 9 bytes"), (big, "is %d bytes" % (5 << 20)), (short, "is %d bytes" % (FLASH_SIZE - 1)),
                 (link, "is a symlink"), (dangling, "is a symlink"), (fifo, "is a FIFO"),
                 (self.folder, "is a folder")]
        files = (text, big, short, target)
        before = contents(files)
        for path, reason in cases:
            with self.subTest(path.name):
                status, out, err = self.run_verb("--flash", str(path), "--run-dir",
                                                 str(self.folder / ("run-" + path.name)))
                self.assertEqual(status, 2, out + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(reason, err)
                self.assertIn("a flash file is" if "bytes" in reason else "not a flash file", err)
                self.assertNotIn("kelu-sim", out)
        self.assertEqual(contents(files), before)
        self.assertTrue(link.is_symlink() and dangling.is_symlink())
        self.assertFalse((self.folder / "nowhere.bin").exists())
        self.assertEqual([p.name for p in self.folder.iterdir() if p.name.startswith("run-")], [])

    def test_a_flash_file_that_is_new_empty_or_whole_boots(self):
        whole = self.folder / "whole.bin"
        image = bytes(range(256)) * (FLASH_SIZE // 256)
        whole.write_bytes(image)
        empty = self.folder / "empty.bin"
        empty.write_bytes(b"")
        new = self.folder / "new.bin"
        for path in (new, empty, whole):
            with self.subTest(path.name):
                daemon = HostDaemon("--flash", str(path), "--run-dir", str(self.folder / ("run-" + path.stem)),
                                    folder=self.folder)
                daemon.finish()
                self.assertEqual(path.stat().st_size, FLASH_SIZE)
        self.assertEqual(mode(new), 0o600)
        # Where the firmware did not write, the file keeps its bytes.
        self.assertEqual(whole.read_bytes()[0x80000:0x90000], image[0x80000:0x90000])

    def test_the_run_folder_and_everything_in_it_are_the_owners_only(self):
        self.addCleanup(os.umask, os.umask(0o022))  # the usual umask, which left them readable to all
        run_dir = self.folder / "run"
        run_dir.mkdir(mode=0o755)
        daemon = HostDaemon("--run-dir", str(run_dir), folder=self.folder)
        try:
            self.assertEqual(mode(run_dir), 0o700)
            names = sorted(p.name for p in run_dir.iterdir())
            for name in ("flash.bin", "log.txt", "run.json", "link.sock", "control.sock", "host.sock",
                         "air.sock"):
                self.assertIn(name, names)
            for name in names:
                with self.subTest(name):
                    self.assertEqual(mode(run_dir / name), 0o600)
        finally:
            daemon.finish()

    def test_a_restarted_or_attached_run_folder_is_made_the_owners_only(self):
        run_dir = self.folder / "run"
        first = HostDaemon("--run-dir", str(run_dir), folder=self.folder)
        self.addCleanup(first.cleanup)
        run_dir.chmod(0o755)
        second = HostDaemon("--restart", folder=self.folder)
        second.finish()
        self.assertEqual(mode(run_dir), 0o700)
        # A kelu-sim started by hand in a folder of the user's, which keeps the folder's mode.
        sim = Simulator("--wait-for-host", image=TEST_IMAGE, follow=True)
        self.addCleanup(sim.stop)
        sim.wait_for_link_socket()
        os.chmod(sim.run_dir.name, 0o755)
        attached = HostDaemon("--attach", sim.run_dir.name, folder=self.folder)
        attached.finish()
        self.assertEqual(mode(sim.run_dir.name), 0o700)

    def test_a_run_folder_that_is_not_the_users_own_folder_is_refused(self):
        a_file = self.folder / "a-file"
        a_file.write_text("mine\n")
        link = self.folder / "link"
        os.symlink(self.folder, link)
        cases = [(a_file, "is a file, not a folder"), (link, "is a symlink, not a folder")]
        if os.getuid() == 0:
            theirs = self.folder / "theirs"
            theirs.mkdir(mode=0o755)
            os.chown(theirs, 65534, 65534)
            cases.append((theirs, "belongs to another user"))
        for path, reason in cases:
            with self.subTest(path.name):
                status, out, err = self.run_verb("--run-dir", str(path))
                self.assertEqual(status, 2, out + err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(reason, err)
        self.assertEqual(a_file.read_text(), "mine\n")
        if os.getuid() == 0:
            self.assertEqual(mode(theirs), 0o755)

    def test_the_log_is_written_only_into_a_regular_file(self):
        target = self.folder / "target.txt"
        target.write_text("precious\n")
        link = self.folder / "log-link.txt"
        os.symlink(target, link)
        fifo = self.folder / "log-fifo"
        os.mkfifo(fifo)
        for path, reason in ((link, "is a symlink"), (fifo, "is a FIFO")):
            with self.subTest(path.name):
                status, out, err = self.run_verb("--log", str(path), "--run-dir", str(self.folder / path.stem))
                self.assertEqual(status, 2, out + err)
                self.assertIn(reason, out + err)
        self.assertEqual(target.read_text(), "precious\n")
        # A log of the user's own is appended to by a restart, and made owner-only.
        log = self.folder / "mine.txt"
        log.write_text("")
        log.chmod(0o644)
        daemon = HostDaemon("--log", str(log), "--run-dir", str(self.folder / "run"), folder=self.folder)
        daemon.finish()
        self.assertEqual(mode(log), 0o600)
        self.assertIn("Startup complete", log.read_text(errors="replace"))


if __name__ == "__main__":
    unittest.main()
