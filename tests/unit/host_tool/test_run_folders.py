"""Where verbs look for a run when they are not told: `current` under $KELU_RUN_BASE, else this folder's
.kelu-sim, else the tree's (so a verb finds scripts/run's device from any folder), and `monitor` without
arguments finds a waiting kelu-sim's link socket in those folders or names every place it looked."""

import contextlib
import io
import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from kelu_host import buildinfo, cli, rundirs
from tests.unit.host_tool.test_run_plan import HASH, fake_sim


class RunFolderTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name).resolve()
        self.here = self.tmp / "here"
        self.tree = self.tmp / "tree"
        self.here.mkdir()
        self.tree.mkdir()
        saved_env, saved_cwd = dict(os.environ), os.getcwd()
        self.addCleanup(lambda: (os.chdir(saved_cwd), os.environ.clear(), os.environ.update(saved_env)))
        os.environ.pop(rundirs.BASE_ENV, None)
        os.environ["FAKE_FW_HASH"] = HASH
        os.chdir(self.here)
        patch = mock.patch.object(buildinfo, "SOURCE_DIR", self.tree)
        patch.start()
        self.addCleanup(patch.stop)

    def make_current(self, base):
        run = base / ".kelu-sim" / "runs" / "r1"
        run.mkdir(parents=True)
        (base / ".kelu-sim" / "current").symlink_to("runs/r1")
        return base / ".kelu-sim" / "current"

    def kelu_host(self, *argv):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            rc = cli.main(list(argv))
        return rc, out.getvalue()

    def test_current_is_found_here_then_in_the_tree(self):
        inside = self.tree / "sim"
        inside.mkdir()
        here = Path(".kelu-sim") / "current"
        cases = [
            # (where the verb runs, folders holding a current, what it talks to)
            ("in the tree, none anywhere: this folder's", inside, (), here),
            ("in the tree, only the tree's", inside, (self.tree,), self.tree / ".kelu-sim" / "current"),
            ("in the tree, this folder's first", inside, (self.tree, inside), here),
            ("outside the tree: never the tree's", self.here, (self.tree,), here),
            ("the tree's root", self.tree, (self.tree,), here),
        ]
        for name, cwd, bases, want in cases:
            with self.subTest(name):
                os.chdir(cwd)
                for base in (self.here, self.tree, inside):
                    subprocess.run(["rm", "-rf", str(base / ".kelu-sim")], check=True)
                for base in bases:
                    self.make_current(base)
                self.assertEqual(rundirs.resolve(), want)
        os.environ[rundirs.BASE_ENV] = str(self.tmp / "base")
        self.assertEqual(rundirs.resolve(), self.tmp / "base" / "current")
        self.assertEqual(rundirs.resolve("given"), Path("given"))

    def test_monitor_names_every_place_it_looked(self):
        rc, out = self.kelu_host("monitor", "--hash", HASH)
        self.assertEqual(rc, cli.EXIT_USAGE, out)
        self.assertIn("no link socket at %s, %s, %s" % (
            Path(".kelu-sim") / "current" / "link.sock", self.here / ".kelu-sim" / "link.sock",
            self.tree / ".kelu-sim" / "link.sock"), out)
        self.assertEqual(len(out.splitlines()), 1, out)

    def test_monitor_finds_the_link_of_a_waiting_simulator_in_the_tree(self):
        run = self.make_current(self.tree).resolve()
        os.chdir(self.tree)
        sim = self.tmp / "kelu-sim"
        sim.write_text(fake_sim())
        sim.chmod(0o755)
        proc = subprocess.Popen([str(sim), "--run-dir", str(run), "--link", str(run / "link.sock"), "--wait-for-host"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # it ends as the host goes
        self.addCleanup(proc.wait)
        self.addCleanup(proc.terminate)
        deadline = time.monotonic() + 30
        while not (run / "link.sock").exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        rc, out = self.kelu_host("monitor", "--hash", HASH, "--heartbeat", "0", "--duration", "1")
        self.assertEqual(rc, cli.EXIT_OK, out)
        self.assertIn("link: connected to %s" % (Path(".kelu-sim") / "current" / "link.sock"), out)
        self.assertIn("link: synced (hash %s)" % HASH, out)


if __name__ == "__main__":
    unittest.main()
