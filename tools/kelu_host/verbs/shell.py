"""kelu-host shell: the device's shell on channel Cli, in this terminal or for one command.

Channel Cli carries one message a frame: a status byte (bits 7-6 the type, bits 5-0 the payload length),
then the payload. Spawn 0x00 opens a shell, Disconnect 0x40 ends it, Data 0x80|length (at most 63 bytes)
carries keystrokes to the device and terminal output back; the device's Data payloads are one byte stream.

Interactively the terminal is in raw mode, so every key goes to the device as it is typed (Ctrl+C
included: it stops the device's command); Ctrl+] ends the session from the host's side. The terminal's mode
is restored on every way out. The Home and End sequences of terminals that do not send the shell's own
(tmux, the VT220 and rxvt kinds, the application-cursor ones) are translated to `\e[H` and `\e[F`, and a
bare LF from the device is written as CR LF, which a terminal in raw mode needs to start the next line.

With -c, or with commands on a standard input that is not a terminal, each command's output up to the next
prompt of any shell (the device's or a nested tool's) is printed without its echo and the prompt, as soon as
that prompt has come (the next line of the input is read only then), and the session ends with the input. For a pipe or a file the output is plain text: terminal sequences (colour included) removed,
every line ended by one LF, the last one too, since its line end is the prompt's.
"""

import os
import re
import select
import signal
import sys
import threading
import time

from .. import cli
from ..client import ClientError, LinkDown, Refused
from .arguments import Text
from .common import WAIT_LIMIT, add_client_options, client_verb, described

COMMAND = Text("command")

