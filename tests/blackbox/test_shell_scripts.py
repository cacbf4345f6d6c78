"""`kelu-host shell` as scripts and terminals use it, on the product image through the host daemon: the
nested tools' prompts end their commands, the output for a pipe is plain lines and for a terminal CR LF
lines, the Home and End keys of other terminals reach the line editor, and a second shell is refused with
the reason that the device has one."""

import os
import pty
import re
import select
import subprocess
import sys
import time
import tty
import unittest

from tests.blackbox.support.host_daemon import KELU_HOST, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_status_lights_verbs import ProductDaemon
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
CLI = "4"  # the daemon's owners table names channels by number
NOT_FOUND = b"could not find command `nosuch`, try `help`"
PEM_END = b"-----END CERTIFICATE REQUEST-----"


def bare_line_feeds(data):
    return re.findall(rb"(?<!\r)\n", data)


@requires(image_missing(PRODUCT_IMAGE))
class ShellScriptTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = ProductDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def setUp(self):
        # The previous test's shell has ended, but the daemon may not have seen its client go yet.
        deadline = time.monotonic() + WAIT
        while True:
            with self.daemon.client() as client:
                if CLI not in client.state()["owners"]:
                    break
            self.assertLess(time.monotonic(), deadline, "Cli is still owned")
            time.sleep(0.05)

    def shell(self, *args, stdin=None, stdout=subprocess.PIPE):
        proc = subprocess.run([sys.executable, str(KELU_HOST), "shell", *args], cwd=self.daemon.folder,
                              input=stdin, stdout=stdout, stderr=subprocess.PIPE, env=host_env(),
                              timeout=WAIT * 4)
        return proc.returncode, proc.stdout, proc.stderr.decode()

    def test_nested_shells_end_their_commands_at_their_own_prompts(self):
        # Keys, what the output holds, and how it ends: the command after `exit` runs in the device's shell.
        cases = [
            (b"crypto_test\nsha\nexit\necho back\n", b"SHA256 mode success\n", b"SUCCESS\nback\n"),
            (b"nvm_test\nread 1\nexit\necho back\n", b"Welcome to nvm test shell!", b"Failed to find key 0x1\nback\n"),
            # Its prompt is not its name, and its start prints notifications below the prompt.
            (b"ble_test\nexit\necho back\n", b"[ble_per] Wi-Fi initialization is successful\n", b"\nback\n"),
        ]
        for keys, inside, end in cases:
            with self.subTest(keys=keys):
                status, out, err = self.shell(stdin=keys)
                self.assertEqual((status, err), (0, ""), out)
                self.assertIn(inside, out)
                self.assertTrue(out.endswith(end), out)
                self.setUp()

    def test_output_for_a_pipe_is_plain_lines(self):
        unknown = "kelu-host shell: the device has no command `nosuch`\n"
        cases = [
            (("-c", "nosuch"), None, 1, NOT_FOUND + b"\n", unknown),
            (("-c", "echo"), None, 0, b"\n", ""),
            (("-c", "echo two  words"), None, 0, b"two  words\n", ""),
            ((), b"echo one\nnosuch\necho two\n", 1, b"one\n" + NOT_FOUND + b"\ntwo\n", unknown),
            # A tool's usage text is output like any other: the device gives no mark of failure for it.
            (("-c", "crypto"), None, 0, None, ""),
        ]
        for args, stdin, status, expected, err in cases:
            with self.subTest(args=args, stdin=stdin):
                got = self.shell(*args, stdin=stdin)
                self.assertEqual(got if expected is not None else (got[0], None, got[2]), (status, expected, err))
                self.setUp()
        # The certificate request's PEM lines come with a bare LF, the rest with CR LF and colour.
        status, out, err = self.shell(stdin=b"crypto_test\ncsr\nexit\n")
        self.assertEqual((status, err), (0, ""))
        self.assertIn(b"\n-----BEGIN CERTIFICATE REQUEST-----\n", out)
        self.assertIn(b"\n" + PEM_END + b"\n", out)
        self.assertNotIn(b"\r", out)
        self.assertNotIn(b"\x1b", out)
        self.assertTrue(out.endswith(b"SUCCESS\n"), out)

    def test_output_for_a_terminal_ends_every_line_in_cr_lf(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        tty.setraw(slave)  # what the verb writes arrives as it is: no LF to CR LF of the terminal's own
        proc = subprocess.Popen([sys.executable, str(KELU_HOST), "shell"], cwd=self.daemon.folder,
                                stdin=subprocess.PIPE, stdout=slave, stderr=subprocess.PIPE, env=host_env())
        os.close(slave)
        proc.stdin.write(b"crypto_test\ncsr\nexit\nnosuch\n")
        proc.stdin.close()
        out = read_until_closed(master, proc)
        self.assertEqual((proc.returncode, proc.stderr.read()),
                         (1, b"kelu-host shell: the device has no command `nosuch`\n"))
        proc.stderr.close()
        self.assertIn(PEM_END + b"\r\n", out)
        self.assertEqual(bare_line_feeds(out), [])
        # Colour stays, and the last line, whose line end was the prompt's, gets one.
        self.assertTrue(out.endswith(b"\x1b[31m" + NOT_FOUND + b"\x1b[0m\r\n"), out[-200:])

    def test_a_terminal_s_home_and_end_keys_and_line_ends(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = subprocess.Popen([sys.executable, str(KELU_HOST), "shell"], cwd=self.daemon.folder, stdin=slave,
                                stdout=slave, stderr=slave, env=host_env())
        self.addCleanup(proc.kill)
        os.close(slave)
        screen = Screen(master)
        screen.wait_for(b"917>: ")
        # tmux and the VT220 kind, rxvt, the application-cursor mode: Home inserts the "e" at the start, End
        # goes back to the end for the rest.
        for home, end in ((b"\x1b[1~", b"\x1b[4~"), (b"\x1b[7~", b"\x1b[8~"), (b"\x1bOH", b"\x1bOF")):
            with self.subTest(home=home):
                mark = len(screen.data)
                os.write(master, b"cho hi" + home + b"e" + end + b" there\r")
                screen.wait_for(b"\r\nhi there\r\n", mark)
        # The certificate request's PEM lines come with a bare LF: the terminal in raw mode gets CR LF.
        mark = len(screen.data)
        os.write(master, b"crypto_test\r")
        screen.wait_for(b"crypto_test>: ", mark)
        os.write(master, b"csr\r")
        screen.wait_for(PEM_END, mark)
        os.write(master, b"exit\r")
        screen.wait_for(b"917>: ", mark)
        os.write(master, b"\x04")
        self.assertEqual(proc.wait(WAIT), 0, screen.data)
        screen.read_to_end()
        self.assertIn(PEM_END + b"\r\n", screen.data)
        self.assertEqual(bare_line_feeds(screen.data), [])

    def test_a_second_shell_is_refused_as_the_device_has_one(self):
        with self.daemon.client() as holder:
            holder.own("Cli")
            status, out, err = self.shell("-c", "echo hi")
        self.assertEqual((status, out), (1, b""))
        self.assertRegex(err, r"^kelu-host shell: the device has one shell, and client \d+ \(pid %d\b[^)]*\) has "
                         r"it open: end that session \(exit or Ctrl\+D\) or use a verb that does not need the "
                         r"shell\n$" % os.getpid())


def read_until_closed(fd, proc):
    """Everything written to the terminal until the process ended and the terminal has nothing more."""
    data = bytearray()
    deadline = time.monotonic() + WAIT * 4
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            data += chunk
        elif proc.poll() is not None:
            break
    proc.wait(WAIT)
    return bytes(data)


class Screen:
    """What a terminal shows, read from its master side."""

    def __init__(self, fd):
        self.fd = fd
        self.data = bytearray()

    def _read(self, timeout):
        """True when something came, None on time-out, False once the terminal is closed."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return None
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # EIO: every writer has closed the terminal
            return False
        self.data += chunk
        return bool(chunk)

    def wait_for(self, needle, start=0):
        deadline = time.monotonic() + WAIT
        while self.data.find(needle, start) < 0:
            if time.monotonic() > deadline or self._read(0.2) is False:
                raise AssertionError("%r not on the screen: %r" % (needle, bytes(self.data[start:])))

    def read_to_end(self):
        """What is still to read once the process has ended."""
        while self._read(0.5):
            pass

if __name__ == "__main__":
    unittest.main()
