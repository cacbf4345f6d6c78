"""kelu-host air: the simulated Wi-Fi air's events, fired by hand.

A scenario file's events without `at_ms` happen only when asked; this verb asks, through the simulator's
control socket (`control.sock` in the run folder): `air event home-beacons-off` makes the access point stop
beaconing as the file describes it. What the device makes of it shows in `kelu-host wifi status --follow`.
"""

import argparse
import sys

from .. import cli, rundirs
from .arguments import Text
from .common import add_client_options, described

EVENT_NAME = Text("event name")
from .linesocket import LineSocket, SocketError

CONTROL_SOCKET = "control.sock"


def register(sub):
    p = sub.add_parser("air", help="fire an event of the run's scenario file on the Wi-Fi air",
                       description="Fire one of the events that the run's scenario file names (those "
                       "without at_ms happen only when fired): `air event NAME`. The run is started "
                       "with --scenario FILE; watch the station with `kelu-host wifi status --follow`.")
    add_client_options(p)
    actions = p.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    pe = actions.add_parser("event", help="fire the scenario's event NAME now")
    pe.add_argument("name", type=EVENT_NAME, help=described("the event's name in the scenario file "
                                                            "(home-beacons-off)", EVENT_NAME))
    # After the action too; SUPPRESS keeps a --run-dir given before it.
    pe.add_argument("--run-dir", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    p.set_defaults(func=air)


def air(args):
    try:
        with LineSocket(rundirs.resolve(args.run_dir) / CONTROL_SOCKET) as control:
            control.request("fault", kind="event", name=args.name)
    except SocketError as e:
        print("kelu-host air: %s" % e, file=sys.stderr)
        return e.status
    print("air: %s fired" % args.name)
    return cli.EXIT_OK
