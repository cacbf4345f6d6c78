"""`kelu-host run` against a stand-in kelu-sim that writes down its command line: the scenario and the
simulator arguments reach it (`--sim-arg=--speed=2` as one word), `--restart` boots the device again with
what the run was started with, and `--matter` sends the Matter service's Initialization once the device
opens its Matter channel."""

import contextlib
import io
import json
import os
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

import kelu_host
from kelu_host import cli

HASH = "3f9a1c0e"
MATTER = 8

# Writes its arguments to <run dir>/argv.json (one line per start), synchronises, opens Cli and Matter and
# logs every host frame.
FAKE_SIM = textwrap.dedent("""\
    #!{python}
    import json, os, signal, socket, sys
    sys.path.insert(0, {tests!r})
    from fake_firmware import FakeFirmware, channel_ready, heartbeat

    args = sys.argv[1:]
    with open(os.path.join(args[args.index("--run-dir") + 1], "argv.json"), "a") as f:
        f.write(json.dumps(args) + "\\n")
    link = args[args.index("--link") + 1]
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(link + ".tmp")
    srv.listen(1)
    os.rename(link + ".tmp", link)
    conn, _ = srv.accept()
    fw = FakeFirmware(conn)
    if not fw.sync({hash!r}, window=1.0):
        signal.pause()
    fw.send(heartbeat() + channel_ready(4) + channel_ready(8))
    while True:
        ch, payload = fw.read_frame(timeout=60)
        print("host frame", ch, payload.hex(), flush=True)
""")


class RunPlanTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.sim = self.tmp / "kelu-sim"
        self.sim.write_text(FAKE_SIM.format(python=sys.executable, tests=str(Path(__file__).resolve().parent),
                                            hash=HASH))
        self.sim.chmod(0o755)
        self.build = self.tmp / "build"
        self.build.mkdir()
        (self.build / "git_hash").write_text(HASH + "\n")
        self.scenario = self.tmp / "air.json"
        self.scenario.write_text("{}\n")
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ["KELU_RUN_BASE"] = str(self.tmp / "base")
        self.run_dir = self.tmp / "run"

    def kelu_host(self, *argv):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            rc = cli.main(list(argv))
        return rc, out.getvalue()

    def run_sim(self, *extra):
        return self.kelu_host("run", "--build-dir", str(self.build), "--heartbeat", "0", "--duration", "1.5",
                              *extra)

    def starts(self):
        """The argument lists of every start of the stand-in in the run folder, without the run's own."""
        out = []
        for line in (self.run_dir / "argv.json").read_text().splitlines():
            args = json.loads(line)
            for name in ("--run-dir", "--link", "--flash"):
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


if __name__ == "__main__":
    unittest.main()
