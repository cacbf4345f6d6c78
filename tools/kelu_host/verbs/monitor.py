"""kelu-host monitor: watch the link of an already running kelu-sim."""

import os
import sys
import threading
import time
from pathlib import Path

from .. import buildinfo, cli, rundirs
from ..daemon import refuse_if_served
from ..link import LinkState
from .common import (PATH, Display, described, UsageError, add_link_options, open_link, parse_announce,
                     subscribe, summary, watch)


def register(sub):
    p = sub.add_parser("monitor", help="connect to a running kelu-sim's link socket and watch the link",
                       description="Connect as the host to the link socket of a kelu-sim that is "
                       "already running (best started with --wait-for-host, since the firmware's "
                       "synchronisation window is 2 s from boot), synchronise and show the link.")
    p.add_argument("--link", type=PATH, help=described("link socket (default: <run dir>/link.sock)", PATH))
    p.add_argument("--run-dir", type=PATH, help=described("kelu-sim's run folder (default: the first with a link "
                   "socket of .kelu-sim/current, kelu-sim's own default ./.kelu-sim, and the tree's .kelu-sim)",
                   PATH))
    p.add_argument("--log", type=PATH, help=described("the file kelu-sim writes its log port to (its --log), to "
                   "name and follow", PATH))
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


def _default_link():
    """The first link socket of the run folders a bare `monitor` looks in; UsageError naming them all when
    there is none, or when a daemon holds the link it found."""
    looked = []
    for folder in (rundirs.resolve(), Path(os.path.abspath(".kelu-sim")), buildinfo.SOURCE_DIR / ".kelu-sim"):
        path = folder / "link.sock"
        if path in looked:
            continue
        looked.append(path)
        if path.exists():
            try:
                refuse_if_served(folder)
            except RuntimeError as e:
                raise UsageError("%s, which holds the link of %s: watch it with `kelu-host status`" % (e, path))
            return path
    raise UsageError("no link socket at %s: start kelu-sim --wait-for-host, or give --link or --run-dir"
                     % ", ".join(str(p) for p in looked))


def monitor(args):
    display = Display(quiet_frames=args.quiet_frames)
    try:
        if args.link:
            path = Path(args.link)
        elif args.run_dir:
            path = Path(args.run_dir) / "link.sock"
        else:
            path = _default_link()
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
