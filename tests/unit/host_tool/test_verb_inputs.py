"""Verbs given values out of their range, and verbs whose reader goes away: one line and the right status,
or a quiet end; the JSON form of the device-information report with JSON booleans."""

import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

import kelu_host
from kelu_host import cli

from .fake_firmware import block
from .test_daemon import DaemonTestBase, sl_info_pair

KELU_HOST = Path(kelu_host.__file__).resolve().parent.parent / "kelu-host"
REPORT = [("version", "1.0"), ("ble_enabled", "true"), ("wifi_enabled", "false"), ("name", "falsely")]


# Far above a verb's time here: a broken check that lets `--wait nan` through waits for ever, and the case
# then fails by name instead of the whole entry at ctest's time-out.
GIVE_UP = 60.0


def run_verb(*argv):
    """The verb in a process of its own, ended at the give-up: (exit status, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=str(KELU_HOST.parent))
    proc = subprocess.run([sys.executable, str(KELU_HOST), *argv], capture_output=True, text=True,
                          timeout=GIVE_UP, env=env)
    return proc.returncode, proc.stdout, proc.stderr


class OutOfRangeTest(unittest.TestCase):
    def test_values_out_of_range_are_refused_in_one_line(self):
        cases = [
            (("status", "--wait", "-1"), "--wait: -1 s out of range: 0 to 31536000 s"),
            (("status", "--wait", "nan"), "--wait: nan s out of range: 0 to 31536000 s"),
            (("info", "--wait", "-0.5"), "--wait: -0.5 s out of range: 0 to 31536000 s"),
            (("bridge", "--tap", ""), "the device name cannot be empty"),
            (("bridge", "--tap", "a/b"), "no device name"),
            (("bridge", "--tap", "t" * 16), "at most 15 bytes"),
            (("bridge", "--tap", "k%s"), "may hold %d once"),
            (("bridge", "--duration", "-1"), "--duration: -1 s out of range: 0 to 31536000 s"),
            # Inputs that mean nothing: a zero with a sign where none is below zero, a name of blanks.
            (("board", "button", "Ok", "click", "--hold", "-0"), "--hold: bad time '-0': 0 to 60000 ms"),
            (("status", "--wait", "-0.0"), "--wait: bad time '-0.0': 0 to 31536000 s"),
            (("ble", "name", " "), "the name cannot be blank (' ')"),
            (("ble", "name", "\t "), "the name cannot be blank"),
        ]
        for argv, text in cases:
            with self.subTest(argv=argv):
                rc, out, err = run_verb(*argv, "--run-dir", "/nonexistent/kelu-run")
                self.assertEqual(rc, cli.EXIT_USAGE, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(text, err)


class ReportTest(DaemonTestBase):
    def setUp(self):
        super().setUp()
        self.fw.send(b"".join(block(9, sl_info_pair(k, v, n == len(REPORT) - 1)) for n, (k, v) in enumerate(REPORT)))
        self.assertTrue(self.link.wait_until(lambda: self.link.frames_received >= 4 + len(REPORT), 5.0))

    def test_json_form_has_booleans_and_the_table_the_device_s_text(self):
        rc, out, err = run_verb("info", "--json", "--run-dir", str(self.run_dir))
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out), {"version": "1.0", "ble_enabled": True, "wifi_enabled": False,
                                           "name": "falsely"})
        rc, out, err = run_verb("info", "--run-dir", str(self.run_dir))
        self.assertRegex(out, r"wifi_enabled\s+false")

    def test_a_reader_that_goes_away_ends_the_verb_quietly(self):
        for argv in (("info", "--json"), ("status",)):
            with self.subTest(argv=argv):
                read_end, write_end = os.pipe()
                os.close(read_end)  # as `| head -0` does before the verb writes
                env = dict(os.environ, PYTHONPATH=str(KELU_HOST.parent))
                env.pop("PYTHONUNBUFFERED", None)  # a user's shell: output into a pipe is buffered
                proc = subprocess.run([sys.executable, str(KELU_HOST), *argv, "--run-dir", str(self.run_dir)],
                                      stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60, env=env)
                os.close(write_end)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stderr, "")


if __name__ == "__main__":
    unittest.main()
