"""Every verb's arguments given what a careless or hostile caller types: NaN, infinities, -1, an empty string
and bytes that are not UTF-8. Each verb does its job or exits 2 with one line; never a traceback or a hang.
Times and counts are refused on the command line, and each argument's --help states its rule."""

import argparse
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import unittest.mock
from pathlib import Path

import kelu_host
from kelu_host import cli
from kelu_host.verbs.common import UsageError, parse_announce

KELU_HOST = Path(kelu_host.__file__).resolve().parent.parent / "kelu-host"
HOSTILE = ["nan", "inf", "-inf", "-1", "", b"\xff\xfe"]
# Numbers Python's int() and float() take but nobody types as one: other scripts' digits (Arabic-Indic,
# full-width), a digit separator, spaces around it, a point with nothing after it.
NOT_ASCII_NUMBERS = ["\u0665", "\uff15", "1_0", " 5", "5 ", "5."]
# A value each required positional takes, so that the argument under test is the only bad one.
SAMPLES = {
    "name": "pane", "file": "message.bin", "steps": "3", "passcode": "20202021", "seconds": "5",
    "percent": "50", "attribute": "3", "value": "00", "ssid": "home", "position": "Apps",
    ("board", "button", "name"): "Ok", ("lights", "preset", "name"): "static",
    ("air", "event", "name"): "home-beacons-off",
}
# Numbers whose sign means something: a direction, a signal level in dBm.
SIGNED = {("board", "encoder", "steps"), ("phone", "connect", "rssi")}
RUN_TIMEOUT = 30.0  # far longer than a refusal or a failed connection takes, even on a loaded machine


def arguments(parser, path=()):
    """(verb path, action, parser) for each argument of every verb that takes a value."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                yield from arguments(sub, path + (name,))
        elif action.nargs != 0 and not isinstance(action, argparse._HelpAction):
            yield path, action, parser


def sample(path, action):
    if action.choices:
        return list(action.choices)[0]
    return SAMPLES.get(path + (action.dest,), SAMPLES[action.dest])


def argv_with(path, action, parser, value):
    """The command line of the verb at `path` with `value` for `action` and samples for the other
    positionals."""
    argv = list(path)
    for other in parser._actions:
        if other.option_strings or other.nargs == 0 or isinstance(other, argparse._SubParsersAction):
            continue
        argv.append(value if other is action else sample(path, other))
    if action.option_strings:
        argv += [action.option_strings[0], value]
    return argv


PARSER = cli.build_parser()


def parse(argv):
    """(exit status or None when parsed, namespace, stderr) of the verb parser alone."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        try:
            return None, PARSER.parse_args(argv), err.getvalue()
        except SystemExit as e:
            return e.code, None, err.getvalue()


def documented(action):
    return action.help is not argparse.SUPPRESS


def numeric(path, action, parser):
    """True when the argument's value is a number (a time or a count)."""
    status, args, _ = parse(argv_with(path, action, parser, "1"))
    if status is not None:
        return False
    value = getattr(args, action.dest)
    return isinstance(value, (int, float)) and not isinstance(value, bool)


class ArgumentRulesTest(unittest.TestCase):
    def setUp(self):
        self.all = list(arguments(PARSER))

    def test_times_and_counts_refuse_what_is_no_time_or_count(self):
        for path, action, parser in self.all:
            if not numeric(path, action, parser):
                continue
            signed = path[:2] + (action.dest,) in SIGNED
            values = ["nan", "inf", "-inf", "1e400", ""] + NOT_ASCII_NUMBERS + ([] if signed else ["-1", "-0"])
            for value in values:
                argv = argv_with(path, action, parser, value)
                with self.subTest(argv=argv):
                    status, _, err = parse(argv)
                    self.assertEqual(status, cli.EXIT_USAGE, "accepted")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("kelu-host %s" % path[0]), err)
                    if value not in ("-inf", "", " 5"):  # which argparse takes for an option
                        self.assertIn("to", err)  # the range is named

    def test_channels_and_handles_take_ascii_digits_only(self):
        # Parsed by their own rules, not the count type: a channel of --announce, a handle of phone read.
        def announce(text):
            try:
                return parse_announce(text)
            except UsageError:
                return None

        def handle(text):
            status, args, _ = parse(["phone", "read", text])
            return None if status is not None else args.attribute

        # A list of channels takes spaces after its commas, so spaces around a number are its own.
        for parse_one, values in ((announce, [v for v in NOT_ASCII_NUMBERS if v.strip() == v]),
                                  (handle, NOT_ASCII_NUMBERS)):
            for value in values:
                with self.subTest(parser=parse_one.__name__, value=value):
                    self.assertIsNone(parse_one(value))
            with self.subTest(parser=parse_one.__name__, value="5"):
                self.assertIn(parse_one("5"), (5, (5,)))
                self.assertIn(parse_one("0x5"), (5, (5,)))

    def test_each_documented_argument_states_its_rule(self):
        for path, action, parser in self.all:
            if not documented(action) or action.choices:
                continue  # argparse lists the choices itself
            with self.subTest(verb=" ".join(path), argument=action.option_strings or action.dest):
                rule = getattr(action.type, "rule", None)
                self.assertIsNotNone(rule, "no rule for %r" % (action.type,))
                self.assertIn(rule, action.help or "")


