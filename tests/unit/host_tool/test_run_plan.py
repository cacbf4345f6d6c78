"""`kelu-host run` against a stand-in kelu-sim that writes down its command line: the scenario and the
simulator arguments reach it (`--sim-arg=--speed=2` as one word), `--restart` boots the device again with
what the run was started with, and `--matter` sends the Matter service's Initialization once the device
opens its Matter channel."""

import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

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


if __name__ == "__main__":
    unittest.main()
