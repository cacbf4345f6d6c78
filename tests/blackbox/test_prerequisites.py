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


# A stand-in for `ip` that answers `netns add` as FAKE_IP_ADD says and writes down each call.
FAKE_IP = """#!/bin/sh
echo "$*" >>"$FAKE_IP_CALLS"
case "$1 $2 $FAKE_IP_ADD" in
  "netns add refused") echo "mount --make-shared /run/netns failed: Operation not permitted" >&2; exit 1 ;;
  "netns add in-use") echo "Cannot create namespace file \\"/run/netns/x\\": File exists" >&2; exit 1 ;;
  "netns add busy") echo "RTNETLINK answers: Device or resource busy" >&2; exit 2 ;;
  "netns add hangs") exec sleep 600 ;;
esac
exit 0
"""


class MachineRuleTest(unittest.TestCase):
    """Only what the machine cannot have is the machine's: no root, no /dev/net/tun, or namespaces refused to
    root; any other failure of the namespace probe fails with `ip`'s own message."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="kelu-fake-ip-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        ip = self.folder / "ip"
        ip.write_text(FAKE_IP)
        ip.chmod(0o755)
        self.calls = self.folder / "calls"
        self.calls.write_text("")

    def probe(self, add, root=True, tun=True):
        from unittest import mock

        from tests.blackbox.support import netns

        env = {"PATH": "%s:%s" % (self.folder, os.environ.get("PATH", "")), "FAKE_IP_ADD": add,
               "FAKE_IP_CALLS": str(self.calls)}
        exists = os.path.exists
        with mock.patch.dict(os.environ, env), mock.patch.object(netns, "COMMAND_TIMEOUT", 2.0), \
                mock.patch.object(netns.os, "geteuid", lambda: 0 if root else 1000), \
                mock.patch.object(netns.os.path, "exists",
                                  lambda path: tun if path == "/dev/net/tun" else exists(path)):
            try:
                return netns.tap_unavailable(), None
            except netns.NamespaceProbeFailed as e:
                return None, str(e)

    def test_the_machines_reasons_and_the_tests_failures(self):
        cases = [
            # (title, how `ip netns add` answers, root, /dev/net/tun, the machine's reason, the failure)
            ("namespaces work", "ok", True, True, None, None),
            ("not root", "ok", False, True, "TAP tests need root", None),
            ("no /dev/net/tun", "ok", True, False, "TAP tests need /dev/net/tun", None),
            ("refused to root", "refused", True, True, "not permitted here, even to root: mount --make-shared", None),
            ("a name in use", "in-use", True, True, None, "File exists"),
            ("a busy netlink", "busy", True, True, None, "RTNETLINK answers: Device or resource busy"),
            ("a time-out", "hangs", True, True, None, "did not end within 2 s"),
        ]
        for title, add, root, tun, reason, failure in cases:
            with self.subTest(title):
                got, failed = self.probe(add, root, tun)
                if reason is None:
                    self.assertIsNone(got)
                else:
                    self.assertIn(reason, got)
                if failure is None:
                    self.assertIsNone(failed)
                else:
                    self.assertIn(failure, failed)
                    self.assertIn("ip netns", failed)
        # A probe's namespace is removed when it was made, and when a wait gave up on its making.
        calls = [line.split()[:2] for line in self.calls.read_text().splitlines()]
        self.assertEqual(calls.count(["netns", "del"]), 2)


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
