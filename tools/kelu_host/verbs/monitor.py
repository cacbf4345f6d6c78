"""kelu-host monitor: watch the link of an already running kelu-sim."""

import sys
import threading
import time
from pathlib import Path

from .. import cli
from ..link import LinkState
from .common import (Display, UsageError, add_link_options, open_link, parse_announce,
                     subscribe, summary, watch)


def register(sub):
    p = sub.add_parser("monitor", help="connect to a running kelu-sim's link socket and watch the link",
                       description="Connect as the host to the link socket of a kelu-sim that is "
                       "already running (best started with --wait-for-host, since the firmware's "
                       "synchronisation window is 2 s from boot), synchronise and show the link.")
    p.add_argument("--link", help="link socket (default: <run dir>/link.sock)")
    p.add_argument("--run-dir", default=".kelu-sim", help="kelu-sim's run folder (default ./.kelu-sim)")
    p.add_argument("--log", help="the file kelu-sim writes its log port to (its --log), to name and follow")
    p.add_argument("--show-log", action="store_true", help="print the lines added to --log")
    add_link_options(p)
    p.set_defaults(func=monitor)


def _follow(path, display, stop):
    # The simulator writes the file; follow it from its current end.
    try:
        f = open(path, "rb")
    except OSError as e:
        display.say("log: cannot open %s: %s" % (path, e.strerror))
        return
    with f:
        f.seek(0, 2)
        pending = b""
        while not stop.is_set():
            chunk = f.readline()
            if not chunk:
                time.sleep(0.1)
                continue
            pending += chunk
            if pending.endswith(b"\n"):
                display.say("log| " + pending.decode("utf-8", "replace").rstrip("\r\n"))
                pending = b""


def monitor(args):
    display = Display(quiet_frames=args.quiet_frames)
    path = Path(args.link) if args.link else Path(args.run_dir) / "link.sock"
    try:
        announce = parse_announce(args.announce)
        link = open_link(path, args, announce)
    except UsageError as e:
        print("kelu-host monitor: %s" % e, file=sys.stderr)
        return cli.EXIT_USAGE
    stop = threading.Event()
    if args.log:
        display.say("log port -> %s" % args.log)
        if args.show_log:
            threading.Thread(target=_follow, args=(args.log, display, stop), daemon=True).start()
    display.say("link: connected to %s; host present, waiting for the handshake" % path)
    events = subscribe(link)
    link.start()
    try:
        ok = watch(link, display, events, duration=args.duration)
    except KeyboardInterrupt:
        ok = link.state is LinkState.SYNCED
    finally:
        summary(link, display)
        stop.set()
        link.close()
    return cli.EXIT_OK if ok else cli.EXIT_LINK_ERROR
