"""kelu-host wipe: erase the device's whole key store, over the CryptoBackup channel.

    kelu-host wipe [--yes]

Both partitions go, the device's TLS and Matter identity with them: asks for confirmation on the terminal
unless --yes. The wire format is in `kelu-host backup`'s help.

Exit status 0 once the device has wiped its key store, 1 when it refused or failed, gave no answer, the
link stopped or the wipe was not confirmed, 3 without a daemon.
"""

import sys

from .. import cli
from .backup import DeviceError, Session, fail
from .common import add_client_options, client_verb


def register(sub):
    p = sub.add_parser("wipe", help="erase the device's whole key store",
                       description="Erases the device's key store, both partitions: its TLS and Matter "
                       "identity included. Asks for confirmation unless --yes.")
    add_client_options(p)
    p.add_argument("--yes", action="store_true", help="do not ask for confirmation")
    p.set_defaults(func=_verb)


def confirmed():
    sys.stderr.write("Erase the device's whole key store, its TLS and Matter identity included? [y/N] ")
    sys.stderr.flush()
    answer = sys.stdin.readline()
    return answer.strip().lower() in ("y", "yes")


def _verb(args):
    if not args.yes and not confirmed():
        return fail("wipe", "not confirmed; nothing erased")
    return client_verb(_body)(args)


def _body(client, args):
    try:
        Session(client).wipe()
    except DeviceError as e:
        return fail("wipe", str(e))
    print("key store wiped")
    return cli.EXIT_OK
