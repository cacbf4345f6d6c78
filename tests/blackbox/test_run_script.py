"""The README's first command as a newcomer meets it: `scripts/run` in a real terminal (a detached tmux
session on its own server) reaches the device's prompt, runs a command, and Ctrl+D leaves the shell with the
terminal back in the mode it had. Runs on the tree the test run has built, so the build step has nothing to
do."""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

from tests.blackbox.support.host_daemon import KELU_HOST, SOURCE_DIR, host_env
from tests.blackbox.support.netns import run_group
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

# Every wait is for an event (a screen, an answer, an exit); this bound is only where it gives up, far above
# any normal time: set-up checks, configure and an up-to-date build on a slow, loaded machine.
BOUND = 150.0


@requires(program_missing("tmux"))
@requires(image_missing(PRODUCT_IMAGE))
class RunScriptTest(unittest.TestCase):

    def setUp(self):
        self.server = "kelu-run-check-%s" % uuid.uuid4().hex[:8]
        self.runs = tempfile.TemporaryDirectory(prefix="kelu-run-")
        self.addCleanup(self.runs.cleanup)
        self.tmux("new-session", "-d", "-s", "run", "-x", "132", "-y", "50", "-c", str(SOURCE_DIR),
                  "env PS1='$ ' bash --norc --noprofile")
        self.addCleanup(self.tmux, "kill-server", check=False)

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.server, *args], capture_output=True, text=True, check=check,
                              timeout=30).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "run", *keys)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "run")

    def wait_screen(self, condition, what, bound=BOUND):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            text = self.screen()
            if condition(text):
                return text
            time.sleep(0.25)
        raise AssertionError("no %s within %g s:\n%s" % (what, bound, self.screen()))

    def test_run_reaches_the_prompt_runs_a_command_and_gives_the_terminal_back(self):
        self.keys("stty -g > %s/before; KELU_RUN_BASE=%s scripts/run; echo RUN-STATUS=$?; "
                  "stty -g > %s/after" % (self.runs.name, self.runs.name, self.runs.name), "Enter")
        # The pane drops trailing blanks: the prompt shows as "917>:".
        self.wait_screen(lambda s: s.rstrip().endswith("917>:"), "shell prompt")
        screen = self.screen()
        self.assertIn("Welcome to KELU Pane 917 Command Line Interface!", screen)
        self.assertIn("Firmware version: ", screen)
        self.keys("echo hi", "Enter")
        screen = self.wait_screen(lambda s: "917>: echo hi\nhi\n" in s and s.rstrip().endswith("917>:"),
                                  "echo's output")
        self.keys("C-d")
        screen = self.wait_screen(lambda s: re.search(r"^RUN-STATUS=\d+$", s, re.M), "end of scripts/run")
        self.assertIn("917>: ^D", screen)
        self.assertRegex(screen, r"(?m)^RUN-STATUS=0$")
        self.wait_screen(lambda s: s.rstrip().endswith("$"), "the pane's shell")
        with open("%s/before" % self.runs.name) as f:
            before = f.read()
        with open("%s/after" % self.runs.name) as f:
            after = f.read()
        self.assertTrue(before.strip())
        self.assertEqual(after, before)  # cooked mode, as it was

class PtyRun:
    """scripts/run on a pseudo-terminal of its own (no terminal multiplexer needed), in a folder of the
    caller's; what it writes collected as text."""

    def __init__(self, runs, *args, cwd=SOURCE_DIR):
        master, slave = os.openpty()
        env = dict(host_env(), KELU_RUN_BASE=runs, TERM="xterm")
        self.proc = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run"), *args], cwd=cwd, env=env, stdin=slave,
                                     stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.master = master
        self.text = ""
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self.text += data.decode("utf-8", "replace")

    def wait(self, condition, what, bound=BOUND):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            with self._lock:
                text = self.text
            if condition(text):
                return text
            time.sleep(0.1)
        raise AssertionError("no %s within %g s:\n%s" % (what, bound, self.text))

    def type(self, keys):
        os.write(self.master, keys)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


class RunScriptRefusalTest(unittest.TestCase):
    """A base the host tool refuses is refused before scripts/run sets up or builds anything, in kelu-host run's
    line, and nothing is written into it. Needs no image: nothing is built."""

    def test_a_base_others_can_write_is_refused_before_the_set_up_and_left_as_it_was(self):
        with tempfile.TemporaryDirectory(prefix="kelu-run-") as tmp:
            base = os.path.join(os.path.realpath(tmp), "open")
            os.mkdir(base)
            os.chmod(base, 0o777)
            proc = run_group([str(SOURCE_DIR / "scripts" / "run")], BOUND, env=dict(host_env(), KELU_RUN_BASE=base),
                             stdin=subprocess.DEVNULL)
            # No step started: no set-up, no configuring, no build.
            self.assertEqual((proc.returncode, proc.stdout), (2, ""), proc.stderr)
            self.assertEqual(proc.stderr.splitlines(), [
                "run: refused the run folders' base %s: %s is writable by anyone (mode 0777); every folder up to / "
                "must pass; fix: `chmod o-w %s`, or use a base outside it: `export KELU_RUN_BASE=$(mktemp -d)`; "
                "nothing started" % (base, base, base)])
            self.assertEqual(os.listdir(base), [])


