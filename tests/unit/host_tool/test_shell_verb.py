"""`kelu-host shell -c` and commands on standard input against a scripted device shell: the exit status tells
a script whether the device knew the command, and the output is what the device printed for it."""

import os
import queue
import subprocess
import sys
import threading
import unittest
from pathlib import Path

from .fake_firmware import block
from .test_daemon import WAIT, DaemonTestBase

TREE = Path(__file__).resolve().parents[3]
CLI = 4
PROMPT = b"\r\n917>: "
NOT_FOUND = b"\x1b[31mcould not find command `%s`, try `help`\x1b[0m"
# What the scripted shell prints for each command line, as the device's shell does.
ANSWERS = {
    b"free": b"Free heap: 131072 bytes",
    b"crypto": b"usage: crypto <list|read|write|gen|del> ...",  # a tool's usage text: no mark of failure
    b"say could not find command `x`, try `help`": b"said",
}


class ScriptedShell:
    """The device's side of channel Cli: the prompt on Spawn, the echo and answer of each line, the
    Disconnect answered."""

    def __init__(self, fw):
        self.fw = fw
        self.typed = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def out(self, data):
        for at in range(0, len(data), 63):
            piece = data[at:at + 63]
            self.fw.send(block(CLI, bytes([0x80 | len(piece)]) + piece))

    def _serve(self):
        while True:
            try:
                channel, payload = self.fw.read_frame(timeout=30)
            except (TimeoutError, EOFError, OSError):
                return
            if channel != CLI or not payload:
                continue
            if payload == b"\x00":
                self.out(b"\x1b[0mWelcome" + PROMPT)
            elif payload == b"\x40":
                self.fw.send(block(CLI, b"\x40"))
            elif payload[0] & 0xC0 == 0x80:
                self.typed += payload[1:]
                while b"\r" in self.typed:
                    line, _, self.typed = self.typed.partition(b"\r")
                    answer = ANSWERS.get(line, NOT_FOUND % line.split(b" ")[0])
                    self.out(line + b"\r\n" + answer + PROMPT)


class ShellCommandStatusTest(DaemonTestBase):
    def setUp(self):
        super().setUp()
        self.shell = ScriptedShell(self.fw)

    def kelu_host_shell(self, *argv, stdin=None):
        env = dict(os.environ, PYTHONPATH=str(TREE / "tools"))
        return subprocess.run([sys.executable, str(TREE / "tools" / "kelu-host"), "shell", "--run-dir",
                               str(self.run_dir), "--timeout", "10", *argv], input=stdin, capture_output=True,
                              env=env, timeout=60)

    def test_a_command_the_device_does_not_know_exits_1(self):
        cases = [
            (["-c", "free"], None, 0, b"Free heap: 131072 bytes\n", b""),
            (["-c", "frea"], None, 1, b"could not find command `frea`, try `help`\n",
             b"kelu-host shell: the device has no command `frea`\n"),
            (["-c", "crypto"], None, 0, b"usage: crypto <list|read|write|gen|del> ...\n", b""),
            # Only the device's answer counts, not a line that quotes its words.
            (["-c", "say could not find command `x`, try `help`"], None, 0, b"said\n", b""),
            ([], b"free\nfrea\nfree\n", 1,
             b"Free heap: 131072 bytes\ncould not find command `frea`, try `help`\nFree heap: 131072 bytes\n",
             b"kelu-host shell: the device has no command `frea`\n"),
            (["--raw", "-c", "frea"], None, 1, NOT_FOUND % b"frea",
             b"kelu-host shell: the device has no command `frea`\n"),
        ]
        for argv, stdin, status, out, err in cases:
            with self.subTest(argv=argv, stdin=stdin):
                done = self.kelu_host_shell(*argv, stdin=stdin or b"")
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, out, err))

    def test_commands_on_a_pipe_are_answered_as_each_line_comes(self):
        # (echo free; sleep; echo frea) | kelu-host shell: the first answer is out before the second line.
        env = dict(os.environ, PYTHONPATH=str(TREE / "tools"))
        shell = subprocess.Popen([sys.executable, str(TREE / "tools" / "kelu-host"), "shell", "--run-dir",
                                  str(self.run_dir), "--timeout", "10"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: shell.poll() is None and shell.kill())
        self.addCleanup(shell.wait)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in shell.stdout], daemon=True).start()
        shell.stdin.write(b"free\n")
        shell.stdin.flush()
        try:
            first = lines.get(timeout=WAIT)
        except queue.Empty:
            first = None
        shell.stdin.write(b"frea\n")
        shell.stdin.close()
        self.assertEqual(first, b"Free heap: 131072 bytes\n", "nothing shown before the next line came")
        self.assertEqual(lines.get(timeout=WAIT), b"could not find command `frea`, try `help`\n")
        self.assertEqual(shell.wait(timeout=WAIT), 1)
        self.assertEqual(shell.stderr.read(), b"kelu-host shell: the device has no command `frea`\n")
        shell.stdout.close()
        shell.stderr.close()


if __name__ == "__main__":
    unittest.main()
