"""kelu-host board: the board's buttons, mode switch and encoder, as a person works them.

The verb speaks the simulator's control socket (`control.sock` in the run folder), where the board's
inputs are, one request a step: a button pressed or let go, the switch moved to a position, the encoder
turned by signed steps. The device debounces its buttons and switch (a level counts once it held 10 passes
of 2 ms, about 20 ms), so a press let go sooner gives no event: `click` holds the button 100 ms by default.
"""

import argparse
import sys
import time

from .. import cli, rundirs
from .common import add_client_options
from .linesocket import LineSocket, SocketError

CONTROL_SOCKET = "control.sock"
BUTTONS = {"ok": "Ok", "back": "Back", "start": "Start/Pause", "start/pause": "Start/Pause",
           "start-pause": "Start/Pause"}
POSITIONS = ("Kelu", "Status", "Off", "Apps", "Settings")
DEBOUNCE_MS = 20
DEFAULT_HOLD_MS = 100
STEPS_MAX = 65535
INTERVAL_MAX_MS = 1000


def button_name(text):
    name = BUTTONS.get(text.lower())
    if name is None:
        raise argparse.ArgumentTypeError("unknown button %r (Ok, Back, Start)" % text)
    return name


def position_name(text):
    for position in POSITIONS:
        if position.lower() == text.lower():
            return position
    raise argparse.ArgumentTypeError("unknown position %r (%s)" % (text, ", ".join(POSITIONS)))


def steps(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError("bad steps %r: a whole number, negative to turn back" % text)
    if value == 0 or abs(value) > STEPS_MAX:
        raise argparse.ArgumentTypeError("steps %d out of range: 1 to %d either way" % (value, STEPS_MAX))
    return value


def milliseconds(limit):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("bad time %r: milliseconds" % text)
        if not 0 <= value <= limit:
            raise argparse.ArgumentTypeError("%g ms out of range 0 to %d" % (value, limit))
        return value
    return parse


def register(sub):
    p = sub.add_parser("board", help="press the board's buttons, move its switch, turn its encoder",
                       description="Work the simulated board's inputs through its control socket "
                       "(control.sock in the run folder): `button NAME press|release|click`, `switch "
                       "POSITION`, `encoder STEPS`. The device debounces buttons and switch: a level "
                       "counts once it has held about %d ms (10 passes of 2 ms), so a press let go sooner "
                       "gives no event; `click` holds for %d ms unless --hold says otherwise. Watch what "
                       "the device reports with `kelu-host events`." % (DEBOUNCE_MS, DEFAULT_HOLD_MS))
    add_client_options(p)
    inputs = p.add_subparsers(dest="input", metavar="INPUT")
    inputs.required = True
    pb = inputs.add_parser("button", help="press, release or click a button (Ok, Back, Start)")
    pb.add_argument("name", type=button_name, help="Ok, Back or Start (Start/Pause)")
    pb.add_argument("action", choices=("press", "release", "click"),
                    help="press holds it down until a release; click presses and lets go")
    pb.add_argument("--hold", type=milliseconds(60000), default=DEFAULT_HOLD_MS, metavar="MS",
                    help="with click: how long it is held, in ms of host time (default %d, well over the "
                    "device's debounce of about %d ms; longer with kelu-sim --speed below 1)"
                    % (DEFAULT_HOLD_MS, DEBOUNCE_MS))
    ps = inputs.add_parser("switch", help="move the mode switch to a position")
    ps.add_argument("position", type=position_name, help=", ".join(POSITIONS))
    pe = inputs.add_parser("encoder", help="turn the encoder by signed steps")
    pe.add_argument("steps", type=steps, help="steps, negative to turn back (-3)")
    pe.add_argument("--interval", type=milliseconds(INTERVAL_MAX_MS), default=0, metavar="MS",
                    help="time between two steps in ms of simulated time (default 0: all at once)")
    for q in (pb, ps, pe):
        # After the input too; SUPPRESS keeps a --run-dir given before it.
        q.add_argument("--run-dir", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    p.set_defaults(func=board)


def board(args):
    try:
        with LineSocket(rundirs.resolve(args.run_dir) / CONTROL_SOCKET) as control:
            if args.input == "button":
                if args.action == "click":
                    control.request("button", name=args.name, action="press")
                    time.sleep(args.hold / 1000.0)
                    control.request("button", name=args.name, action="release")
                    print("button %s click (held %g ms)" % (args.name, args.hold))
                else:
                    control.request("button", name=args.name, action=args.action)
                    print("button %s %s" % (args.name, args.action))
            elif args.input == "switch":
                control.request("switch", position=args.position)
                print("switch %s" % args.position)
            else:
                control.request("encoder", steps=args.steps, interval_us=int(args.interval * 1000))
                print("encoder %+d" % args.steps)
    except SocketError as e:
        print("kelu-host board: %s" % e, file=sys.stderr)
        return e.status
    return cli.EXIT_OK
