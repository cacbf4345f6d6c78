"""kelu-host lights: drive the status light (a preset, the brightness) or watch it.

Channel StatusLights takes 6-byte commands and answers nothing: RunPreset is id 0, the preset (Off 0,
StaticColor 1, Fade 2, RainbowGradient 3, Blink 4) and the colour as b, g, r, a; SetBrightness is id 1 and
the percentage 0..100, then four ignored bytes. The verb refuses what the device would drop, so nothing
wrong goes out; a test that needs a bad message sends it raw through the host socket.

`--watch` shows the light itself, which is the board's and not the link's: it reads the simulator's
control socket in the run folder, the only verb that does.
"""

import argparse
import json
import os
import socket
import sys
import time

from .. import cli, rundirs
from ..trust import Untrusted, connect_checked
from .arguments import Count, ruled
from .common import SECONDS, add_client_options, client_verb, described

PRESETS = {"off": 0, "static": 1, "fade": 2, "rainbow": 3, "blink": 4}
# The device's own names are taken as well.
PRESET_ALIASES = {"staticcolor": "static", "static-color": "static", "rainbowgradient": "rainbow",
                  "rainbow-gradient": "rainbow"}
DEFAULT_COLOUR = (255, 255, 255)
CONTROL_SOCKET = "control.sock"


@ruled("off, static, fade, rainbow or blink")
def preset_name(text):
    name = PRESET_ALIASES.get(text.lower(), text.lower())
    if name not in PRESETS:
        raise argparse.ArgumentTypeError("unknown preset %r (off, static, fade, rainbow, blink)" % text)
    return name


@ruled("six hex digits RRGGBB, '#' before them allowed")
def colour(text):
    """RRGGBB in hex, with or without a leading '#'."""
    digits = text[1:] if text.startswith("#") else text
    if len(digits) != 6 or any(c not in "0123456789abcdefABCDEF" for c in digits):
        raise argparse.ArgumentTypeError("bad colour %r: six hex digits RRGGBB" % text)
    return tuple(int(digits[i:i + 2], 16) for i in (0, 2, 4))


percent = Count(0, 100, "brightness")


def run_preset_message(preset, rgb):
    r, g, b = rgb
    return bytes((0, PRESETS[preset], b, g, r, 255))


def brightness_message(value):
    return bytes((1, value, 0, 0, 0, 0))


