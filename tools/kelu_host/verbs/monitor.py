"""kelu-host monitor: watch the link of an already running kelu-sim."""

import errno
import os
import socket
import sys
import threading
import time
from pathlib import Path

from .. import buildinfo, cli, rundirs
from ..daemon import refuse_if_served
from ..link import Link, LinkState, _unix_path
from ..trust import Untrusted, connect_checked
from .common import (PATH, Display, described, UsageError, add_link_options, link_hash, open_link,
                     parse_announce, subscribe, summary, watch)


def register(sub):
    p = sub.add_parser("monitor", help="connect to a running kelu-sim's link socket and watch the link",
                       description="Connect as the host to the link socket of a kelu-sim that is "
                       "already running (best started with --wait-for-host, since the firmware's "
                       "synchronisation window is 2 s from boot), synchronise and show the link.")
    p.add_argument("--link", type=PATH, help=described("link socket (default: <run dir>/link.sock)", PATH))
    p.add_argument("--run-dir", type=PATH, help=described("kelu-sim's run folder (default: the first of "
                   ".kelu-sim/current, kelu-sim's own default ./.kelu-sim, and the tree's .kelu-sim whose link "
                   "socket takes a connection and whose run no daemon serves)", PATH))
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


# A link socket file that nobody listens on: left by a kelu-sim that has ended.
_ENDED = (errno.ECONNREFUSED, errno.ENOENT, errno.ENOTSOCK)


def _default_link():
    """(path, connected socket) of the first link socket of the run folders a bare `monitor` looks in that
    takes a connection: a kelu-sim that is up and that no daemon holds. Socket files that ended runs left
    are passed over, and so are runs a daemon serves; UsageError naming every place when none is left. The
    connection found is the link's own: a kelu-sim --wait-for-host powers on as it comes."""
    looked, served = [], []
    for folder in (rundirs.resolve(), Path(".kelu-sim"), buildinfo.SOURCE_DIR / ".kelu-sim"):
        folder = Path(os.path.abspath(folder))
        path = folder / "link.sock"
        if path in looked:
            continue
        looked.append(path)
        if not path.exists():
            continue
        try:
            refuse_if_served(folder)
        except RuntimeError as e:
            served.append("%s, which holds the link of %s" % (e, path))
            continue
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            connect_checked(sock, path, _unix_path(path), "the link socket")
        except Untrusted as e:
            sock.close()
            raise UsageError(str(e))
        except OSError as e:
            sock.close()
            if e.errno in _ENDED:
                continue
            raise UsageError("cannot connect to the link socket %s: %s" % (path, e.strerror or e))
        return path, sock
    reason = "no kelu-sim takes a host at %s (a socket file there with nobody listening is left from a run " \
             "that ended)" % ", ".join(str(p) for p in looked)
    if served:
        reason += "; %s: watch that run with `kelu-host status`" % "; ".join(served)
    raise UsageError(reason + ": start kelu-sim --wait-for-host, or give --link or --run-dir")


def monitor(args):
    display = Display(quiet_frames=args.quiet_frames)
    try:
        announce = parse_announce(args.announce)
        if args.link or args.run_dir:
            path = Path(args.link) if args.link else Path(args.run_dir) / "link.sock"
            link = open_link(path, args, announce)
        else:
            git_hash = link_hash(args)  # a bad hash is refused before a device is powered on
            path, sock = _default_link()
            link = Link(sock, git_hash, announce=announce, handshake_timeout=args.handshake_timeout,
                        heartbeat_interval=args.heartbeat)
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
