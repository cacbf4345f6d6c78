"""Where verbs look for a run when they are not told: `current` under $KELU_RUN_BASE, else this folder's
.kelu-sim, else the tree's (so a verb finds scripts/run's device from any folder), and `monitor` without
arguments finds a waiting kelu-sim's link socket in those folders or names every place it looked."""

import contextlib
import io
import os
import socket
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

    def test_a_verb_without_a_daemon_names_where_it_looked_and_how_to_reach_the_tree(self):
        inside = self.tree / "sim"
        inside.mkdir()
        self.make_current(self.tree)
        tree_current = self.tree / ".kelu-sim" / "current"
        outside = "%s is outside the tree %s, whose runs a verb reaches from here only when told: --run-dir %s, " \
                  "or KELU_RUN_BASE=%s" % (self.here, self.tree, tree_current, self.tree / ".kelu-sim")
        cases = [
            # (where the verb runs, its arguments, what the reason holds, what it must not)
            (self.here, (), ["serves %s: start one" % (self.here / ".kelu-sim" / "current"),
                             "looked in %s;" % (self.here / ".kelu-sim" / "current"), outside], []),
            (inside, (), ["serves %s: start one" % tree_current,
                          "looked in %s, %s" % (inside / ".kelu-sim" / "current", tree_current)], ["outside"]),
            (self.here, ("--run-dir", "elsewhere"), ["serves %s: start one" % (self.here / "elsewhere")],
             ["looked in", "outside"]),
        ]
        for cwd, argv, holds, lacks in cases:
            with self.subTest(cwd=cwd, argv=argv):
                os.chdir(cwd)
                rc, out = self.kelu_host("status", *argv)
                self.assertEqual(rc, cli.EXIT_NO_DAEMON, out)
                self.assertEqual(len(out.splitlines()), 1, out)
                for text in holds:
                    self.assertIn(text, out)
                for text in lacks:
                    self.assertNotIn(text, out)

    def test_monitor_names_every_place_it_looked(self):
        rc, out = self.kelu_host("monitor", "--hash", HASH)
        self.assertEqual(rc, cli.EXIT_USAGE, out)
        self.assertIn("no kelu-sim takes a host at %s, %s, %s" % (
            self.here / ".kelu-sim" / "current" / "link.sock", self.here / ".kelu-sim" / "link.sock",
            self.tree / ".kelu-sim" / "link.sock"), out)
        self.assertEqual(len(out.splitlines()), 1, out)

    def start_waiting_sim(self, run):
        """A stand-in kelu-sim --wait-for-host in run, once its link socket is there."""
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

    def leave_socket_file(self, path, listening=False):
        """A socket file at path: one an ended run left (nobody listens), or, listening, a live daemon's."""
        path.parent.mkdir(parents=True, exist_ok=True)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(str(path))
        if listening:
            s.listen(4)
            self.addCleanup(s.close)
        else:
            s.close()

    def test_monitor_finds_the_link_of_a_waiting_simulator_in_the_tree(self):
        run = self.make_current(self.tree).resolve()
        os.chdir(self.tree)
        self.start_waiting_sim(run)
        rc, out = self.kelu_host("monitor", "--hash", HASH, "--heartbeat", "0", "--duration", "1")
        self.assertEqual(rc, cli.EXIT_OK, out)
        self.assertIn("link: connected to %s" % (self.tree / ".kelu-sim" / "current" / "link.sock"), out)
        self.assertIn("link: synced (hash %s)" % HASH, out)

    def test_monitor_passes_over_ended_runs_and_served_ones(self):
        current = self.make_current(self.here)
        cases = [
            # (what current's run left, what ./.kelu-sim holds)
            ("an ended run's socket file", False),
            ("a run a daemon serves", True),
        ]
        for name, served in cases:
            with self.subTest(name):
                for folder in (current.resolve(), self.here / ".kelu-sim"):
                    for stale in ("link.sock", "host.sock"):
                        with contextlib.suppress(FileNotFoundError):
                            (folder / stale).unlink()
                self.leave_socket_file(current / "link.sock")
                if served:
                    self.leave_socket_file(current / "host.sock", listening=True)
                self.start_waiting_sim(self.here / ".kelu-sim")
                rc, out = self.kelu_host("monitor", "--hash", HASH, "--heartbeat", "0", "--duration", "1")
                self.assertEqual(rc, cli.EXIT_OK, out)
                self.assertIn("link: connected to %s" % (self.here / ".kelu-sim" / "link.sock"), out)
                self.assertIn("link: synced (hash %s)" % HASH, out)
        # With nothing that takes a host, the reason names the run that is served, and where to watch it.
        (self.here / ".kelu-sim" / "link.sock").unlink()
        rc, out = self.kelu_host("monitor", "--hash", HASH)
        self.assertEqual(rc, cli.EXIT_USAGE, out)
        self.assertIn("a kelu-host daemon already serves %s" % (current / "host.sock"), out)
        self.assertIn("watch that run with `kelu-host status`", out)


if __name__ == "__main__":
    unittest.main()
