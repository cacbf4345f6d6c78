"""kelu-sim's command line in both of its forms: `--option value` and `--option=value` (what wrappers such as
`kelu-host run --sim-arg=--speed=2` pass) reach the same options, and a bad argument in either form ends the
process with status 2 and a single line that names it."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from tests.blackbox.support.simulator import kelu_sim_path
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 30.0  # host seconds, for a busy machine


@requires(image_missing())
class SimCommandLineTest(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-sim-args-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def sim(self, *args):
        return subprocess.run([str(kelu_sim_path()), *args], capture_output=True, text=True, timeout=WAIT)

    def test_attached_values_reach_their_options(self):
        run_dir = os.path.join(self.tmp, "run")
        log = os.path.join(self.tmp, "port.txt")
        flash = os.path.join(self.tmp, "mine.bin")
        scenario = os.path.join(self.tmp, "air.json")
        with open(scenario, "w") as f:
            json.dump({"access_points": [{"ssid": "Attached", "security": "open", "channel": 1, "rssi": -40}]}, f)
        proc = subprocess.Popen([str(kelu_sim_path()), "--run-dir=" + run_dir, "--log=" + log, "--flash=" + flash,
                                 "--speed=2", "--on-crash=halt", "--scenario=" + scenario, "--wait-for-host"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            link = os.path.join(run_dir, "link.sock")
            deadline = time.monotonic() + WAIT
            while not os.path.exists(link) and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertTrue(os.path.exists(link))
            self.assertTrue(os.path.exists(log))
            self.assertEqual(os.path.getsize(flash), 1 << 20)
            self.assertFalse(os.path.exists(os.path.join(run_dir, "flash.bin")))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=WAIT)
        self.assertEqual(proc.returncode, 0)

    def test_bad_arguments_exit_2_with_one_line_in_either_form(self):
        missing = os.path.join(self.tmp, "absent.json")
        cases = [
            (["--speed=fast"], "bad --speed: fast"),
            (["--speed", "fast"], "bad --speed: fast"),
            (["--on-crash=reboot"], "bad --on-crash: reboot"),
            (["--flash="], "missing value of: --flash="),
            (["--run-dir"], "missing value of: --run-dir"),
            (["--wait-for-host=yes"], "no value is taken by: --wait-for-host"),
            (["--version=2"], "no value is taken by: --version"),
            (["--no-such-option=1"], "unknown argument: --no-such-option"),
            (["--scenario=" + missing], "bad --scenario"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                result = self.sim("--run-dir", os.path.join(self.tmp, "unused"), *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(text, lines[0])
                self.assertEqual(result.stdout, "")

    def test_help_and_version_still_answer(self):
        self.assertTrue(self.sim("--version").stdout.startswith("kelu-sim "))
        self.assertIn("--option=VALUE", self.sim("--help").stdout)


if __name__ == "__main__":
    unittest.main()
