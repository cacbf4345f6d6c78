"""kelu-host shell: the device's shell on channel Cli, in this terminal or for one command.

Channel Cli carries one message a frame: a status byte (bits 7-6 the type, bits 5-0 the payload length),
then the payload. Spawn 0x00 opens a shell, Disconnect 0x40 ends it, Data 0x80|length (at most 63 bytes)
carries keystrokes to the device and terminal output back; the device's Data payloads are one byte stream.

Interactively the terminal is in raw mode, so every key goes to the device as it is typed (Ctrl+C
included: it stops the device's command); Ctrl+] ends the session from the host's side. The terminal's mode
is restored on every way out. With -c, or with commands on a standard input that is not a terminal, each
command's output up to the next prompt is printed (without its echo and the prompt), then the session ends.
"""

import os
import select
import signal
import sys
import threading
import time

from .. import cli
from ..client import ClientError, LinkDown
from .common import add_client_options, client_verb

SPAWN = b"\x00"
DISCONNECT = b"\x40"
DATA = 0x80
TYPE_MASK = 0xC0
LENGTH_MASK = 0x3F
PAYLOAD_MAX = 63
PROMPT = b"\r\n917>: "
ESCAPE_KEY = 0x1D  # Ctrl+]
ESCAPE_NAME = "Ctrl+]"
DISCONNECT_WAIT = 2.0


def data_messages(data):
    """Data messages for the bytes, at most 63 a message: a key's sequence typed at once stays in one
    message unless it crosses a 63-byte boundary."""
    data = bytes(data)
    return [bytes([DATA | len(data[i:i + PAYLOAD_MAX])]) + data[i:i + PAYLOAD_MAX]
            for i in range(0, len(data), PAYLOAD_MAX)]


class Session:
    """One shell session through the daemon: the device's output is collected (and shown when `echo` is
    set) by a reader thread; `ended` is set on the device's Disconnect or when the link stops."""

    def __init__(self, client, out=None):
        self.client = client
        self.out = out
        self.output = bytearray()
        self.changed = threading.Condition()
        self.ended = False
        self.error = None  # a one-line reason once the link stopped
        self._reader = threading.Thread(target=self._read, daemon=True)

    def open(self):
        self.client.own("Cli")
        self.client.subscribe("Cli")
        self._reader.start()
        self.client.send("Cli", SPAWN)

    def _read(self):
        try:
            while True:
                msg = self.client.next_message()
                if msg is None or msg.kept:
                    continue
                data = bytes(msg.data)
                if not data:
                    continue
                if data[0] == DISCONNECT[0] and len(data) == 1:
                    self._end(None)
                    return
                if data[0] & TYPE_MASK == DATA and len(data) == 1 + (data[0] & LENGTH_MASK):
                    self._add(data[1:])
        except LinkDown as e:
            self._end(str(e))
        except ClientError as e:
            self._end(str(e))

    def _add(self, payload):
        if self.out is not None:
            self.out.write(payload)
            self.out.flush()
        with self.changed:
            self.output += payload
            self.changed.notify_all()

    def _end(self, error):
        with self.changed:
            self.ended = True
            self.error = error
            self.changed.notify_all()

    def type(self, data):
        for message in data_messages(data):
            self.client.send("Cli", message)

    def wait_for(self, needle, start, timeout):
        """The offset just past needle in the output after start, None on time-out or session end."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                at = self.output.find(needle, start)
                if at >= 0:
                    return at + len(needle)
                left = deadline - time.monotonic()
                if self.ended or left <= 0:
                    return None
                self.changed.wait(left)

    def wait_ended(self, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not self.ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
        return True

    def disconnect(self):
        """Ends the session from the host's side; true once the device answered."""
        if self.ended:
            return True
        try:
            self.client.send("Cli", DISCONNECT)
        except ClientError:
            return False
        return self.wait_ended(DISCONNECT_WAIT)