SPAWN = b"\x00"
DISCONNECT = b"\x40"
DATA = 0x80
TYPE_MASK = 0xC0
LENGTH_MASK = 0x3F
PAYLOAD_MAX = 63
PROMPT = b"\r\n917>: "  # the device's own shell
# Every shell prints its prompt as CR LF, its name, ">: " (the nested tools' names are "crypto_test",
# "nvm_test", "ble_per" and the like). A notification redraws it after "\e[1G" instead, so only a fresh
# prompt ends a command.
ANY_PROMPT = re.compile(rb"\r\n[A-Za-z0-9_]{1,32}>: ")
# The line the device's shell prints for a command it does not know, in its colour; a tool's usage text has no
# such mark, so only this line makes a command fail for a script.
NOT_FOUND = re.compile(rb"\x1b\[31mcould not find command `([^`\r\n]*)`, try `help`\x1b\[0m")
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

    def wait_for(self, pattern, start, timeout):
        """(start, end) of the first match of the compiled pattern in the output after start; None on
        time-out or session end."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                found = pattern.search(self.output, start)
                if found is not None:
                    return found.span()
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
                       description="Attach this terminal to the device's shell on channel Cli (%s ends "
                       "the session from here, exit or Ctrl+D from the device; the daemon and the device run "
                       "on, unless scripts/run started them, which stops them with its shell). With -c, or "
                       "with commands on a standard input that is not a terminal, print each command's output "
                       "and end: plain lines ended by LF for a pipe or a file, CR LF lines with colour for a "
                       "terminal; exit status 1 when the device did not know a command (its \"could not find "
                       "command\" line), 0 for any other output. The device has one shell: while another "
                       "client has it open, this one is refused." % ESCAPE_NAME)
    add_client_options(p)
    p.add_argument("-c", dest="command", type=COMMAND, metavar="CMD", help=described(
                   "run CMD, print its output up to the next prompt, end the session", COMMAND))
    p.add_argument("--timeout", type=WAIT_LIMIT, default=30.0, metavar="S",
                   help=described("longest wait for the shell's prompt (default 30 s)", WAIT_LIMIT))
    p.add_argument("--raw", action="store_true", help="with -c or commands on standard input: the output "
                   "as the device sends it (CR LF, escape sequences, the last line without its end), not "
                   "plain lines for a pipe or CR LF lines for a terminal")
    p.set_defaults(func=client_verb(body))


def body(client, args):
    name = "kelu-host shell"
    stdin_is_terminal = args.command is None and os.isatty(sys.stdin.fileno())
    stdout_is_terminal = os.isatty(sys.stdout.fileno())
    out = TerminalOutput(sys.stdout.buffer) if stdin_is_terminal else None
    session = Session(client, out)
    if stdin_is_terminal:
        # Before the Spawn: the device's first output would otherwise come mid-line around it.
        print("kelu-host shell: %s ends the session, as exit and Ctrl+D do; the device runs on unless "
              "scripts/run started it" % ESCAPE_NAME, file=sys.stderr, flush=True)
    try:
        session.open()
    except Refused as e:
        holder = str(e).partition(" is owned by ")[2]
        if not holder:
            raise
        print("%s: the device has one shell, and %s has it open: end that session (exit or Ctrl+D) or use "
              "a verb that does not need the shell" % (name, holder), file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    try:
        if stdin_is_terminal:
            return interactive(session, args, name)
        commands = [args.command] if args.command is not None else input_lines(sys.stdin)
        shown = bytes if args.raw else terminal_text if stdout_is_terminal else plain_text
        return run_commands(session, commands, args, name, shown)
    except BrokenPipeError:
        # The reader of the output went (`| head`): end the device's shell, which would otherwise go on
        # and ignore the next session's Spawn, and say nothing more on the closed pipe.
        session.disconnect()
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return cli.EXIT_LINK_ERROR
    except BaseException:
        session.disconnect()
        raise


def input_lines(stream):
    """The commands of a standard input that is no terminal, each as soon as its line has come, so that what
    the device answers to one is shown before the next one is read (a pipe fed by a script that waits)."""
    for line in iter(stream.readline, ""):
        yield from line.splitlines()


def fail(session, name, reason):
    print("%s: %s" % (name, session.error or reason), file=sys.stderr)
    return cli.EXIT_LINK_ERROR


def run_commands(session, commands, args, name, shown):
    """Types each command and writes its output, as shown() makes it, once the next prompt came."""
    found = session.wait_for(ANY_PROMPT, 0, args.timeout)
    if found is None:
        session.disconnect()
        return fail(session, name, "no shell prompt within %g s" % args.timeout)
    at = found[1]
    unknown = []
    for command in commands:
        line = command.encode()
        session.type(line + b"\r")
        found = session.wait_for(ANY_PROMPT, at, args.timeout)
        text = strip_echo(bytes(session.output[at:found[0]] if found else session.output[at:]), line)
        sys.stdout.buffer.write(shown(text))
        sys.stdout.buffer.flush()
        unknown += [m.group(1).decode(errors="replace") for m in NOT_FOUND.finditer(text)]
        if found is None:
            if session.ended and session.error is None:
                break  # the command ended the session (exit)
            session.disconnect()
            return fail(session, name, "no prompt within %g s after %r" % (args.timeout, command))
        at = found[1]
    else:
        if not session.disconnect():
            return fail(session, name, "the device did not answer the Disconnect within %g s" % DISCONNECT_WAIT)
    if unknown:
        print("%s: the device has no command %s" % (name, ", ".join("`%s`" % u for u in unknown)), file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    return cli.EXIT_OK


def strip_echo(text, line):
    """The command's output without the shell's echo of the line and its line end. A notification printed
    before the command ran comes ahead of the echo and stays."""
    at = text.find(line + b"\r\n")
    if at >= 0:
        return text[:at] + text[at + len(line) + 2:]
    if text.startswith(line):
        return text[len(line):]
    return text


# Control sequences (CSI with its parameters, or ESC and one byte) and the bell.
TERMINAL_SEQUENCE = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-_]|\a")
# The input line a shell draws again below a notification: column 1, its prompt, the line, erase, cursor.
REDRAWN_PROMPT = re.compile(rb"\x1b\[1G[A-Za-z0-9_]{1,32}>: .*?\x1b\[0K\x1b\[\d+G", re.S)
LINE_END = re.compile(rb"\r?\n")
BARE_LF = re.compile(rb"(?<!\r)\n")


def plain_text(text):
    """The device's terminal output as plain lines for a pipe or a file: sequences removed, CR LF and LF
    alike one LF, a carriage return that starts no line dropped, the input line redrawn after a
    notification left out (the notification stays, as a line), and the last line ended."""
    text = TERMINAL_SEQUENCE.sub(b"", REDRAWN_PROMPT.sub(b"", text))
    text = LINE_END.sub(b"\n", text).replace(b"\r", b"")
    return text if not text or text.endswith(b"\n") else text + b"\n"


def terminal_text(text):
    """The device's output for a terminal: as sent, with every line ending in CR LF, the last one too."""
    text = BARE_LF.sub(b"\r\n", text)
    return text if not text or text.endswith(b"\n") else text + b"\r\n"


class TerminalOutput:
    """The device's output stream to a terminal in raw mode, where LF only moves down: a bare LF goes out
    as CR LF, also when the CR came at the end of the previous payload."""

    def __init__(self, out):
        self.out = out
        self._after_cr = False

    def write(self, data):
        data = bytes(data)
        if data.startswith(b"\n") and self._after_cr:
            data = b"\n" + BARE_LF.sub(b"\r\n", data[1:])
        else:
            data = BARE_LF.sub(b"\r\n", data)
        if data:
            self._after_cr = data.endswith(b"\r")
            self.out.write(data)

    def flush(self):
        self.out.flush()


# Home and End as other terminals send them, to the sequences the device's line editor knows.
KEY_ALIASES = ((b"\x1b[1~", b"\x1b[H"), (b"\x1b[7~", b"\x1b[H"), (b"\x1bOH", b"\x1b[H"),
               (b"\x1b[4~", b"\x1b[F"), (b"\x1b[8~", b"\x1b[F"), (b"\x1bOF", b"\x1b[F"))


def translate_keys(data):
    """Typed bytes with the Home and End aliases replaced; a sequence split across two reads goes as it is."""
    for alias, key in KEY_ALIASES:
        data = data.replace(alias, key)
    return data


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
        if session.wait_for(ANY_PROMPT, 0, args.timeout) is None and not session.ended:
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
                    session.type(translate_keys(head))
                session.disconnect()
                break
            session.type(translate_keys(data))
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
