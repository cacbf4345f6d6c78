"""The README's first command as a newcomer meets it: `scripts/run` in a real terminal (a detached tmux
session on its own server) reaches the device's prompt, runs a command, and Ctrl+D leaves the shell with the
terminal back in the mode it had. Runs on the tree the test run has built, so the build step has nothing to
do."""

import re
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

from tests.blackbox.host_daemon import SOURCE_DIR
from tests.blackbox.simulator import PRODUCT_IMAGE, kelu_sim_path

BOUND = 150.0  # set-up checks, configure and an up-to-date build on a slow, loaded machine


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (scripts/setup installs it)")
@unittest.skipUnless(kelu_sim_path(PRODUCT_IMAGE).exists(), "kelu-sim is not built")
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
        screen = self.wait_screen(lambda s: re.search(r"^RUN-STATUS=\d+$", s, re.M), "end of scripts/run", 60)
        self.assertIn("917>: ^D", screen)
        self.assertRegex(screen, r"(?m)^RUN-STATUS=0$")
        self.wait_screen(lambda s: s.rstrip().endswith("$"), "the pane's shell", 30)
        with open("%s/before" % self.runs.name) as f:
            before = f.read()
        with open("%s/after" % self.runs.name) as f:
            after = f.read()
        self.assertTrue(before.strip())
        self.assertEqual(after, before)  # cooked mode, as it was


if __name__ == "__main__":
    unittest.main()
