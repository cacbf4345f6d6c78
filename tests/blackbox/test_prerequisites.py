"""A black-box file whose simulator image or program is missing fails and says what is missing, unless the
developer asked for skips (tests/blackbox/support/prerequisites.py): run against an empty build folder and
with an empty PATH for programs."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from tests.blackbox.support.prerequisites import ALLOW_SKIP, MACHINE

SOURCE_DIR = Path(__file__).resolve().parents[2]
# The files the missing image or openssl once turned into a green run that ran nothing.
FILES = ("test_power_cuts", "test_tls_verb", "test_object_store")


class MissingPrerequisiteTest(unittest.TestCase):
    def run_file(self, stem, **env):
        with tempfile.TemporaryDirectory(prefix="kelu-empty-build-") as empty:
            full = dict(os.environ, KELU_BINARY_DIR=empty, PYTHONPATH=str(SOURCE_DIR / "tools"))
            full.pop(ALLOW_SKIP, None)
            full.update(env)
            return subprocess.run([sys.executable, "-m", "unittest", "-v", "tests.blackbox." + stem],
                                  cwd=SOURCE_DIR, env=full, capture_output=True, text=True, timeout=120)

    def test_a_missing_image_fails_the_file_with_its_name(self):
        for stem in FILES:
            with self.subTest(stem):
                proc = self.run_file(stem)
                self.assertNotEqual(proc.returncode, 0, proc.stderr)
                self.assertRegex(proc.stderr, r"missing prerequisite: kelu-sim(-test)? is not built")
                self.assertNotIn("skipped", proc.stderr)

    def test_skips_only_when_asked(self):
        for stem in FILES:
            with self.subTest(stem):
                proc = self.run_file(stem, **{ALLOW_SKIP: "1"})
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertRegex(proc.stderr, r"OK \(skipped=\d+\)")
                self.assertNotIn(MACHINE, proc.stderr)


class SkipRuleTest(unittest.TestCase):
    def test_black_box_files_skip_only_through_the_prerequisite_rule(self):
        """A bare unittest skip would turn a missing prerequisite into a green run again."""
        offenders = []
        for path in sorted((SOURCE_DIR / "tests" / "blackbox").rglob("*.py")):
            if path.name in ("prerequisites.py", Path(__file__).name):
                continue
            for number, line in enumerate(path.read_text().splitlines(), 1):
                if re.search(r"\bskip(Test|If|Unless)?\(|unittest\.skip\b|SkipTest", line):
                    offenders.append("%s:%d" % (path.relative_to(SOURCE_DIR), number))
        self.assertEqual(offenders, [])


if __name__ == "__main__":
    unittest.main()
