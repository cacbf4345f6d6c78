"""What the session verbs share: link options and the live display."""

import queue
import sys
import threading
import time

from ..buildinfo import BuildInfoError, default_build_dir, resolve_hash
from ..channels import DEFAULT_ANNOUNCED, channel_name, parse_channel
from .arguments import Count, Text, Time, described

# What most verbs take: a time of 0 or more seconds, a time-out (more than 0), a file or folder name.
SECONDS = Time()
COUNT = Count()
WAIT_LIMIT = Time(above_low=True)
PATH = Text("file name")
HASH = Text("hash")
ANNOUNCE = Text("channel list")


class UsageError(Exception):
    pass


def add_link_options(p):
    g = p.add_argument_group("link")
    g.add_argument("--hash", type=HASH, help=described("the firmware build's 8-digit git hash "
                   "(default: read from <build dir>/git_hash)", HASH))
    g.add_argument("--build-dir", type=PATH, help=described("build folder (default: build/sim of this tree, "
                   "or $KELU_BINARY_DIR)", PATH))
    g.add_argument("--announce", type=ANNOUNCE, default=None, metavar="LIST",
                   help=described("channels to announce ready, comma-separated numbers or names; "
                                  "'none' for none (default: 0 to 9; run: 0 to 10)", ANNOUNCE))
    g.add_argument("--handshake-timeout", type=WAIT_LIMIT, default=5.0, metavar="S",
                   help=described("seconds to wait for the firmware's handshake (default 5)", WAIT_LIMIT))
    g.add_argument("--heartbeat", type=SECONDS, default=5.0, metavar="S",
                   help=described("period of the host's own heartbeat, 0 for none (default 5)", SECONDS))
    g.add_argument("--duration", type=SECONDS, default=None, metavar="S",
                   help=described("stop after this many seconds (default: until Ctrl-C)", SECONDS))
    g.add_argument("--quiet-frames", action="store_true",
                   help="do not print a line per received channel frame")


def parse_announce(text):
    if text is None:
        return DEFAULT_ANNOUNCED
    if text.strip().lower() == "none":
        return ()
    try:
        return tuple(parse_channel(t.strip()) for t in text.split(",") if t.strip())
    except ValueError as e:
        raise UsageError("--announce: %s" % e)


def link_hash(args):
    try:
        return resolve_hash(args.hash, args.build_dir or default_build_dir())
    except BuildInfoError as e:
        raise UsageError(str(e))


# The link's module is imported where a verb opens a link of its own: the verbs of the daemon, which only
# talk to its socket, start without it.

def open_link(path, args, announce, **kwargs):
    from ..link import Link
    from ..trust import Untrusted

    try:
        link = Link.connect(path, link_hash(args), announce=announce,
                            handshake_timeout=args.handshake_timeout,
                            heartbeat_interval=args.heartbeat, **kwargs)
    except OSError as e:
        raise UsageError("cannot connect to the link socket %s: %s" % (path, e.strerror or e))
    except Untrusted as e:
        raise UsageError(str(e))
    return link


class Display:
    """Prints link events with the time since the session began."""

    def __init__(self, out=None, quiet_frames=False):
        self.out = out or sys.stdout
        self.t0 = time.monotonic()
        self.quiet_frames = quiet_frames
        self._lock = threading.Lock()

    def say(self, text, at=None):
        t = (at if at is not None else time.monotonic()) - self.t0
        with self._lock:
            self.out.write("[%8.3f] %s\n" % (t, text))
            self.out.flush()


def subscribe(link):
    """The queue of the link's events; take it before link.start() so the
    first events are not missed."""
    events = queue.Queue()
    link.add_observer(events.put)
    return events


def watch(link, display, events, *, duration=None, should_stop=None):
    """Show the link until it stops, `duration` ends or should_stop() returns
    a text (printed as the reason). Returns True when the link is still up."""
    from ..link import LinkState

    deadline = None if duration is None else time.monotonic() + duration
    late_shown = False
    last_hb = None
    while True:
        try:
            ev = events.get(timeout=0.2)
        except queue.Empty:
            ev = None
        if ev is not None:
            if ev.kind == "synced":
                display.say("link: synced (hash %s)" % link.git_hash.decode(), ev.time)
            elif ev.kind == "fw_ready":
                display.say("firmware ready: %s (%d)%s" % (channel_name(ev.channel), ev.channel,
                            "" if ev.detail else ", again"), ev.time)
            elif ev.kind == "heartbeat":
                gap = "" if last_hb is None else " (+%.3f s)" % (ev.time - last_hb)
                display.say("heartbeat %d%s" % (ev.detail, gap), ev.time)
                last_hb = ev.time
                late_shown = False
            elif ev.kind == "frame" and not display.quiet_frames:
                display.say("rx %s (%d): %d bytes" % (channel_name(ev.channel), ev.channel, ev.size), ev.time)
            elif ev.kind == "stall":
                display.say("host stall: the link socket was not read for %.0f ms" % (ev.detail.duration * 1000),
                            ev.time)
            elif ev.kind == "stopped":
                display.say("link: stopped: %s" % ev.detail, ev.time)
                return False
            continue
        if link.state is LinkState.STOPPED:
            display.say("link: stopped: %s" % link.error)
            return False
        if link.heartbeats.is_late(since=link.synced_at) and not late_shown:
            display.say("heartbeat late: none for %.1f s (expected every 5 s)"
                        % (time.monotonic() - (link.heartbeats.last or link.synced_at)))
            late_shown = True
        if should_stop:
            reason = should_stop()
            if reason:
                display.say(reason)
                return link.state is LinkState.SYNCED
        if deadline is not None and time.monotonic() >= deadline:
            return link.state is LinkState.SYNCED


def summary(link, display):
    from ..link import StopReason

    ready = ", ".join("%s (%d)" % (channel_name(c), c) for c in sorted(link.fw_ready)) or "none"
    display.say("summary: link %s; firmware ready: %s; heartbeats received %d; "
                "frames received %d, sent %d"
                % (link.state.value + (" (%s)" % link.error if link.error and
                                       link.error.reason is not StopReason.CLOSED else ""),
                   ready, link.heartbeats.count, link.frames_received, link.frames_sent))


# ------------------------------------------------------- verbs of the daemon

def add_client_options(p):
    """--run-dir for a verb that talks to the daemon."""
    p.add_argument("--run-dir", type=PATH, help=described("run folder of the device (default: .kelu-sim/current, "
                   "where `kelu-host run` points it; $KELU_RUN_BASE/current when that is set)", PATH))


def client_verb(body):
    """A verb's function from body(client, args) -> exit status: connects to
    the daemon and turns each failure into one line on stderr and its exit
    status (no daemon 3, link stopped or request refused 1)."""
    from .. import cli
    from ..client import ClientError, LinkDown, NoDaemon, connect

    def verb(args):
        name = "kelu-host %s" % args.verb
        try:
            with connect(args.run_dir) as client:
                return body(client, args)
        except NoDaemon as e:
            print("%s: %s" % (name, e), file=sys.stderr)
            return cli.EXIT_NO_DAEMON
        except LinkDown as e:
            print("%s: %s" % (name, e), file=sys.stderr)
            return cli.EXIT_LINK_ERROR
        except ClientError as e:
            print("%s: %s" % (name, e), file=sys.stderr)
            return cli.EXIT_LINK_ERROR

    return verb
