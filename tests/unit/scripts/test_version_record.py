"""The version record's build inputs (cmake/version_gen.cmake) on small git trees of the test's own: a
commit gives the same record on any day and in any clone, from its own date and the build's constant
origin; the branch and the dirty flag come from the commit and the work tree."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[3]
GEN = SOURCE_DIR / "cmake" / "version_gen.cmake"
ORIGIN = "kelu-radio-firmware"
# 23:30 five hours west of Greenwich: the 4th in UTC, the 3rd on the committer's clock.
COMMIT_DATE = "2001-02-03T23:30:00-05:00"


def git(tree, *args, **env):
    full = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com", GIT_COMMITTER_NAME="t",
                GIT_COMMITTER_EMAIL="t@example.com", **env)
    return subprocess.run(["git", "-C", str(tree), *args], env=full, check=True, capture_output=True,
                          text=True).stdout.strip()


def record(tree, out, **env):
    """The generated header's fields, as name -> value."""
    header, hash_file = Path(out) / "version_build.h", Path(out) / "git_hash"
    subprocess.run(["cmake", "-DSRC=%s" % tree, "-DOUT=%s" % header, "-DHASH_FILE=%s" % hash_file,
                    "-DVERSION_TEXT=0.1.0", "-DVERSION_TARGET=65", "-DGIT_ORIGIN=%s" % ORIGIN, "-P", str(GEN)],
                   env=dict(os.environ, **env), check=True, capture_output=True, timeout=60)
    return dict(re.findall(r'#define VERSION_BUILD_(\w+) "?([^"\n]*)"?', header.read_text()))


class VersionRecordTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="kelu-version-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.tree = self.folder / "tree"
        self.tree.mkdir()
        git(self.tree, "init", "-q", "-b", "work")
        (self.tree / "file").write_text("one\n")
        git(self.tree, "add", "file")
        git(self.tree, "commit", "-q", "-m", "one", GIT_COMMITTER_DATE=COMMIT_DATE, GIT_AUTHOR_DATE=COMMIT_DATE)
        git(self.tree, "remote", "add", "origin", "https://example.com/somebody/fork.git")

    def out(self, name):
        path = self.folder / name
        path.mkdir()
        return path

    def test_the_commit_gives_the_date_and_the_build_the_origin(self):
        fields = record(self.tree, self.out("a"))
        self.assertEqual(fields["DATE"], "2001-02-04")
        self.assertEqual(fields["GIT_ORIGIN"], ORIGIN)
        self.assertEqual(fields["GIT_HASH"], git(self.tree, "rev-parse", "--short=8", "HEAD")[:8])
        self.assertEqual((fields["GIT_BRANCH"], fields["IS_DIRTY"]), ("work", "false"))

    def test_a_clone_elsewhere_on_another_day_gives_the_same_record(self):
        first = (self.out("a") / "version_build.h")
        record(self.tree, first.parent)
        clone = self.folder / "clone"
        subprocess.run(["git", "clone", "-q", "-b", "work", str(self.tree), str(clone)], check=True,
                       capture_output=True)
        # The build clock in another time zone, where it is already another day: the date is not read from it.
        second = self.out("b") / "version_build.h"
        record(clone, second.parent, TZ="Pacific/Kiritimati")
        self.assertEqual(first.read_text(), second.read_text())

    def test_the_dirty_flag_follows_the_work_tree(self):
        (self.tree / "file").write_text("two\n")
        self.assertEqual(record(self.tree, self.out("a"))["IS_DIRTY"], "true")


if __name__ == "__main__":
    unittest.main()
