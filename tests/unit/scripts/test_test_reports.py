"""The checks scripts/test makes around ctest: the skipped cases counted from ctest's JUnit reports
(scripts/test-skips) and the formatting of the project's own C and C++ files (scripts/test-format)."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from xml.sax.saxutils import escape

SOURCE_DIR = Path(__file__).resolve().parents[3]
SKIPS = SOURCE_DIR / "scripts" / "test-skips"
FORMAT = SOURCE_DIR / "scripts" / "test-format"

PASSED_PYTHON = """test_boots (tests.blackbox.test_boot.BootTest.test_boots) ... ok

----------------------------------------------------------------------
Ran 1 test in 1.000s

OK
"""
# One case skipped with its name on the line, one whose docstring takes the line.
SKIPPED_PYTHON = """test_tap (tests.blackbox.test_wifi_tap.TapTest.test_tap) ... skipped 'this machine: TAP tests need root'
test_tun (tests.blackbox.test_wifi_tap.TapTest.test_tun)
A TUN device is refused. ... skipped '%s'

OK (skipped=2)
"""
# Python prints a reason with an apostrophe in double quotes.
APOSTROPHE_PYTHON = """test_tap (tests.blackbox.test_wifi_tap.TapTest.test_tap) ... skipped "%s"

OK (skipped=1)
"""
# A file whose test class was lost (a broken decorator returned None) runs nothing and still exits 0.
NONE_RAN_PYTHON = """
----------------------------------------------------------------------
Ran 0 tests in 0.000s

OK
"""
GTEST = """[ RUN      ] Heap.Routed
tests/unit/x.cpp:29: Skipped
%s

[  SKIPPED ] Heap.Routed (0 ms)
[ RUN      ] Heap.Other
[       OK ] Heap.Other (0 ms)
[  PASSED  ] 1 test.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Heap.Routed
"""


def report(entries):
    cases = "".join('<testcase name="%s" status="run"><system-out>%s</system-out></testcase>' % (name, escape(out))
                    for name, out in entries)
    return '<?xml version="1.0"?><testsuite tests="%d">%s</testsuite>' % (len(entries), cases)


class SkipsTest(unittest.TestCase):
    def run_skips(self, *reports):
        with tempfile.TemporaryDirectory(prefix="kelu-skips-") as folder:
            paths = []
            for i, entries in enumerate(reports):
                path = Path(folder) / ("report%d.xml" % i)
                path.write_text(report(entries))
                paths.append(str(path))
            return subprocess.run([sys.executable, str(SKIPS), *paths], capture_output=True, text=True,
                                  timeout=60)

    def test_cases_and_reasons(self):
        cases = (
            ("nothing skipped", [("blackbox.test_boot", PASSED_PYTHON)], 0,
             "skipped test cases: 0 (0 for this machine's lack, 0 others)", None),
            ("the machine's skips pass, each listed", [("blackbox.test_wifi_tap", SKIPPED_PYTHON % "this machine: no tun")],
             0, "skipped test cases: 2 (2 for this machine's lack, 0 others)",
             "blackbox.test_wifi_tap: test_tun (tests.blackbox.test_wifi_tap.TapTest.test_tun): this machine: no tun"),
            ("a skip the project can fix fails the run", [("blackbox.test_boot", PASSED_PYTHON),
                                                          ("blackbox.test_wifi_tap", SKIPPED_PYTHON % "not built")],
             1, "skipped test cases: 2 (1 for this machine's lack, 1 others)",
             "blackbox.test_wifi_tap: test_tun (tests.blackbox.test_wifi_tap.TapTest.test_tun): not built"),
            ("a GoogleTest skip counts once, with its message", [("test_heap", GTEST % "no heap here")], 1,
             "skipped test cases: 1 (0 for this machine's lack, 1 others)", "test_heap: Heap.Routed: no heap here"),
            ("a GoogleTest skip for the machine", [("test_heap", GTEST % "this machine: no root")], 0,
             "skipped test cases: 1 (1 for this machine's lack, 0 others)", "test_heap: Heap.Routed: this machine: no root"),
            ("a reason with an apostrophe for the machine",
             [("blackbox.test_wifi_tap", APOSTROPHE_PYTHON % "this machine: it can't make namespaces")], 0,
             "skipped test cases: 1 (1 for this machine's lack, 0 others)",
             "blackbox.test_wifi_tap: test_tap (tests.blackbox.test_wifi_tap.TapTest.test_tap): "
             "this machine: it can't make namespaces"),
            ("a reason with an apostrophe the project can fix",
             [("blackbox.test_wifi_tap", APOSTROPHE_PYTHON % "kelu-sim isn't built")], 1,
             "skipped test cases: 1 (0 for this machine's lack, 1 others)",
             "blackbox.test_wifi_tap: test_tap (tests.blackbox.test_wifi_tap.TapTest.test_tap): kelu-sim isn't built"),
        )
        for title, entries, status, count, listed in cases:
            with self.subTest(title):
                proc = self.run_skips(entries)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                self.assertIn(count, proc.stdout)
                if listed:
                    self.assertIn("  " + listed + "\n", proc.stdout)

    def test_an_entry_that_ran_no_test_fails_by_name(self):
        proc = self.run_skips([("blackbox.test_boot", PASSED_PYTHON), ("blackbox.test_lost", NONE_RAN_PYTHON)])
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertEqual(proc.stderr, "test-skips: blackbox.test_lost ran no test: its file lost its test cases\n")

    def test_reports_of_several_presets_add_up(self):
        proc = self.run_skips([("blackbox.test_wifi_tap", SKIPPED_PYTHON % "this machine: no tun")],
                              [("test_heap", GTEST % "this machine: no root")])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("skipped test cases: 3 (3 for this machine's lack, 0 others)", proc.stdout)

    def test_a_missing_report_fails(self):
        proc = subprocess.run([sys.executable, str(SKIPS), "/nonexistent/report.xml"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("cannot read /nonexistent/report.xml", proc.stderr)


class FormatTest(unittest.TestCase):
    def setUp(self):
        tree = tempfile.TemporaryDirectory(prefix="kelu-format-")
        self.addCleanup(tree.cleanup)
        self.tree = Path(tree.name)
        shutil.copy(SOURCE_DIR / ".clang-format", self.tree / ".clang-format")
        subprocess.run(["git", "init", "-q", str(self.tree)], check=True)
        (self.tree / "src").mkdir()
        (self.tree / "src" / "good.c").write_text("int good(void) { return 1; }\n")
        (self.tree / "src" / "bad.cpp").write_text("int  bad( ){return 2 ;}\n")
        (self.tree / "src" / "bad.h").write_text("#define  X  1\nint   x;\n")
        # An untracked source (a dependency unpacked under build/) is not the project's.
        (self.tree / "build").mkdir()
        (self.tree / "build" / "theirs.c").write_text("int  theirs( ){return 3 ;}\n")
        subprocess.run(["clang-format", "-i", str(self.tree / "src" / "good.c")], check=True)
        subprocess.run(["git", "-C", str(self.tree), "add", ".clang-format", "src"], check=True)

    def check(self):
        return subprocess.run([str(FORMAT), str(self.tree)], capture_output=True, text=True, timeout=120)

    def test_files_that_differ_are_named(self):
        proc = self.check()
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual([line.strip() for line in proc.stderr.splitlines()[1:]], ["src/bad.cpp", "src/bad.h"])

    def test_a_formatted_tree_passes(self):
        for name in ("bad.cpp", "bad.h"):
            subprocess.run(["clang-format", "-i", str(self.tree / "src" / name)], check=True)
        proc = self.check()
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
