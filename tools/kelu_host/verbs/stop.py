"""kelu-host stop: end a run, as Ctrl+C in its terminal does: the daemon powers the device off and ends."""

import sys
import time

from .. import cli, rundirs
from ..client import ClientError, NoDaemon, connect
from .common import SECONDS, add_client_options, described


def register(sub):
    p = sub.add_parser("stop", help="stop the run: the daemon powers the device off and ends",
                       description="Ask the daemon of a run folder (`kelu-host run`) to stop, as Ctrl+C in "
                       "its terminal does: it powers the device off (kelu-sim ends) and ends, and this verb "
                       "waits for that. Exit status 0 once it has ended, 1 when it is still there after "
                       "--wait, 3 with no daemon.")
    add_client_options(p)
    p.add_argument("--wait", type=SECONDS, default=20.0, metavar="S",
                   help=described("seconds to wait for the daemon to end (default 20)", SECONDS))
    p.set_defaults(func=stop)


def stop(args):
    # The run folder itself, not `current`, which moves to another live run once this one has ended.
    folder = rundirs.resolve(args.run_dir).resolve()
    try:
        with connect(folder) as client:
            client.request("stop")
    except NoDaemon as e:
        print("kelu-host stop: %s" % e, file=sys.stderr)
        return cli.EXIT_NO_DAEMON
    except ClientError as e:
        print("kelu-host stop: %s" % e, file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    deadline = time.monotonic() + args.wait
    while time.monotonic() < deadline:
        try:
            with connect(folder, timeout=1.0):
                pass
        except NoDaemon:
            print("stopped: %s" % folder)
            return cli.EXIT_OK
        except ClientError:
            pass
        time.sleep(0.1)
    print("kelu-host stop: the daemon of %s is still there after %g s" % (folder, args.wait), file=sys.stderr)
    return cli.EXIT_LINK_ERROR