def register(sub):
    p = sub.add_parser("lights", help="run a status-light preset, set its brightness, or watch the light",
                       description="`lights preset NAME [--color RRGGBB]` runs a preset (off, static, "
                       "fade, rainbow, blink; the colour defaults to white, and rainbow ignores it); "
                       "`lights brightness X` sets the brightness in percent (0 to 100); `lights --watch` "
                       "shows the light as it changes, in its true colour where the terminal has "
                       "colours.")
    add_client_options(p)
    p.add_argument("--watch", action="store_true", help="show the light live (from the simulator's "
                   "control socket) until Ctrl-C or --duration")
    p.add_argument("--duration", type=SECONDS, metavar="S",
                   help=described("with --watch: stop after S seconds", SECONDS))
    actions = p.add_subparsers(dest="action", metavar="ACTION")
    pp = actions.add_parser("preset", help="run a preset")
    pp.add_argument("name", type=preset_name, help=described("the preset", preset_name))
    pp.add_argument("--color", "--colour", dest="color", type=colour, metavar="RRGGBB",
                    help=described("the preset's colour (default FFFFFF)", colour))
    pb = actions.add_parser("brightness", help="set the brightness")
    pb.add_argument("percent", type=percent, help=described("the brightness in percent", percent))
    for q in (pp, pb):
        # After the action too; SUPPRESS keeps a --run-dir given before it.
        q.add_argument("--run-dir", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    p.set_defaults(func=lights, parser=p)


def lights(args):
    if args.watch:
        if args.action is not None:
            args.parser.error("--watch takes no action")
        return watch(args)
    if args.action is None:
        args.parser.error("an action (preset or brightness) or --watch is needed")
    if args.duration is not None:
        args.parser.error("--duration goes with --watch")
    return client_verb(send)(args)


def send(client, args):
    if args.action == "preset":
        rgb = (0, 0, 0) if args.name == "off" else (args.color or DEFAULT_COLOUR)
        client.send("StatusLights", run_preset_message(args.name, rgb))
        shown = "" if args.name in ("off", "rainbow") else " #%02X%02X%02X" % rgb
        print("status light: %s%s" % (args.name, shown))
    else:
        client.send("StatusLights", brightness_message(args.percent))
        print("status light: brightness %d %%" % args.percent)
    return cli.EXIT_OK


# ----------------------------------------------------------------- watch

def colour_mode(out):
    """"24bit", "256" or None (plain text) for the terminal behind out."""
    if not out.isatty() or os.environ.get("NO_COLOR") or os.environ.get("TERM", "dumb") == "dumb":
        return None
    if os.environ.get("COLORTERM", "").lower() in ("truecolor", "24bit"):
        return "24bit"
    return "256" if "256color" in os.environ.get("TERM", "") else None


def background(rgb, mode):
    r, g, b = rgb
    if mode == "24bit":
        return "\x1b[48;2;%d;%d;%dm" % (r, g, b)
    # The 6 x 6 x 6 cube of the 256-colour palette.
    return "\x1b[48;5;%dm" % (16 + 36 * round(r / 51) + 6 * round(g / 51) + round(b / 51))


def picture(rgb, mode):
    text = "#%02X%02X%02X  red %3d  green %3d  blue %3d" % (rgb + rgb)
    if mode is None:
        return text
    return "%s        \x1b[0m  %s" % (background(rgb, mode), text)


def watch(args):
    path = rundirs.resolve(args.run_dir) / CONTROL_SOCKET
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        connect_checked(sock, path, str(path), "the simulator's %s" % CONTROL_SOCKET)
    except Untrusted:
        sock.close()
        raise
    except OSError as e:
        sock.close()
        print("kelu-host lights: no simulator's control socket at %s (%s): start the device with "
              "`tools/kelu-host run`, or name its run folder with --run-dir" % (path, e.strerror or e),
              file=sys.stderr)
        return cli.EXIT_NO_DAEMON
    out = sys.stdout
    mode = colour_mode(out)
    t0 = time.monotonic()
    deadline = None if args.duration is None else t0 + args.duration
    last = None
    try:
        try:
            sock.sendall(b'{"op": "lights", "id": "watch"}\n')
        except OSError:
            pass  # a socket that refused this client has said why, in a line still to be read
        buffer = b""
        while True:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return cli.EXIT_OK
            sock.settimeout(0.5 if left is None else min(left, 0.5))
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                print("\nkelu-host lights: %s failed: %s" % (CONTROL_SOCKET, e.strerror or e), file=sys.stderr)
                return cli.EXIT_LINK_ERROR
            if not chunk:
                print("\nkelu-host lights: the simulator closed its control socket", file=sys.stderr)
                return cli.EXIT_LINK_ERROR
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                status = _watch_line(message, out, mode, t0, last)
                if isinstance(status, int):
                    return status
                last = status if status is not None else last
    finally:
        sock.close()
        if mode is not None:
            out.write("\n")
            out.flush()


def _watch_line(message, out, mode, t0, last):
    """Shows one control-socket line: the colour (returned) or the exit status when the board is gone."""
    if message.get("event") == "power" and message.get("state") == "off":
        print("\nkelu-host lights: the device powered off", file=sys.stderr)
        return cli.EXIT_OK
    if message.get("event") == "crash":
        print("\nkelu-host lights: the firmware crashed", file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    if "id" not in message and message.get("ok") is False:  # the socket's own word: too many clients...
        print("kelu-host lights: %s: %s" % (CONTROL_SOCKET, message.get("error")), file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    if message.get("id") == "watch" and not message.get("ok"):
        print("kelu-host lights: %s" % message.get("error"), file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    if message.get("event") != "lights" and message.get("id") != "watch":
        return None
    rgb = (message["red"], message["green"], message["blue"])
    if rgb == last:
        return None
    if mode is None:
        out.write("[%8.3f] %s\n" % (time.monotonic() - t0, picture(rgb, None)))
    else:
        out.write("\r\x1b[K%s" % picture(rgb, mode))  # one live line, redrawn in place
    out.flush()
    return rgb