class HostileValuesTest(unittest.TestCase):
    """The whole tool run on each value, without a daemon. In this process, but for a `bridge` that gets past
    its command line: it makes its TAP device before it asks the daemon, so it runs in a process of its own,
    as root in a network namespace of its own."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        (self.tmp / "build").mkdir()
        (self.tmp / "build" / "git_hash").write_text("3f9a1c0e\n")
        (self.tmp / "message.bin").write_bytes(b"hello")
        self.env = {"KELU_RUN_BASE": str(self.tmp / "base"), "KELU_BINARY_DIR": str(self.tmp / "build")}
        saved, cwd = dict(os.environ), os.getcwd()
        os.environ.update(self.env)
        os.chdir(self.tmp)
        self.addCleanup(os.chdir, cwd)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))

    def run_here(self, argv):
        """(exit status, stderr) of the tool run in this process, or (None, "") when it did not end."""
        out, err, result = io.StringIO(), io.StringIO(), []

        def run():
            try:
                result.append(cli.main(argv))
            except SystemExit as e:
                result.append(e.code)
            except BaseException as e:  # the failure under test: shown with its trace
                import traceback
                err.write("Traceback\n" + "".join(traceback.format_exception(e)))
                result.append(-1)

        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), \
                unittest.mock.patch("sys.stdin", io.StringIO("")):
            thread = threading.Thread(target=run, daemon=True)
            thread.start()
            thread.join(RUN_TIMEOUT)
        return (result[0] if result else None), err.getvalue()

    def run_apart(self, argv):
        prefix = ["unshare", "--net"] if os.geteuid() == 0 and shutil.which("unshare") else []
        command = prefix + [sys.executable, str(KELU_HOST)] + [os.fsencode(a) for a in argv]
        env = dict(os.environ, PYTHONPATH=str(KELU_HOST.parent))
        try:
            proc = subprocess.run(command, cwd=self.tmp, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            return None, ""
        return proc.returncode, proc.stderr.decode("utf-8", "replace")

    def test_every_argument_of_every_verb(self):
        for path, action, parser in arguments(PARSER):
            for value in HOSTILE:
                argv = argv_with(path, action, parser, os.fsdecode(value))
                with self.subTest(argv=argv):
                    # What the command line refuses makes no TAP device: only the rest is run apart.
                    apart = path[0] == "bridge" and isinstance(value, str) and parse(argv)[0] is None
                    status, err = (self.run_apart if apart else self.run_here)(argv)
                    self.assertIsNotNone(status, "no end within %g s" % RUN_TIMEOUT)
                    self.assertNotIn("Traceback", err)
                    self.assertIn(status, (cli.EXIT_OK, cli.EXIT_LINK_ERROR, cli.EXIT_USAGE, cli.EXIT_NO_DAEMON),
                                  err)
                    if status == cli.EXIT_USAGE:
                        self.assertEqual(len(err.splitlines()), 1, err)
                        self.assertTrue(err.startswith("kelu-host"), err)

    def test_refusals_name_the_fault(self):
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo)
        cases = [
            (("events", "--count", "0"), "count 0 out of range 1 to"),
            (("matter", "watch", "--count", "0"), "count 0 out of range 1 to"),
            (("events", "--duration", "nan"), "out of range: 0 to 31536000 s"),
            (("lights", "--watch", "--duration", "nan"), "out of range: 0 to 31536000 s"),
            (("phone", "scan", "--wait", "1e400"), "out of range: 0 to 31536000 s"),
            (("shell", "--timeout", "0"), "out of range: more than 0 to"),
            (("ble", "name", ""), "the name cannot be empty"),
            (("ble", "name", "n" * 249), "the name has 249 bytes: at most 248 bytes"),
            (("ble", "init", "--serial", "s" * 256), "the text has 256 bytes: at most 255 bytes"),
            (("ble", "serve", "--hardware", "h" * 2000), "the text has 2000 bytes: at most 255 bytes"),
            (("ble", "init", "--software", "\u00e9" * 128), "the text has 256 bytes: at most 255 bytes"),
            (("ble", "init", "--serial", ""), "the text cannot be empty"),
            (("wifi", "connect", os.fsdecode(b"\xff\xfe")), "argument 3 (b'\\xff\\xfe') is not valid UTF-8"),
            (("tls", "sign", str(fifo)), "is a FIFO, not a regular file"),
            (("tls", "sign", str(self.tmp)), "is a folder, not a regular file"),
            (("matter", "init", "--cd", str(fifo)), "is a FIFO, not a regular file"),
            (("restore", str(fifo)), "is a FIFO, not a regular file"),
        ]
        for argv, reason in cases:
            with self.subTest(argv=argv):
                status, err = self.run_here(list(argv))
                self.assertEqual(status, cli.EXIT_USAGE, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(reason, err)


if __name__ == "__main__":
    unittest.main()
