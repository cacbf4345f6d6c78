"""scripts/configure on a small tree of its own (a copy of the script, presets and a CMakeLists.txt that
configures in a moment): a configure that failed or was cut off is configured again, and CMake's error
reaches the user."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[3]
PRESETS = """{
  "version": 6,
  "configurePresets": [
    { "name": "tiny", "generator": "Ninja", "binaryDir": "${sourceDir}/build/${presetName}" }
  ]
}
"""
GOOD = "cmake_minimum_required(VERSION 3.25)\nproject(tiny LANGUAGES NONE)\n"
BAD = GOOD + 'message(FATAL_ERROR "the tree cannot be configured: no widget")\n'


class ConfigureTest(unittest.TestCase):
    def setUp(self):
        tree = tempfile.TemporaryDirectory(prefix="kelu-configure-")
        self.addCleanup(tree.cleanup)
        self.tree = Path(tree.name)
        (self.tree / "scripts").mkdir()
        shutil.copy(SOURCE_DIR / "scripts" / "configure", self.tree / "scripts" / "configure")
        (self.tree / "CMakePresets.json").write_text(PRESETS)
        (self.tree / "CMakeLists.txt").write_text(GOOD)
        self.build = self.tree / "build" / "tiny"

    def configure(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CMAKE_")}
        return subprocess.run([str(self.tree / "scripts" / "configure"), "tiny"], cwd=self.tree, env=env,
                              capture_output=True, text=True, timeout=120)

    def assert_configured(self):
        proc = self.configure()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue((self.build / "build.ninja").exists(), proc.stderr)
        return proc

    def test_a_failed_configure_says_why_and_the_next_one_recovers(self):
        (self.tree / "CMakeLists.txt").write_text(BAD)
        proc = self.configure()
        self.assertEqual(proc.returncode, 1)
        self.assertIn("no widget", proc.stderr)
        self.assertIn("configure: configuring build/tiny failed", proc.stderr)
        self.assertTrue((self.build / "CMakeCache.txt").exists())
        self.assertFalse((self.build / "build.ninja").exists())
        (self.tree / "CMakeLists.txt").write_text(GOOD)
        self.assert_configured()

    def test_a_folder_without_its_build_file_is_configured_again(self):
        """A configure cut off after it wrote the cache, before the build file: the cache is newer than the
        presets, and still the folder is not configured."""
        self.assert_configured()
        (self.build / "build.ninja").unlink()
        self.assert_configured()

    def test_a_configured_folder_is_left_alone_and_quiet(self):
        self.assert_configured()
        before = (self.build / "build.ninja").stat().st_mtime_ns
        proc = self.assert_configured()
        self.assertEqual((proc.stdout, proc.stderr), ("", ""))
        self.assertEqual((self.build / "build.ninja").stat().st_mtime_ns, before)


if __name__ == "__main__":
    unittest.main()
