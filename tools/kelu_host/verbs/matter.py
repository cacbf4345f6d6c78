"""kelu-host matter: the device's Matter light on the Matter channel, through the daemon.

    kelu-host matter init [--hw-version N] [--hw-string TEXT] [--cd FILE]
    kelu-host matter commission
    kelu-host matter state on | off | toggle
    kelu-host matter startup off | on | toggle | last
    kelu-host matter reset
    kelu-host matter watch [--duration S] [--count N]

Every message is one frame of exactly 538 bytes, little-endian: the type (byte 0), a zero byte, then the
type's body. Host to device: Initialization 0 (hardware version number u8 at 2, its text char[20] at 3, the
certification declaration's bytes char[512] at 24 and their count u16 at 536), SwitchState 2 (state u8 at 2:
Off 1, On 2), SwitchStartupMode 3 (mode u8 at 2: Off 0, On 1, Toggle 2, Last 3), Reset 4, Commission 5.
Device to host: BackendReady 1, SwitchState 2, PairingCodes 6 (the QR code's text char[256] at 2, the manual
code char[27] at 258), CommissionStatus 7 (status u8 at 2: NeverStarted 0, Started 1, Complete 2, Failed 3),
FabricCountUpdate 8 (count u8 at 2).

The device waits 5 s (its own time) for Initialization once its Matter channel is open, then gives up
until its next start: `kelu-host run --matter` sends it at the link's start. `init` on a service that is
already running succeeds at once; on one that gave up it fails at once, saying how to restart. `commission`
fails when the codes come back empty, naming the cause the device logged. `state toggle` needs the light's
last reported state, which the daemon keeps. The channel is owned for each verb's time, except by `watch`,
which only listens. Exit status 0 on success, 1 when the device gave no answer in time, could not do what
was asked or the link stopped, 2 for bad arguments, 3 without a daemon.
"""

import argparse
import re
import shutil
import subprocess
import sys
import time

from .. import cli
from ..files import NotRegular, read_regular
from .arguments import Count, Text, ruled
from .common import COUNT, PATH, SECONDS, WAIT_LIMIT, add_client_options, client_verb, described

CHANNEL = "Matter"
CHANNEL_ID = 8
FRAME_SIZE = 538
HW_STRING_SIZE = 20
CD_MAX = 512
QR_SIZE = 256
MANUAL_SIZE = 27

INITIALIZATION, BACKEND_READY, SWITCH_STATE, STARTUP_MODE, RESET, COMMISSION, PAIRING_CODES, \
    COMMISSION_STATUS, FABRIC_COUNT = range(9)
TYPE_NAMES = ("Initialization", "BackendReady", "SwitchState", "SwitchStartupMode", "Reset", "Commission",
              "PairingCodes", "CommissionStatus", "FabricCountUpdate")
SWITCH_UNKNOWN, SWITCH_OFF, SWITCH_ON = 0, 1, 2
SWITCH_NAMES = ("unknown", "off", "on")
STARTUP_MODES = {"off": 0, "on": 1, "toggle": 2, "last": 3}
STATUS_NAMES = ("never started", "started", "complete", "failed")
TIMEOUT = 15.0
DEFAULT_HW_VERSION, DEFAULT_HW_STRING = 1, b"1"
# The service's own lines on the log port that tell why it cannot do what it is asked.
GAVE_UP = "[MatterSrv] "
GAVE_UP_TEXT = "Failed to start: "
NO_PASSCODE = "Setup passcode not available"
RESTART_HINT = "restart the device with `kelu-host run --restart --matter`, which sends it as the link comes up"


# ------------------------------------------------------------------ frames

def frame(frame_type, body=b""):
    """One 538-byte frame: the type, a zero byte, the body, zeros to the end."""
    if len(body) > FRAME_SIZE - 2:
        raise ValueError("a frame body holds at most %d bytes" % (FRAME_SIZE - 2))
    return bytes((frame_type, 0)) + body + bytes(FRAME_SIZE - 2 - len(body))


def initialization(hw_version=DEFAULT_HW_VERSION, hw_string=DEFAULT_HW_STRING, cd=b""):
    if not 0 <= hw_version <= 255:
        raise ValueError("the hardware version number is one byte (0 to 255)")
    if len(hw_string) >= HW_STRING_SIZE:
        raise ValueError("the hardware version text holds at most %d bytes" % (HW_STRING_SIZE - 1))
    if len(cd) > CD_MAX:
        raise ValueError("the certification declaration holds at most %d bytes" % CD_MAX)
    body = (bytes((hw_version,)) + hw_string.ljust(HW_STRING_SIZE, b"\0") + b"\0" + cd.ljust(CD_MAX, b"\0")
            + len(cd).to_bytes(2, "little"))
    return frame(INITIALIZATION, body)


