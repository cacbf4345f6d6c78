"""kelu-host status: the link as the daemon holds it.

This is the pattern of every verb on the daemon: `register` adds the parser
with add_client_options and sets `func` to client_verb(body); body gets a
connected client and returns the exit status; failures (no daemon, link
stopped, refused request) become one line and a non-zero status there.
"""

import json
import sys
import time

from .. import cli
from ..channels import channel_name
from ..client import ClientError, NoDaemon, connect
from .common import SECONDS, add_client_options, client_verb, described


def register(sub):
    p = sub.add_parser("status", help="show the link's state as the running daemon holds it",
                       description="Ask the daemon of a run folder (`kelu-host run`) for the link's "
                       "state: synchronisation, the ready channels of both sides, heartbeats, the "
                       "link's error once it has stopped, clients and channel owners. Exit status 0 "
                       "while the link is up, 1 once it has stopped and while it is unconfirmed (after a "
                       "stall of the host that the device may have stopped it in) or unjudged (no recent "
                       "reading of the device's clock), 3 with no daemon.")
    add_client_options(p)
    p.add_argument("--wait", type=SECONDS, default=0.0, metavar="S",
                   help=described("wait up to S seconds for a daemon to answer and its link to synchronise, "
                                  "and to be confirmed and judged", SECONDS))
    p.add_argument("--json", action="store_true", help="print the daemon's state reply as it is")
    p.set_defaults(func=status)


def _channels(ids):
    return ", ".join("%s (%d)" % (channel_name(c), c) for c in ids) or "none"


def _doubt(state):
    """Why a synchronised link is not called synced (the daemon's words), or None."""
    return state.get("doubt") if state["link"] == "synced" else None


def show(state, out):
    head = "link: %s" % state["link"]
    doubt = _doubt(state)
    if doubt:
        head = "link: %s\nwhy: %s" % (doubt["link"], doubt["reason"])
    elif state["link"] == "synced":
        head += " (hash %s, for %.1f s)" % (state["hash"], state["synced_for"] or 0.0)
    elif state["link"] == "not synced":
        head += " (waiting for the handshake)"
    print(head, file=out)
    if state.get("error"):
        print("error: %s" % state["error"]["message"], file=out)
    print("device ready: %s" % _channels(state["device_ready"]), file=out)
    print("host ready:   %s" % _channels(state["host_ready"]), file=out)
    hb = state["heartbeats"]
    line = "heartbeats: %d received" % hb["received"]
    if hb["since_last"] is not None:
        line += ", last %.1f s ago%s" % (hb["since_last"], " (late)" if hb["late"] else "")
    print(line, file=out)
    print("frames: %d received, %d sent" % (state["frames"]["received"], state["frames"]["sent"]), file=out)
    stalls = state.get("stalls")
    if stalls and stalls["count"]:
        last = stalls["recent"][-1]
        print("host stalls: %d (longest %.0f ms; last %.0f ms at %.1f s)"
              % (stalls["count"], stalls["longest_ms"], last["ms"], last["at"]), file=out)
    owners = ["%s by client %d%s" % (channel_name(int(ch)), o["client"],
                                     " (%s)" % o["name"] if o.get("name") else "")
              for ch, o in state["owners"].items()]
    print("clients: %d; owned: %s" % (state["clients"], ", ".join(owners) or "none"), file=out)
    device = "run folder %s" % state["run_dir"]
    if state.get("flash"):
        device += "; flash %s" % state["flash"]
    if state.get("sim_pid"):
        device += "; kelu-sim pid %d" % state["sim_pid"]
    elif state.get("attached"):
        device += "; attached to a kelu-sim started elsewhere"
    print(device, file=out)


def _wait_for_sync(args):
    """Poll until a daemon answers with a link that is no longer waiting for
    its handshake, nor unconfirmed or unjudged, or the time is up; the last
    state or the last failure."""
    deadline = time.monotonic() + args.wait
    while True:
        try:
            with connect(args.run_dir) as client:
                state = client.state()
            if (state["link"] != "not synced" and not _doubt(state)) or time.monotonic() >= deadline:
                return state
        except NoDaemon:
            if time.monotonic() >= deadline:
                raise
        time.sleep(0.1)


def _body(client, args):
    state = client.state()
    return _report(state, args)


def _report(state, args):
    if args.json:
        print(json.dumps(state, indent=1))
    else:
        show(state, sys.stdout)
    if state["link"] == "stopped":
        print("kelu-host status: link stopped: %s" % state["error"]["message"], file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    doubt = _doubt(state)
    if doubt:
        print("kelu-host status: link %s: %s" % (doubt["link"], doubt["reason"]), file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    if args.wait and state["link"] != "synced":
        print("kelu-host status: the link did not synchronise within %g s" % args.wait, file=sys.stderr)
        return cli.EXIT_LINK_ERROR
    return cli.EXIT_OK


def status(args):
    if not args.wait:
        return client_verb(_body)(args)
    try:
        return _report(_wait_for_sync(args), args)
    except NoDaemon as e:
        print("kelu-host status: %s" % e, file=sys.stderr)
        return cli.EXIT_NO_DAEMON
    except ClientError as e:
        print("kelu-host status: %s" % e, file=sys.stderr)
        return cli.EXIT_LINK_ERROR