def register(sub):
    p = sub.add_parser("shell", help="the device's shell in this terminal, or one command's output",
                       description="Attach this terminal to the device's shell on channel Cli (%s leaves "
                       "it; exit or Ctrl+D ends it on the device). With -c, or with commands on a standard "
                       "input that is not a terminal, print each command's output and end." % ESCAPE_NAME)
    add_client_options(p)
    p.add_argument("-c", dest="command", metavar="CMD", help="run CMD, print its output up to the next "
                   "prompt, end the session")
    p.add_argument("--timeout", type=float, default=30.0, metavar="S",
                   help="longest wait for the shell's prompt (default 30 s)")
    p.set_defaults(func=client_verb(body))


def body(client, args):
    name = "kelu-host shell"
    stdin_is_terminal = args.command is None and os.isatty(sys.stdin.fileno())
    out = sys.stdout.buffer if stdin_is_terminal else None
    session = Session(client, out)
    if stdin_is_terminal:
        # Before the Spawn: the device's first output would otherwise come mid-line around it.
        print("kelu-host shell: %s leaves the shell" % ESCAPE_NAME, file=sys.stderr, flush=True)
    session.open()
    if stdin_is_terminal:
        status = interactive(session, args, name)
    else:
        commands = [args.command] if args.command is not None else sys.stdin.read().splitlines()
        status = run_commands(session, commands, args, name)
    return status


def fail(session, name, reason):
    print("%s: %s" % (name, session.error or reason), file=sys.stderr)
    return cli.EXIT_LINK_ERROR


def run_commands(session, commands, args, name):
    at = session.wait_for(PROMPT, 0, args.timeout)
    if at is None:
        session.disconnect()
        return fail(session, name, "no shell prompt within %g s" % args.timeout)
    for command in commands:
        line = command.encode()
        session.type(line + b"\r")
        end = session.wait_for(PROMPT, at, args.timeout)
        if end is None:
            text = bytes(session.output[at:])
            sys.stdout.buffer.write(strip_echo(text, line))
            sys.stdout.buffer.flush()
            if session.ended and session.error is None:
                return cli.EXIT_OK  # the command ended the session (exit)
            session.disconnect()
            return fail(session, name, "no prompt within %g s after %r" % (args.timeout, command))
        sys.stdout.buffer.write(strip_echo(bytes(session.output[at:end - len(PROMPT)]), line))
        sys.stdout.buffer.flush()
        at = end
    if not session.disconnect():
        return fail(session, name, "the device did not answer the Disconnect within %g s" % DISCONNECT_WAIT)
    return cli.EXIT_OK


def strip_echo(text, line):
    """The command's output without the shell's echo of the line and its line end."""
    if text.startswith(line + b"\r\n"):
        return text[len(line) + 2:]
    if text.startswith(line):
        return text[len(line):]
    return text


class _Terminated(Exception):
    pass


def _on_signal(signum, frame):
    raise _Terminated()


def interactive(session, args, name):
    import termios
    import tty

    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    handlers = {s: signal.signal(s, _on_signal) for s in (signal.SIGTERM, signal.SIGHUP)}
    status = cli.EXIT_OK
    try:
        tty.setraw(fd)
        if session.wait_for(PROMPT, 0, args.timeout) is None and not session.ended:
            status = None
            reason = "no shell prompt within %g s" % args.timeout
        while status is not None and not session.ended:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if not ready:
                continue
            data = os.read(fd, 1024)
            if not data:
                session.disconnect()
                break
            if ESCAPE_KEY in data:
                head = data[:data.index(ESCAPE_KEY)]
                if head:
                    session.type(head)
                session.disconnect()
                break
            session.type(data)
    except _Terminated:
        session.disconnect()
    except ClientError as e:
        session.error = session.error or str(e)
    finally:
        termios.tcsetattr(fd, termios.TCSAFLUSH, saved)
        for s, handler in handlers.items():
            signal.signal(s, handler)
    sys.stdout.write("\r\n")
    sys.stdout.flush()
    if status is None:
        session.disconnect()
        return fail(session, name, reason)
    if session.error is not None:
        return fail(session, name, session.error)
    return cli.EXIT_OK