def switch_state(on):
    return frame(SWITCH_STATE, bytes((SWITCH_ON if on else SWITCH_OFF,)))


def startup_mode(mode):
    return frame(STARTUP_MODE, bytes((mode,)))


def _text(field):
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


def parse(payload):
    """A device frame as (type, dict of its fields), or None for one that breaks the format."""
    payload = bytes(payload)
    if len(payload) != FRAME_SIZE or payload[0] >= len(TYPE_NAMES):
        return None
    kind = payload[0]
    if kind == SWITCH_STATE:
        return kind, {"state": payload[2]}
    if kind == PAIRING_CODES:
        return kind, {"qr_code": _text(payload[2:2 + QR_SIZE]),
                      "manual_code": _text(payload[2 + QR_SIZE:2 + QR_SIZE + MANUAL_SIZE])}
    if kind == COMMISSION_STATUS:
        return kind, {"status": payload[2]}
    if kind == FABRIC_COUNT:
        return kind, {"fabric_count": payload[2]}
    return kind, {}


def describe(payload):
    """One line (or a few, for the pairing codes) for a device frame."""
    parsed = parse(payload)
    if parsed is None:
        payload = bytes(payload)
        return "malformed Matter frame (%d bytes): %s" % (len(payload), payload[:16].hex(" "))
    kind, fields = parsed
    if kind == BACKEND_READY:
        return "backend ready"
    if kind == SWITCH_STATE:
        state = fields["state"]
        return "light %s" % (SWITCH_NAMES[state] if state < len(SWITCH_NAMES) else "state %d" % state)
    if kind == PAIRING_CODES:
        return "pairing codes: QR %s, manual code %s" % (fields["qr_code"] or "(none)",
                                                         fields["manual_code"] or "(none)")
    if kind == COMMISSION_STATUS:
        status = fields["status"]
        return "commissioning %s" % (STATUS_NAMES[status] if status < len(STATUS_NAMES) else
                                     "status %d" % status)
    if kind == FABRIC_COUNT:
        return "fabrics: %d" % fields["fabric_count"]
    return "%s frame from the device" % TYPE_NAMES[kind]


def draw_qr(text, out=None):
    """The QR code drawn in the terminal by qrencode, where it is installed; False otherwise."""
    out = out or sys.stdout
    tool = shutil.which("qrencode")
    if tool is None or not text:
        return False
    try:
        picture = subprocess.run([tool, "-t", "UTF8", "-o", "-", text], capture_output=True, text=True,
                                 timeout=10.0)
    except (OSError, subprocess.TimeoutExpired):
        return False
    if picture.returncode != 0:
        return False
    out.write(picture.stdout)
    out.flush()
    return True


# ------------------------------------------------------------------ the verb

HW_TEXT = Text("hardware version text", empty=True, max_bytes=HW_STRING_SIZE - 1)
HW_VERSION = Count(0, 255, "hardware version", prefixes=True)


@ruled(HW_TEXT.rule)
def hw_string(text):
    return HW_TEXT(text).encode("utf-8")


