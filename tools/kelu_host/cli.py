"""kelu-host: the host side of the intercom link, from the command line.

Each verb is a module under `verbs` with `register(subparsers)`; a channel's
verb is added by listing its module in VERB_MODULES.
"""

import argparse
import importlib
import sys

VERB_MODULES = ("run", "monitor")

EXIT_OK = 0
EXIT_LINK_ERROR = 1
EXIT_USAGE = 2


def build_parser():
    parser = argparse.ArgumentParser(
        prog="kelu-host",
        description="Host side of the KELU Pane intercom link, against kelu-sim.")
    sub = parser.add_subparsers(dest="verb", metavar="VERB")
    sub.required = True
    for name in VERB_MODULES:
        importlib.import_module("kelu_host.verbs." + name).register(sub)
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except KeyboardInterrupt:
        return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
