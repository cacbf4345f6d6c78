"""`kelu-host run` against a stand-in kelu-sim that writes down its command line: the scenario and the
simulator arguments reach it (`--sim-arg=--speed=2` as one word), `--restart` boots the device again with
what the run was started with, and `--matter` sends the Matter service's Initialization once the device
opens its Matter channel. The flash file a run takes: its size, and made the user's only."""

import errno
import fcntl
import json
import os
import struct
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import kelu_host
from kelu_host import cli
from kelu_host.verbs import run as run_verb
from kelu_host.verbs.common import UsageError
from tests.unit.host_tool import test_cli

HASH = test_cli.HASH
MATTER = 8

# The run tests' stand-in, which also writes its arguments to <run dir>/argv.json (one line per start) and
# opens Matter beside Cli.
RECORD_ARGV = ("import json\n"
               "with open(os.path.join(args[args.index('--run-dir') + 1], 'argv.json'), 'a') as f:\n"
               "    f.write(json.dumps(args) + '\\n')\n")
FAKE_SIM = (test_cli.FAKE_SIM.replace("args = sys.argv[1:]\n", "args = sys.argv[1:]\n" + RECORD_ARGV)
            .replace("channel_ready(4))", "channel_ready(4) + channel_ready(8))"))
assert RECORD_ARGV in FAKE_SIM and "channel_ready(8)" in FAKE_SIM


def fake_sim():
    tools = str(Path(kelu_host.__file__).resolve().parent.parent)
    return FAKE_SIM.format(python=sys.executable, tests=str(Path(__file__).resolve().parent), tools=tools)


class RunPlanTest(unittest.TestCase):
    # The stand-in's folder, build and environment as the run tests set them up.
    setUp_run = test_cli.RunTest.setUp
    _restore_env = test_cli.RunTest._restore_env
    kelu_host = test_cli.RunTest.kelu_host

    def setUp(self):
        self.setUp_run()
        self.sim.write_text(fake_sim())
        self.scenario = self.tmp / "air.json"
        self.scenario.write_text("{}\n")
        self.run_dir = self.tmp / "run"

    def run_sim(self, *extra):
        return self.kelu_host("run", "--build-dir", str(self.build), "--heartbeat", "0", "--duration", "1.5",
                              *extra)

    def starts(self):
        """The argument lists of every start of the stand-in in the run folder, without the run's own."""
        out = []
        for line in (self.run_dir / "argv.json").read_text().splitlines():
            args = json.loads(line)
            for name in ("--run-dir", "--link", "--flash", "--flash-fd"):
                if name in args:
                    at = args.index(name)
                    del args[at:at + 2]
            args.remove("--wait-for-host")
            out.append(args)
        return out

    def host_frames(self, channel):
        log = (self.run_dir / "log.txt").read_text()
        return [bytes.fromhex(line.split()[3]) for line in log.splitlines()
                if line.startswith("host frame %d " % channel)]

    def test_restart_keeps_the_scenario_the_simulator_arguments_and_the_flash(self):
        flash = self.tmp / "device.bin"
        rc, out = self.run_sim("--sim", str(self.sim), "--run-dir", str(self.run_dir), "--flash", str(flash),
                               "--scenario", str(self.scenario), "--sim-arg=--speed=2")
        self.assertEqual(rc, 0, out)
        rc, out = self.run_sim("--restart")
        self.assertEqual(rc, 0, out)
        self.assertIn("flash %s" % flash, out)
        # Given again, they replace the run's own.
        rc, out = self.run_sim("--restart", "--sim-arg=--speed=3")
        self.assertEqual(rc, 0, out)
        first = ["--speed=2", "--scenario", str(self.scenario.resolve())]
        self.assertEqual(self.starts(), [first, first, ["--speed=3", "--scenario", str(self.scenario.resolve())]])

    def test_scenario_refusals(self):
        cases = [
            ("no such file", ("--sim", str(self.sim), "--run-dir", str(self.tmp / "a"), "--scenario",
                              str(self.tmp / "absent.json")), "no scenario file"),
            ("attach", ("--attach", str(self.tmp), "--scenario", str(self.scenario)), "no --scenario"),
        ]
        for name, argv, text in cases:
            with self.subTest(name):
                rc, out = self.kelu_host("run", "--build-dir", str(self.build), *argv)
                self.assertEqual(rc, cli.EXIT_USAGE, out)
                self.assertIn(text, out)

    def test_matter_sends_initialization_once_per_boot(self):
        rc, out = self.run_sim("--sim", str(self.sim), "--run-dir", str(self.run_dir), "--matter")
        self.assertEqual(rc, 0, out)
        rc, out = self.run_sim("--restart")
        self.assertEqual(rc, 0, out)
        frames = self.host_frames(MATTER)
        # Initialization: type 0, hardware version 1 and "1", no certification declaration.
        want = bytes((0, 0, 1)) + b"1".ljust(20, b"\0") + bytes(538 - 23)
        self.assertEqual(frames, [want, want])

    def test_without_matter_nothing_goes_to_the_matter_channel(self):
        rc, out = self.run_sim("--sim", str(self.sim), "--run-dir", str(self.run_dir))
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.host_frames(MATTER), [])


