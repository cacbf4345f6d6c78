"""What `kelu-host run` prints in a terminal it shares with the user: everything in the foreground, only what
the user must act on in the background or with --quiet-frames, everything again with --verbose; and its whole
output in the run folder's host.txt whatever the terminal got. The run is started on a terminal of its own
(a pseudo-terminal that is its controlling terminal) in the foreground or the background process group, as a
shell's job control puts it, against the scripted kelu-sim of test_cli."""

import os
import pty
import subprocess
import sys
import textwrap
import threading
import time
import unittest
from pathlib import Path

from kelu_host import client as kc

from . import test_cli
from .test_cli import HASH

TREE = Path(__file__).resolve().parents[3]

# A session leader that takes the terminal as its controlling one and runs the command in a process group of
# its own, in the terminal's foreground or not, as a shell runs `cmd` and `cmd &`.
JOB = textwrap.dedent("""\
    import os, signal, sys
    terminal, place, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.setsid()
    fd = os.open(terminal, os.O_RDWR)  # the first terminal a session leader opens becomes its own
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        if place == "foreground":
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(fd, os.getpgrp())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execv(sys.executable, [sys.executable] + command)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
    """)

EVERY_LINE = ("host socket ", "kelu-sim: waiting for the host on the link socket", "link: synced (hash %s)" % HASH,
              "firmware ready: Cli (4)", "summary: link synced", "kelu-sim exit status 0")
NOTICE_ONLY = ("kelu-sim exit status 0",)


class RunTerminalTest(unittest.TestCase):
    # The stand-in's folder, build and environment as the run tests set them up.
    setUp_run = test_cli.RunTest.setUp
    _restore_env = test_cli.RunTest._restore_env

    def setUp(self):
        self.setUp_run()
        self.job = self.tmp / "job.py"
        self.job.write_text(JOB)
        self.job_env = dict(os.environ, PYTHONPATH=str(TREE / "tools"))
        # kelu-sim's standard error: the line that says it waits, and a failure when asked for one.
        inner = self.tmp / "kelu-sim-inner"
        self.sim.rename(inner)
        self.sim.write_text("#!/bin/sh\necho 'kelu-sim: waiting for the host on the link socket' >&2\n"
                            "[ -n \"$FAKE_SIM_ERROR\" ] && echo \"kelu-sim: $FAKE_SIM_ERROR\" >&2\n"
                            "exec %s \"$@\"\n" % inner)
        self.sim.chmod(0o755)

    def run_on_terminal(self, name, place, *extra, env=None):
        """(exit status, what the terminal showed, the run folder's host.txt)."""
        master, slave = pty.openpty()
        terminal = os.ttyname(slave)
        run_dir = self.tmp / name
        command = [str(TREE / "tools" / "kelu-host"), "run", "--sim", str(self.sim), "--build-dir",
                   str(self.build), "--run-dir", str(run_dir), "--heartbeat", "0", "--duration", "60", *extra]
        proc = subprocess.Popen([sys.executable, str(self.job), terminal, place, *command], env=env or self.job_env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shown = bytearray()

        def read():
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    return
                if not data:
                    return
                shown.extend(data)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.stop_when_done(run_dir, proc)
        status = proc.wait(timeout=60)
        # Held open until the run has ended: a terminal with no end open reads as closed.
        os.close(slave)
        reader.join(10)
        os.close(master)
        return status, shown.decode(errors="replace").replace("\r\n", "\n"), (run_dir / "host.txt").read_text()

    @staticmethod
    def stop_when_done(run_dir, proc, give_up=60):
        """Stops the run over its socket once the firmware is ready or the link has stopped, however long a
        loaded machine took to get there: a fixed --duration would end a slow handshake as a failed run."""
        host_txt = run_dir / "host.txt"
        deadline = time.monotonic() + give_up
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                output = host_txt.read_text()
            except FileNotFoundError:
                output = ""
            if "firmware ready: Cli (4)" in output or "the link has stopped" in output:
                with kc.connect(run_dir) as client:
                    client.stop()
                return
            time.sleep(0.05)

    def test_a_shared_terminal_gets_only_what_the_user_must_act_on(self):
        cases = [
            ("foreground", (), EVERY_LINE),
            ("background", (), NOTICE_ONLY),
            ("foreground", ("--quiet-frames",), NOTICE_ONLY),
            ("background", ("--quiet-frames",), NOTICE_ONLY),
            ("background", ("--quiet-frames", "--verbose"), EVERY_LINE),
        ]
        for number, (place, extra, shown_lines) in enumerate(cases):
            with self.subTest(place=place, extra=extra):
                status, shown, output = self.run_on_terminal("run%d" % number, place, *extra)
                self.assertEqual(status, 0, shown)
                for text in EVERY_LINE:
                    self.assertIn(text, output)
                for text in EVERY_LINE:
                    if text in shown_lines:
                        self.assertIn(text, shown)
                    else:
                        self.assertNotIn(text, shown)
                if shown_lines is NOTICE_ONLY:
                    self.assertIn("the daemon's output goes to %s" % (self.tmp / ("run%d" % number) / "host.txt"),
                                  shown)
                self.assertEqual(os.stat(self.tmp / ("run%d" % number) / "host.txt").st_mode & 0o777, 0o600)

    def test_a_crash_and_kelu_sim_s_own_failures_reach_a_quiet_terminal(self):
        env = dict(self.job_env, FAKE_FW_MODE="crash", FAKE_SIM_ERROR="vcpu: exception 3 taken without a handler")
        status, shown, output = self.run_on_terminal("crash", "background", "--quiet-frames", env=env)
        self.assertEqual(status, 1, shown)
        for text in ("link: stopped", "kelu-sim exited with status 3 (crash, see the log)",
                     "kelu-sim: vcpu: exception 3 taken without a handler"):
            self.assertIn(text, shown)
            self.assertIn(text, output)
        self.assertNotIn("host socket ", shown)


if __name__ == "__main__":
    unittest.main()