def register(sub):
    p = sub.add_parser("matter", help="the device's Matter light: start-up, commissioning, on/off, reset",
                       description="`matter init` sends the start-up handshake and waits for the device's "
                       "BackendReady (the device waits 5 s after its link is up: `kelu-host run --matter` "
                       "sends it in time; a service that is running already is a success); `matter "
                       "commission` opens the commissioning window and prints the pairing codes (the QR code "
                       "drawn with qrencode where it is installed); `matter state on|off|toggle` switches the "
                       "light; `matter startup off|on|toggle|last` sets how it starts; `matter reset` removes "
                       "every fabric; `matter watch` prints the device's Matter frames as they come.")
    add_client_options(p)
    actions = p.add_subparsers(dest="action", metavar="ACTION")
    pi = actions.add_parser("init", help="send Initialization and wait for BackendReady")
    pi.add_argument("--hw-version", type=HW_VERSION, default=DEFAULT_HW_VERSION, metavar="N",
                    help=described("hardware version number (default 1)", HW_VERSION))
    pi.add_argument("--hw-string", type=hw_string, default=DEFAULT_HW_STRING, metavar="TEXT",
                    help=described("hardware version text (default \"1\")", hw_string))
    pi.add_argument("--cd", type=PATH, metavar="FILE",
                    help=described("the certification declaration, a regular file of at most %d bytes "
                                   "(default: none)" % CD_MAX, PATH))
    actions.add_parser("commission", help="open the commissioning window and show the pairing codes")
    ps = actions.add_parser("state", help="switch the light")
    ps.add_argument("value", choices=("on", "off", "toggle"))
    pm = actions.add_parser("startup", help="set the light's state at start-up")
    pm.add_argument("mode", choices=tuple(STARTUP_MODES))
    actions.add_parser("reset", help="remove every fabric (factory reset of the Matter data)")
    pw = actions.add_parser("watch", help="print the device's Matter frames as they come")
    pw.add_argument("--duration", type=SECONDS, metavar="S", help=described("stop after S seconds", SECONDS))
    pw.add_argument("--count", type=COUNT, metavar="N", help=described("stop after N frames", COUNT))
    for q in actions.choices.values():
        # After the action too; SUPPRESS keeps a --run-dir given before it.
        q.add_argument("--run-dir", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
        q.add_argument("--timeout", type=WAIT_LIMIT, default=argparse.SUPPRESS, metavar="S",
                       help=described("seconds to wait for the device's answer (default 15)", WAIT_LIMIT))
    p.set_defaults(func=matter, parser=p)


def matter(args):
    if args.action is None:
        args.parser.error("an action is needed: init, commission, state, startup, reset or watch")
    if args.action == "init" and args.cd is not None:
        try:
            args.cd_bytes = read_regular(args.cd, CD_MAX + 1)
        except OSError as e:
            args.parser.error("--cd: cannot read %s: %s" % (args.cd, e.strerror))
        except NotRegular as e:
            args.parser.error("--cd: %s" % e)
        if len(args.cd_bytes) > CD_MAX:
            args.parser.error("--cd: the certification declaration holds at most %d bytes" % CD_MAX)
    return client_verb(body)(args)


def body(client, args):
    if args.action == "watch":
        return watch(client, args)
    client.own(CHANNEL)
    try:
        return ACTIONS[args.action](client, args)
    finally:
        client.release(CHANNEL)


def _subscribe(client):
    """Subscribes; the kept frames (the last of each type) by type, and the count of kept messages."""
    kept_count = client.subscribe(CHANNEL)
    kept = {}
    for _ in range(kept_count):
        msg = client.next_message(timeout=TIMEOUT)
        if msg is None:
            break
        parsed = parse(msg.data)
        if parsed is not None:
            kept[parsed[0]] = parsed[1]
    return kept


def _wait_for(client, kinds, timeout):
    """The first new frame of one of the kinds: (type, fields), or None at the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        msg = client.next_message(timeout=min(left, 0.5))
        if msg is None or msg.kept:
            continue
        parsed = parse(msg.data)
        if parsed is not None and parsed[0] in kinds:
            return parsed


def _timeout(args):
    return getattr(args, "timeout", TIMEOUT)


class DeviceLog:
    """The device's log port since its last boot, from the file the daemon's run writes (its state names it
    and where this boot's lines begin); empty for an attached run, whose log is not the daemon's."""

    def __init__(self, client):
        state = client.state()
        self.path = state.get("log")
        self.start = state.get("log_start") or 0

    def lines(self):
        if not self.path:
            return []
        try:
            with open(self.path, "rb") as f:
                f.seek(self.start)
                return f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return []

    def find(self, *needles):
        """The first line since the boot that holds every needle, without its colours; None without one."""
        for line in self.lines():
            if all(n in line for n in needles):
                return _ANSI.sub("", line).strip()
        return None

    def gave_up(self):
        """The service's start-up failure line ("Failed to start: 0x32" when no Initialization came)."""
        return self.find(GAVE_UP, GAVE_UP_TEXT)


_ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


def _fail(text):
    print("kelu-host matter: %s" % text, file=sys.stderr)
    return cli.EXIT_LINK_ERROR


def _gave_up_reason(line):
    return "the device's Matter service has given up (its log: \"%s\"): it waits 5 s for Initialization " \
           "after the link is up; %s" % (line, RESTART_HINT)


def do_init(client, args):
    kept = _subscribe(client)
    if BACKEND_READY in kept:
        print("matter: backend ready (the service was already running)")
        return cli.EXIT_OK
    log = DeviceLog(client)
    line = log.gave_up()
    if line is not None:
        return _fail(_gave_up_reason(line))
    client.send(CHANNEL, initialization(args.hw_version, args.hw_string, getattr(args, "cd_bytes", b"")))
    # The answer, or the service's failure in the log as soon as it shows: no need to sit out the time-out.
    deadline = time.monotonic() + _timeout(args)
    while time.monotonic() < deadline:
        if _wait_for(client, (BACKEND_READY,), min(0.5, max(0.0, deadline - time.monotonic()))) is not None:
            print("matter: backend ready")
            return cli.EXIT_OK
        line = log.gave_up()
        if line is not None:
            return _fail(_gave_up_reason(line))
    return _fail("no BackendReady within %.0f s (the device gives up 5 s after its channel opens; see its log)"
                 % _timeout(args))


def _no_codes_reason(client, kept):
    """Why the device sent empty pairing codes, from its log where it says."""
    log = DeviceLog(client)
    line = log.find(NO_PASSCODE)
    if line is not None:
        return ("the device has no setup passcode (its log: \"%s\"): its key store lacks the Matter setup "
                "records; for development, `kelu-host provision-dev` writes test ones" % line)
    line = log.gave_up()
    if line is not None:
        return "Matter is not started on the device: %s" % _gave_up_reason(line)
    if BACKEND_READY not in kept:
        return ("Matter is not started on the device (no BackendReady since its boot): send Initialization "
                "with `kelu-host matter init`, or %s" % RESTART_HINT)
    return "the device could not make the pairing codes (see its log)"


def do_commission(client, args):
    kept = _subscribe(client)
    # A service that gave up at start-up may never answer: say so before asking.
    line = DeviceLog(client).gave_up() if BACKEND_READY not in kept else None
    if line is not None:
        return _fail("Matter is not started on the device: %s" % _gave_up_reason(line))
    client.send(CHANNEL, frame(COMMISSION))
    got = _wait_for(client, (PAIRING_CODES,), _timeout(args))
    if got is None:
        return _fail("no pairing codes within %.0f s%s" % (
            _timeout(args), "" if BACKEND_READY in kept else " (Matter is not started on the device: no "
            "BackendReady since its boot; `kelu-host matter init` starts it)"))
    codes = got[1]
    if not codes["qr_code"] and not codes["manual_code"]:
        return _fail("the device sent empty pairing codes: %s" % _no_codes_reason(client, kept))
    print("QR code: %s" % (codes["qr_code"] or "(none)"))
    print("manual code: %s" % (codes["manual_code"] or "(none)"))
    sys.stdout.flush()
    draw_qr(codes["qr_code"])
    return cli.EXIT_OK


def do_state(client, args):
    kept = _subscribe(client)
    if args.value == "toggle":
        state = kept.get(SWITCH_STATE, {}).get("state")
        if state not in (SWITCH_OFF, SWITCH_ON):
            print("kelu-host matter: the light's state is not known yet (no SwitchState from the device)",
                  file=sys.stderr)
            return cli.EXIT_LINK_ERROR
        on = state == SWITCH_OFF
    else:
        on = args.value == "on"
    client.send(CHANNEL, switch_state(on))
    # The device answers only a change: a light already in that state says nothing.
    if kept.get(SWITCH_STATE, {}).get("state") == (SWITCH_ON if on else SWITCH_OFF):
        print("matter: light %s (unchanged)" % ("on" if on else "off"))
        return cli.EXIT_OK
    got = _wait_for(client, (SWITCH_STATE,), _timeout(args))
    if got is None:
        print("kelu-host matter: the device did not report the light %s" % ("on" if on else "off"),
              file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    print("matter: %s" % describe(frame(SWITCH_STATE, bytes((got[1]["state"],)))))
    return cli.EXIT_OK


def do_startup(client, args):
    client.send(CHANNEL, startup_mode(STARTUP_MODES[args.mode]))
    print("matter: start-up mode %s" % args.mode)
    return cli.EXIT_OK


def do_reset(client, args):
    kept = _subscribe(client)
    client.send(CHANNEL, frame(RESET))
    count = kept.get(FABRIC_COUNT, {}).get("fabric_count")
    # Each removal reports the count; nothing comes without fabrics.
    while count:
        got = _wait_for(client, (FABRIC_COUNT,), _timeout(args))
        if got is None:
            print("kelu-host matter: the fabric count stayed at %d" % count, file=sys.stderr)
            return cli.EXIT_LINK_ERROR
        count = got[1]["fabric_count"]
        print("matter: fabrics: %d" % count, flush=True)
    print("matter: reset")
    return cli.EXIT_OK


ACTIONS = {
    "init": do_init,
    "commission": do_commission,
    "state": do_state,
    "startup": do_startup,
    "reset": do_reset,
}


def watch(client, args):
    kept_count = client.subscribe(CHANNEL)
    t0 = time.monotonic()
    deadline = None if args.duration is None else t0 + args.duration
    seen = 0
    print("kelu-host matter: watching the device's Matter frames (Ctrl-C to stop)%s"
          % (", the last of each type first" if kept_count else ""), file=sys.stderr)
    while args.count is None or seen < args.count:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        msg = client.next_message(timeout=0.5 if left is None else min(left, 0.5))
        if msg is None:
            continue
        line = describe(msg.data)
        print("[%8.3f]%s %s" % (time.monotonic() - t0, " (kept)" if msg.kept else "", line), flush=True)
        parsed = parse(msg.data)
        if parsed is not None and parsed[0] == PAIRING_CODES:
            draw_qr(parsed[1]["qr_code"])
        seen += 1
    return cli.EXIT_OK
