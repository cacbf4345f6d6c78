"""The flash and the log port's file are the device's own, however their names are changed under it.
kelu-sim run alone opens `--flash` and `--log` without following a symlink, refuses what is not a regular
file (a FIFO at once, without waiting for a writer), a log with another name and a flash another device
holds; `kelu-host run` hands kelu-sim the flash it checked and locked as a descriptor, so a name swapped
after its check reaches nothing."""

import os
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from tests.blackbox.support.host_daemon import HostDaemon
from tests.blackbox.support.prerequisites import image_missing, requires
from tests.blackbox.support.simulator import TEST_IMAGE, kelu_sim_path

WAIT = 30.0  # host seconds, for a busy machine
FLASH_SIZE = 1 << 20
VICTIM = b"someone's notes\n"


@requires(image_missing(TEST_IMAGE))
class SimFilesTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-sim-files-")
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.victim = self.tmp / "victim.txt"
        self.victim.write_bytes(VICTIM)
        self.victim.chmod(0o644)

    def start(self, *args, run="run"):
        proc = subprocess.Popen([str(kelu_sim_path(TEST_IMAGE)), "--run-dir", str(self.tmp / run), "--wait-for-host",
                                 *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

        def end():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                proc.communicate(timeout=WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()

        self.addCleanup(end)
        return proc

    def wait_listening(self, proc, run):
        link = self.tmp / run / "link.sock"
        deadline = time.monotonic() + WAIT
        while not link.exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(link.exists(), proc.stderr.read() if proc.poll() is not None else "no link socket")

    def test_a_flash_or_log_that_is_not_the_devices_own_file_is_refused(self):
        held = self.tmp / "held.bin"
        holder = self.start("--flash", str(held), run="holder")
        self.wait_listening(holder, "holder")
        (self.tmp / "to-victim").symlink_to(self.victim)
        (self.tmp / "dangling").symlink_to(self.tmp / "nowhere")
        os.link(self.victim, self.tmp / "second-name")
        os.link(held, self.tmp / "held-too.bin")
        os.mkfifo(self.tmp / "fifo")
        cases = [
            # (option, the name given, what stderr's line says)
            ("--log", "to-victim", "is a symlink"),
            ("--log", "dangling", "is a symlink"),
            ("--log", "second-name", "another link"),
            ("--log", "fifo", "not a regular file"),
            ("--flash", "to-victim", "is a symlink"),
            ("--flash", "dangling", "is a symlink"),
            ("--flash", "fifo", "not a regular file"),
            ("--flash", "held-too.bin", "in use by another device"),
        ]
        for n, (option, name, reason) in enumerate(cases):
            with self.subTest(option + " " + name):
                run = "run-%d" % n
                proc = self.start(option, str(self.tmp / name), run=run)
                _, err = proc.communicate(timeout=WAIT)
                self.assertNotEqual(proc.returncode, 0, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(reason, err)
                self.assertIn(str(self.tmp / name), err)
                self.assertFalse((self.tmp / run / "link.sock").exists())
        self.assertEqual(self.victim.read_bytes(), VICTIM)
        self.assertEqual(self.victim.stat().st_mode & 0o777, 0o644)
        self.assertFalse((self.tmp / "nowhere").exists())
        self.assertIsNone(holder.poll())

    def test_a_flash_name_swapped_after_the_run_checked_it_reaches_nothing(self):
        other = self.tmp / "other.bin"
        other_image = bytes(range(256)) * (FLASH_SIZE // 256)
        other.write_bytes(other_image)
        cases = [
            ("a symlink to someone's file", "ln -s"),
            ("a hard link to another flash", "ln"),
        ]
        for what, plant in cases:
            with self.subTest(what):
                folder = self.tmp / what.replace(" ", "-").replace("'", "")
                folder.mkdir()
                flash = folder / "flash.bin"
                flash.write_bytes(b"")  # erased
                # kelu-sim's stand-in: the name moves away and something else is planted at it, between the
                # run's check of the flash and kelu-sim's start.
                wrapper = folder / "swap-then-sim"
                wrapper.write_text("#!/bin/sh\nmv '%s' '%s.checked'\n%s '%s' '%s'\nexec '%s' \"$@\"\n" % (
                    flash, flash, plant, self.victim if plant == "ln -s" else other, flash,
                    kelu_sim_path(TEST_IMAGE).resolve()))
                wrapper.chmod(0o755)
                daemon = HostDaemon("--sim", str(wrapper), "--flash", str(flash), "--run-dir", str(folder / "run"),
                                    folder=folder)
                daemon.finish()
                self.assertTrue(os.path.lexists(flash))
                self.assertEqual(os.path.getsize(str(flash) + ".checked"), FLASH_SIZE)
        self.assertEqual(self.victim.read_bytes(), VICTIM)
        self.assertEqual(self.victim.stat().st_mode & 0o777, 0o644)
        self.assertEqual(other.read_bytes(), other_image)


if __name__ == "__main__":
    unittest.main()
