"""scripts/soak hands its arguments to the soak or to the power-cut campaign, tells of both in its help, and
puts the runs' folders under the run base as every other run does. A stand-in `python3` first on PATH
records what the script started, so nothing is booted."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

TREE = Path(__file__).resolve().parents[3]

RECORDER = textwrap.dedent("""\
    #!{python}
    import json, os, sys
    print("STARTED " + json.dumps({{"argv": sys.argv[1:], "tmpdir": os.environ.get("TMPDIR")}}))
    """)


class SoakScriptTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        fake = bin_dir / "python3"
        fake.write_text(RECORDER.format(python=sys.executable))
        fake.chmod(0o755)
        self.base = self.tmp / "base"
        self.env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), KELU_RUN_BASE=str(self.base))
        self.env.pop("TMPDIR", None)

    def soak(self, *argv):
        done = subprocess.run([str(TREE / "scripts" / "soak"), *argv], env=self.env, capture_output=True,
                              text=True, timeout=30)
        started = [json.loads(line[len("STARTED "):]) for line in done.stdout.splitlines()
                   if line.startswith("STARTED ")]
        return done, started[0] if started else None

    def test_arguments_reach_the_soak_or_the_campaign(self):
        runs = str(self.base / "runs")
        soak = ["-m", "tests.blackbox.support.soak"]
        cuts = ["-m", "tests.blackbox.support.power_cuts"]
        cases = [
            ([], soak, runs),
            (["--seconds", "60", "--seed", "3"], soak + ["--seconds", "60", "--seed", "3"], runs),
            (["--power-cuts", "20", "--seed", "3"], cuts + ["--cuts", "20", "--seed", "3"], runs),
            (["--seed", "3", "--power-cuts=5"], cuts + ["--seed", "3", "--cuts", "5"], runs),
            (["--power-cuts"], cuts, runs),
            (["--power-cuts", "--help"], cuts + ["--help"], None),
            (["--help"], soak + ["--help"], None),
        ]
        for argv, started, tmpdir in cases:
            with self.subTest(argv=argv):
                done, got = self.soak(*argv)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(got, {"argv": started, "tmpdir": tmpdir})
        self.assertTrue((self.base / "runs").is_dir())

    def test_the_help_names_both_runs(self):
        cases = [(["--help"], ["scripts/soak [--seconds N]", "scripts/soak --power-cuts N", "--power-cuts --help"]),
                 (["-h"], ["scripts/soak --power-cuts N"]),
                 (["--power-cuts", "--help"], ["scripts/soak --power-cuts N", "--cuts"])]
        for argv, lines in cases:
            with self.subTest(argv=argv):
                done, _ = self.soak(*argv)
                for line in lines:
                    self.assertIn(line, done.stdout)


if __name__ == "__main__":
    unittest.main()
