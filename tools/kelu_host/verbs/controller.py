"""kelu-host controller: the simulator's Matter test controller (`matter.sock` in the run folder), as a
commissioner and a phone app would use it.

A real Matter controller cannot reach the simulated device (its secure channel and messaging are not built);
`matter.sock` drives the device's Matter app layer in their place. `commission PASSCODE` runs the passcode
session, arms the fail-safe and completes commissioning (the host must have opened the window with
`kelu-host matter commission`); `onoff`, `identify` and `state` act on the light as a commissioned
controller does.
"""

import argparse
import sys

from .. import cli, rundirs
from .arguments import Count
from .common import add_client_options, described
from .linesocket import LineSocket, SocketError

MATTER_SOCKET = "matter.sock"
FAILSAFE_S = 60


PASSCODE = Count(1, 99999998, "passcode")
IDENTIFY_SECONDS = Count(0, 65535, "seconds")


def register(sub):
    p = sub.add_parser("controller", help="commission the Matter light and work it through the simulator's "
                       "test controller (matter.sock)",
                       description="Speak the simulator's Matter test controller (matter.sock in the run "
                       "folder): `commission PASSCODE` (after `kelu-host matter commission` opened the "
                       "window), `onoff on|off|toggle`, `identify SECONDS` (0 stops), `state`.")
    add_client_options(p)
    actions = p.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    pc = actions.add_parser("commission", help="passcode session, fail-safe and commissioning complete")
    pc.add_argument("passcode", type=PASSCODE, help=described("the setup passcode (20202021)", PASSCODE))
    po = actions.add_parser("onoff", help="the On/Off command on the light's endpoint")
    po.add_argument("command", choices=("on", "off", "toggle"))
    pi = actions.add_parser("identify", help="write IdentifyTime: the light identifies for SECONDS")
    pi.add_argument("seconds", type=IDENTIFY_SECONDS, help=described("whole seconds of identifying, 0 to stop",
                                                                     IDENTIFY_SECONDS))
    ps = actions.add_parser("state", help="fabrics, the window, the light and Identify as the device has them")
    for q in (pc, po, pi, ps):
        # After the action too; SUPPRESS keeps a --run-dir given before it.
        q.add_argument("--run-dir", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    p.set_defaults(func=controller)


def _state_line(state):
    return "fabrics %d  window %s  light %s  identify %d s" % (
        state["fabrics"], "open" if state["window_open"] else "closed", "on" if state["onoff"] else "off",
        state["identify_time"])


def controller(args):
    try:
        with LineSocket(rundirs.resolve(args.run_dir) / MATTER_SOCKET) as matter:
            if args.action == "commission":
                matter.request("pase", passcode=args.passcode)
                matter.request("failsafe_arm", seconds=FAILSAFE_S)
                reply = matter.request("complete")
                print("controller: commissioned, fabric %d" % reply["fabric_index"])
            elif args.action == "onoff":
                matter.request("onoff", command=args.command)
                print("controller: light %s" % ("on" if matter.request("state")["onoff"] else "off"))
            elif args.action == "identify":
                matter.request("identify_time", seconds=args.seconds)
                print("controller: identify %d s" % args.seconds)
            else:
                print(_state_line(matter.request("state")))
    except SocketError as e:
        print("kelu-host controller: %s" % e, file=sys.stderr)
        return e.status
    return cli.EXIT_OK
