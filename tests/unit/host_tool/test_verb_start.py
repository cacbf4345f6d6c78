"""A one-shot verb imports at its start only what it needs: not the daemon, the link or its framing (which
only `run` and `monitor` drive), and none of the standard library's slow starters that a helper of the tool
once pulled in for a name or a listing (typing, pkgutil with inspect, tempfile, shutil). Each verb runs
in an interpreter of its own, as a person runs it: with --help, and against a run folder no daemon serves."""

import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import kelu_host
from kelu_host import cli

TOOLS = Path(kelu_host.__file__).resolve().parent.parent
OWNERS_OF_THE_LINK = {"run", "monitor"}
HEAVY = ("kelu_host.daemon", "kelu_host.link", "kelu_host.frame", "typing", "pkgutil", "inspect", "tempfile")
# matter looks its controller up on PATH (shutil.which); status is the verb the start-up benchmark times.
# Modules of verbs/ that other verbs build on: the key store's session is backup's.
SHARED = {"arguments", "common", "linesocket", "backup"}
SHUTIL_FREE = {"status", "stop", "info", "events", "wipe", "backup", "restore", "tls"}

# What the interpreter's own start has imported (a site-packages hook may import typing) is not the verb's.
PROBE = """
import sys
before = set(sys.modules)
import json
sys.path.insert(0, sys.argv[1])
from kelu_host.cli import main
try:
    main(sys.argv[2:])
except SystemExit:
    pass
print(json.dumps(sorted(set(sys.modules) - before - {"json"})))
"""


def verbs():
    parser = cli.build_parser()
    sub = next(a for a in parser._actions if a.dest == "verb")
    return sorted(sub.choices)


def imported(argv):
    proc = subprocess.run([sys.executable, "-c", PROBE, str(TOOLS)] + argv, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    return set(json.loads(proc.stdout.splitlines()[-1]))


class VerbStartTest(unittest.TestCase):
    def test_one_shot_verbs_import_only_what_they_need(self):
        with tempfile.TemporaryDirectory() as empty:
            for verb in verbs():
                if verb in OWNERS_OF_THE_LINK:
                    continue
                heavy = HEAVY + (("shutil",) if verb in SHUTIL_FREE else ())
                runs = [[verb, "--help"]] + ([[verb, "--run-dir", empty]] if verb in ("status", "stop") else [])
                for argv in runs:
                    with self.subTest(argv=argv):
                        modules = imported(argv)
                        self.assertIn("kelu_host.verbs." + verb.replace("-", "_"), modules)
                        self.assertEqual([m for m in heavy if m in modules], [])
                        others = {m for m in modules if m.startswith("kelu_host.verbs.")} - {
                            "kelu_host.verbs." + name for name in SHARED | {verb.replace("-", "_")}}
                        self.assertEqual(others, set(), "other verbs' modules")


if __name__ == "__main__":
    unittest.main()