@requires(image_missing(PRODUCT_IMAGE))
class RunScriptOutcomesTest(unittest.TestCase):
    """What scripts/run passes on and what it says at the end."""

    def setUp(self):
        self.runs = tempfile.TemporaryDirectory(prefix="kelu-run-")
        self.addCleanup(self.runs.cleanup)

    def start(self, *args, cwd=SOURCE_DIR):
        run = PtyRun(self.runs.name, *args, cwd=cwd)
        self.addCleanup(run.close)
        run.wait(lambda s: s.rstrip().endswith("917>:"), "shell prompt")
        return run

    def test_a_scenario_given_relative_to_the_callers_folder_reaches_the_air(self):
        # From another folder than the tree, as a user may call it.
        run = self.start("--scenario", "scenarios/home.json", cwd=SOURCE_DIR / "sim")
        # A second terminal's verb sees the scenario's networks, once the device has started its network
        # processor (after the link is up): scans until one shows them.
        env = dict(host_env(), KELU_RUN_BASE=self.runs.name)
        deadline = time.monotonic() + BOUND
        while True:
            scan = subprocess.run([sys.executable, str(KELU_HOST), "wifi", "scan"], capture_output=True,
                                  text=True, timeout=BOUND, env=env)
            if "KeluHome" in scan.stdout or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertIn("KeluHome", scan.stdout, scan.stderr)
        run.type(b"\x04")
        self.assertEqual(run.proc.wait(BOUND), 0, run.text)

    def test_a_crash_is_reported_as_a_crash_with_the_report_s_place(self):
        run = self.start()
        run.type(b"crash\r")
        self.assertEqual(run.proc.wait(BOUND), 1, run.text)
        last = run.wait(lambda s: s.rstrip().endswith("log.txt"), "the last word").rstrip().splitlines()[-1]
        self.assertRegex(last, r"^run: the device crashed \(kelu-sim exit status 3\); its crash report is at the "
                         r"end of %s/runs/[^ ]+/log\.txt$" % re.escape(self.runs.name))
    def test_an_argument_kelu_host_run_refuses_ends_the_script_at_once_with_its_line(self):
        flash = os.path.join(self.runs.name, "held.bin")
        holder = self.start("--flash", flash)
        cases = [
            (("--no-such-option",), 2, "kelu-host: unrecognized arguments: --no-such-option"),
            (("--help",), 0, "usage: kelu-host run"),
            (("--flash", flash), 2, "kelu-host run: flash file %s is in use by another run" % flash),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                run = PtyRun(self.runs.name, *args)
                self.addCleanup(run.close)
                # Its status is kelu-host run's, not the 1 of a wait for a device that was never booted.
                self.assertEqual(run.proc.wait(BOUND), status, run.text)
                text = run.wait(lambda s: line in s, "kelu-host run's line")
                self.assertNotIn("917>:", text)
        holder.type(b"\x04")
        self.assertEqual(holder.proc.wait(BOUND), 0, holder.text)

    def test_a_restart_from_another_terminal_ends_the_shell_saying_so_and_where_the_device_runs(self):
        run = self.start()
        runs = os.path.join(self.runs.name, "runs")
        run_dir = next(os.path.join(runs, n) for n in os.listdir(runs) if not n.endswith(".host.txt"))
        env = dict(host_env(), KELU_RUN_BASE=self.runs.name)
        restart = subprocess.Popen([sys.executable, str(KELU_HOST), "run", "--restart", "--run-dir", run_dir,
                                    "--quiet-frames"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

        def end_restart():
            subprocess.run([sys.executable, str(KELU_HOST), "stop", "--run-dir", run_dir], env=env,
                           capture_output=True, timeout=BOUND)
            try:
                restart.wait(BOUND)
            except subprocess.TimeoutExpired:
                restart.kill()
                restart.wait()

        self.addCleanup(end_restart)
        self.assertNotEqual(run.proc.wait(BOUND), 0, run.text)
        text = run.wait(lambda s: "restarted the device" in s, "the last word")
        last = text.rstrip().splitlines()[-1]
        self.assertRegex(last, r"^run: another run \(kelu-host run --restart, pid %d\) restarted the device; it runs "
                         r"now in %s: " % (restart.pid, re.escape(run_dir)))

    def test_the_run_folder_and_the_daemons_output_beside_it_are_the_owners_only(self):
        # The usual umask, which left them readable to all.
        self.addCleanup(os.umask, os.umask(0o022))
        run = self.start()
        runs = os.path.join(self.runs.name, "runs")
        outputs = [name for name in os.listdir(runs) if name.endswith(".host.txt")]
        self.assertEqual(len(outputs), 1, os.listdir(runs))
        self.assertEqual(os.stat(os.path.join(runs, outputs[0])).st_mode & 0o777, 0o600)
        run_dir = os.path.join(runs, outputs[0][:-len(".host.txt")])
        self.assertEqual(os.stat(run_dir).st_mode & 0o777, 0o700)
        for name in sorted(os.listdir(run_dir)):
            with self.subTest(name):
                self.assertEqual(os.lstat(os.path.join(run_dir, name)).st_mode & 0o777, 0o600)
        run.type(b"\x04")
        self.assertEqual(run.proc.wait(60), 0, run.text)


if __name__ == "__main__":
    unittest.main()
