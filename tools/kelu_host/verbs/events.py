"""kelu-host events: the device's input events (buttons, mode switch, encoder) as they come.

Channel Input carries one 4-byte event a message: the device (Button 0, Switch 1, Encoder 2), a reserved
byte, then for a button its number (Ok 0, Back 1, Start 2) and the action (Press 0, Release 1), for the
switch the position entered (Kelu 0, Status 1, Off 2, Apps 3, Settings 4), for the encoder a signed 16-bit
little-endian delta. The device sends the state held at power-up twice (once as the state, once when the
channel opens): a program that counts presses must not count those.
"""

import struct
import sys
import time

from .. import cli
from .common import COUNT, SECONDS, add_client_options, client_verb, described

BUTTONS = ("Ok", "Back", "Start")
ACTIONS = ("press", "release")
POSITIONS = ("Kelu", "Status", "Off", "Apps", "Settings")


def describe(payload):
    """One line for an input event; anything that breaks the format is shown as such, with its bytes."""
    payload = bytes(payload)
    if len(payload) != 4:
        return "malformed input event (%d bytes): %s" % (len(payload), payload.hex(" "))
    device, value, extra = payload[0], payload[2], payload[3]
    if device == 0 and value < len(BUTTONS) and extra < len(ACTIONS):
        return "button %s %s" % (BUTTONS[value], ACTIONS[extra])
    if device == 1 and value < len(POSITIONS):
        return "switch %s" % POSITIONS[value]
    if device == 2:
        return "encoder %+d" % struct.unpack("<h", payload[2:4])[0]
    return "unknown input event: %s" % payload.hex(" ")


def register(sub):
    p = sub.add_parser("events", help="print the device's input events as they come",
                       description="Print each input event the device sends (button press or release, "
                       "switch position entered, encoder turn with its signed steps), with the seconds "
                       "since the verb started, until Ctrl-C, --duration or --count.")
    add_client_options(p)
    p.add_argument("--duration", type=SECONDS, metavar="S", help=described("stop after S seconds", SECONDS))
    p.add_argument("--count", type=COUNT, metavar="N", help=described("stop after N events", COUNT))
    p.set_defaults(func=client_verb(body))


def body(client, args):
    client.subscribe("Input")
    t0 = time.monotonic()
    deadline = None if args.duration is None else t0 + args.duration
    seen = 0
    print("kelu-host events: waiting for input events (Ctrl-C to stop)", file=sys.stderr)
    while args.count is None or seen < args.count:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        msg = client.next_message(timeout=0.5 if left is None else min(left, 0.5))
        if msg is None:
            continue
        print("[%8.3f] %s" % (time.monotonic() - t0, describe(msg.data)), flush=True)
        seen += 1
    return cli.EXIT_OK
