"""kelu-host: the host side of the intercom link, from the command line.

Each verb is a module under `verbs` with `register(subparsers)`: adding the
module adds the verb (verbs/status.py shows the pattern of a daemon client).
"""

import argparse
import importlib
import os
import sys

from . import verbs
from .verbs.arguments import utf8_problem

EXIT_OK = 0
EXIT_LINK_ERROR = 1  # the link stopped, the simulator crashed, or a request was refused
EXIT_USAGE = 2
EXIT_NO_DAEMON = 3


def _module_names():
    """The names of the modules in `verbs`, from its folder (pkgutil's listing imports inspect, which costs a
    one-shot verb as much as the rest of its start)."""
    names = set()
    for folder in verbs.__path__:
        for entry in os.listdir(folder):
            name, dot, suffix = entry.partition(".")
            if dot and suffix == "py" and name.isidentifier() and name != "__init__":
                names.add(name)
    return names


def verb_modules():
    """The modules of `verbs` that define a verb, by name."""
    names = []
    for name in _module_names():
        module = importlib.import_module("kelu_host.verbs." + name)
        if hasattr(module, "register"):
            names.append(name)
    return sorted(names)


def _columns():
    """The terminal's width as shutil.get_terminal_size gives it ($COLUMNS first, 80 when neither says)."""
    try:
        columns = int(os.environ.get("COLUMNS", "0"))
    except ValueError:
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class _Formatter(argparse.HelpFormatter):
    """argparse's own layout, given the width: left to find it, argparse imports shutil (and with it the
    compressors), at every argument a verb adds, which costs a one-shot verb a tenth of its start."""

    def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
        super().__init__(prog, indent_increment, max_help_position, _columns() - 2 if width is None else width)


class Parser(argparse.ArgumentParser):
    """A refused command line is one line on stderr, naming the verb and the reason, and exit status 2:
    the usage is what --help is for."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", _Formatter)
        super().__init__(*args, **kwargs)

    def error(self, message):
        self.exit(EXIT_USAGE, "%s: %s\n" % (self.prog, message))


def build_parser(only=None):
    """The parser of every verb, or of the verb `only` alone (a module of `verbs` with `register`)."""
    parser = Parser(
        prog="kelu-host",
        description="Host side of the KELU Pane intercom link, against kelu-sim.")
    sub = parser.add_subparsers(dest="verb", metavar="VERB")
    sub.required = True
    for name in [only] if only else verb_modules():
        importlib.import_module("kelu_host.verbs." + name).register(sub)
    return parser


def named_verb(argv):
    """The verb module that argv's first word names, or None (options first, help, an unknown word): a
    one-shot verb imports only its own module and what that needs, not every verb's."""
    if not argv or argv[0].startswith("-"):
        return None
    name = argv[0].replace("-", "_")  # provision-dev is the module provision_dev
    if name not in _module_names():
        return None
    module = importlib.import_module("kelu_host.verbs." + name)
    return name if hasattr(module, "register") else None


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    problem = utf8_problem(argv)
    if problem:
        print("kelu-host: %s" % problem, file=sys.stderr)
        return EXIT_USAGE
    parser = build_parser(named_verb(argv))
    args = parser.parse_args(argv)
    from .trust import Untrusted

    # A line is written when it is printed, also into a pipe: a reader sees progress as it comes, and one
    # that has gone is met at the first line, not at the exit's flush, where it could only be reported.
    reconfigure = getattr(sys.stdout, "reconfigure", None)
    if reconfigure is not None:
        reconfigure(line_buffering=True)
    try:
        status = args.func(args)
        sys.stdout.flush()  # a last line without its newline
        return status
    except Untrusted as e:
        # A folder or socket another user could have planted: nothing was sent, nothing started.
        print("kelu-host %s: %s" % (args.verb, e), file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        return EXIT_OK
    except BrokenPipeError:
        # The reader of our output has gone (`status | head -1`): nothing more to say, and nobody to say it to.
        _quiet_stdout()
        return EXIT_OK


def _quiet_stdout():
    """Standard output to /dev/null, so that the flush at exit does not fail on the closed pipe again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
