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
from .arguments import Count, Time, ruled
from .common import add_client_options, described
from .linesocket import LineSocket, SocketError

CONTROL_SOCKET = "control.sock"
BUTTONS = {"ok": "Ok", "back": "Back", "start": "Start/Pause", "start/pause": "Start/Pause",
           "start-pause": "Start/Pause"}
POSITIONS = ("Kelu", "Status", "Off", "Apps", "Settings")
DEBOUNCE_MS = 20
DEFAULT_HOLD_MS = 100
STEPS_MAX = 65535
INTERVAL_MAX_MS = 1000
HOLD_MAX_MS = 60000


@ruled("Ok, Back or Start (Start/Pause), in any case")
def button_name(text):
    name = BUTTONS.get(text.lower())
    if name is None:
        raise argparse.ArgumentTypeError("unknown button %r (Ok, Back, Start)" % text)
    return name


@ruled(", ".join(POSITIONS) + ", in any case")
def position_name(text):
    for position in POSITIONS:
        if position.lower() == text.lower():
            return position
    raise argparse.ArgumentTypeError("unknown position %r (%s)" % (text, ", ".join(POSITIONS)))


_STEPS = Count(-STEPS_MAX, STEPS_MAX, "steps")
HOLD = Time("ms", 0, HOLD_MAX_MS)
INTERVAL = Time("ms", 0, INTERVAL_MAX_MS)


@ruled("a whole number, 1 to %d either way: negative turns back" % STEPS_MAX)
def steps(text):
    value = _STEPS(text)
    if value == 0:
        raise argparse.ArgumentTypeError("steps 0 out of range: %s" % steps.rule)
    return value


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
    pb.add_argument("name", type=button_name, help=described("the button", button_name))
    pb.add_argument("action", choices=("press", "release", "click"),
                    help="press holds it down until a release; click presses and lets go, also when the "
                    "verb is killed while it holds")
    pb.add_argument("--hold", type=HOLD, default=DEFAULT_HOLD_MS, metavar="MS",
                    help=described("with click: how long it is held, in ms of host time (default %d, well over "
                                   "the device's debounce of about %d ms; longer with kelu-sim --speed below 1)"
                                   % (DEFAULT_HOLD_MS, DEBOUNCE_MS), HOLD))
    ps = inputs.add_parser("switch", help="move the mode switch to a position")
    ps.add_argument("position", type=position_name, help=described("the position", position_name))
    pe = inputs.add_parser("encoder", help="turn the encoder by signed steps")
    pe.add_argument("steps", type=steps, help=described("steps to turn (-3)", steps))
    pe.add_argument("--interval", type=INTERVAL, default=0, metavar="MS",
                    help=described("time between two steps in ms of simulated time (default 0: all at once)",
                                   INTERVAL))
    for q in (pb, ps, pe):
        # After the input too; SUPPRESS keeps a --run-dir given before it.
        q.add_argument("--run-dir", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    p.set_defaults(func=board)


def board(args):
    try:
        with LineSocket(rundirs.resolve(args.run_dir) / CONTROL_SOCKET) as control:
            if args.input == "button":
                if args.action == "click":
                    # Held only while this verb is connected: killed mid-hold, it still lets go.
                    control.request("button", name=args.name, action="press", while_connected=True)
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