class FlashSizeTest(unittest.TestCase):
    """run --flash takes a regular file that is empty (erased) or of exactly the flash's size, and nothing
    else: kelu-sim would grow a shorter one and use a longer one as it is."""

    def test_the_size_rule(self):
        size = run_verb.FLASH_SIZE
        cases = [(0, True), (9, False), (size - 1, False), (size + 1, False), (size, True)]
        with tempfile.TemporaryDirectory(prefix="kelu-flash-size-") as folder:
            for length, taken in cases:
                with self.subTest(length=length):
                    path = Path(folder) / ("flash-%d.bin" % length)
                    with open(path, "wb") as f:
                        f.truncate(length)
                    if taken:
                        run_verb._lock_flash(str(path)).close()
                    else:
                        with self.assertRaises(UsageError) as refused:
                            run_verb._lock_flash(str(path))
                        self.assertEqual(str(refused.exception),
                                         "the flash file %s is %d bytes; a flash file is empty (erased) or exactly "
                                         "%d bytes; nothing started" % (path, length, size))
                    self.assertEqual(os.path.getsize(path), length)

ACL_XATTR = "system.posix_acl_access"  # a file's POSIX access ACL, as setfacl sets it


def user_acl():
    """A POSIX access ACL of user::rw- user:<another>:rw- group::--- mask::rw- other::---."""
    undefined = 0xFFFFFFFF
    entries = [(0x01, 6, undefined), (0x02, 6, 64123), (0x04, 0, undefined), (0x10, 6, undefined),
               (0x20, 0, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


class FlashPrivacyTest(unittest.TestCase):
    """run --flash makes the flash file it locked the user's only (mode 0600, no ACL), and refuses, in one
    line, a file that cannot be made so."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-flash-private-")
        self.addCleanup(tmp.cleanup)
        self.path = Path(tmp.name) / "flash.bin"
        self.path.write_bytes(b"")
        self.path.chmod(0o644)

    def test_the_locked_flash_becomes_the_users_only(self):
        try:
            os.setxattr(self.path, ACL_XATTR, user_acl())
        except OSError as e:
            self.skipTest("this machine: no POSIX ACL on %s (%s)" % (self.path.parent, e.strerror))
        run_verb._lock_flash(str(self.path)).close()
        self.assertEqual(self.path.stat().st_mode & 0o7777, 0o600)
        with self.assertRaises(OSError) as no_acl:
            os.getxattr(self.path, ACL_XATTR)
        self.assertEqual(no_acl.exception.errno, errno.ENODATA)

    def test_a_flash_that_cannot_be_made_private_is_refused(self):
        refused = PermissionError(errno.EPERM, os.strerror(errno.EPERM))
        cases = [
            # (what, the call replaced, what it does, the reason in the refusal)
            ("chmod refused", "fchmod", mock.Mock(side_effect=refused), "(chmod 0600: Operation not permitted)"),
            ("a file system that keeps its own mode", "fchmod", mock.Mock(), "(its file system keeps mode 0644)"),
            ("the ACL's removal refused", "removexattr", mock.Mock(side_effect=refused),
             "(removing its ACL: Operation not permitted)"),
        ]
        for what, call, stand_in, reason in cases:
            with self.subTest(what), mock.patch.object(run_verb.os, call, stand_in):
                with self.assertRaises(UsageError) as caught:
                    run_verb._lock_flash(str(self.path))
                text = str(caught.exception)
                self.assertIn("the flash file %s cannot be made yours only %s" % (self.path, reason), text)
                self.assertTrue(text.endswith("; nothing started"), text)
                self.assertEqual(len(text.splitlines()), 1)
                # Refused, it is let go of: the next run may take it.
                with open(self.path, "rb") as f:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


if __name__ == "__main__":
    unittest.main()
