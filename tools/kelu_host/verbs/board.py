"""kelu-host board: the board's buttons, mode switch and encoder, as a person works them.

The verb speaks the simulator's control socket (`control.sock` in the run folder), where the board's
inputs are, one request a step: a button pressed or let go, the switch moved to a position, the encoder
turned by signed steps. The device debounces its buttons and switch (a level counts once it held 10 passes
of 2 ms, about 20 ms), so a press let go sooner gives no event: `click` holds the button 100 ms by default.
"""

import argparse
import json
import socket
import sys
import time

from .. import cli, rundirs
from .common import add_client_options

CONTROL_SOCKET = "control.sock"
BUTTONS = {"ok": "Ok", "back": "Back", "start": "Start/Pause", "start/pause": "Start/Pause",
           "start-pause": "Start/Pause"}
POSITIONS = ("Kelu", "Status", "Off", "Apps", "Settings")
DEBOUNCE_MS = 20
DEFAULT_HOLD_MS = 100
STEPS_MAX = 65535
INTERVAL_MAX_MS = 1000
REPLY_WAIT = 10.0


class BoardError(Exception):
    """A one-line reason; `status` is the exit status."""

    def __init__(self, text, status):
        super().__init__(text)
        self.status = status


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
        with ControlSocket(rundirs.resolve(args.run_dir) / CONTROL_SOCKET) as control:
            if args.input == "button":
                if args.action == "click":
                    control.request(op="button", name=args.name, action="press")
                    time.sleep(args.hold / 1000.0)
                    control.request(op="button", name=args.name, action="release")
                    print("button %s click (held %g ms)" % (args.name, args.hold))
                else:
                    control.request(op="button", name=args.name, action=args.action)
                    print("button %s %s" % (args.name, args.action))
            elif args.input == "switch":
                control.request(op="switch", position=args.position)
                print("switch %s" % args.position)
            else:
                control.request(op="encoder", steps=args.steps, interval_us=int(args.interval * 1000))
                print("encoder %+d" % args.steps)
    except BoardError as e:
        print("kelu-host board: %s" % e, file=sys.stderr)
        return e.status
    return cli.EXIT_OK


class ControlSocket:
    """One client of the simulator's control socket: requests in order, each waiting for its reply (the
    event lines the simulator pushes meanwhile are skipped)."""

    def __init__(self, path):
        self.path = path
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(REPLY_WAIT)
        self._buffer = b""
        self._id = 0

    def __enter__(self):
        try:
            self._sock.connect(str(self.path))
        except OSError as e:
            self._sock.close()
            raise BoardError("no simulator's control socket at %s (%s): start the device with `tools/kelu-host "
                             "run`, or name its run folder with --run-dir" % (self.path, e.strerror or e),
                             cli.EXIT_NO_DAEMON)
        return self

    def __exit__(self, *exc):
        self._sock.close()

    def request(self, **request):
        self._id += 1
        request["id"] = self._id
        try:
            self._sock.sendall(json.dumps(request).encode() + b"\n")
            while True:
                reply = self._line()
                if reply.get("id") == self._id:
                    break
        except socket.timeout:
            raise BoardError("the simulator did not answer %s within %g s" % (request["op"], REPLY_WAIT),
                             cli.EXIT_LINK_ERROR)
        except OSError as e:
            raise BoardError("the control socket failed: %s" % (e.strerror or e), cli.EXIT_LINK_ERROR)
        if not reply.get("ok"):
            raise BoardError("the simulator refused %s: %s" % (request["op"], reply.get("error")),
                             cli.EXIT_LINK_ERROR)
        return reply

    def _line(self):
        while b"\n" not in self._buffer:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise BoardError("the simulator closed its control socket", cli.EXIT_LINK_ERROR)
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        try:
            message = json.loads(line)
        except ValueError:
            return {}
        return message if isinstance(message, dict) else {}
