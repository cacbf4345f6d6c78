"""kelu-host wifi: the device's Wi-Fi station on the WifiControl channel, through the daemon.

    kelu-host wifi mac
    kelu-host wifi scan
    kelu-host wifi connect SSID [--passphrase P | --passphrase-stdin] [--security MODE]
    kelu-host wifi disconnect
    kelu-host wifi status [--follow | --until STATE [--timeout S]]

Requests own the channel for their time (its answers carry no request id); status only listens. Exit
status 0 when the device answered Ok, 1 when it refused or failed the request (or the link stopped), 2 for
arguments the record cannot carry, 3 without a daemon.
"""

import sys
import time

from .. import cli
from .. import wifi_records as wr
from .arguments import Checked
from .common import WAIT_LIMIT, add_client_options, client_verb, described

SSID = Checked("not empty, at most %d bytes" % wr.SSID_MAX)
PASSPHRASE = Checked("at most %d bytes; empty or none for an open network" % wr.PASSPHRASE_FIELD)

CHANNEL = "Wifi"
# How long the device may take: a connect tries three times for up to 120 s each.
TIMEOUTS = {wr.INIT: 10.0, wr.SCAN: 60.0, wr.CONNECT: 400.0, wr.DISCONNECT: 30.0}
HINTS = {"AuthenticationFailed": " (wrong pass-phrase or security mode?)",
         "AccessPointNotFound": " (no network with that name in reach)"}


def register(sub):
    p = sub.add_parser("wifi", help="the device's Wi-Fi station: MAC, scan, connect, disconnect, state",
                       description="Drive the device's Wi-Fi station through the daemon (`kelu-host run`).")
    add_client_options(p)
    actions = p.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    actions.add_parser("mac", help="the station's MAC address")
    actions.add_parser("scan", help="the networks in reach, strongest first")
    c = actions.add_parser("connect", help="join a network")
    c.add_argument("ssid", type=SSID, metavar="SSID", help=described("the network's name", SSID))
    secret = c.add_mutually_exclusive_group()
    secret.add_argument("--passphrase", type=PASSPHRASE, metavar="P", help=described(
                        "the pass-phrase, visible to other users of this machine: prefer --passphrase-stdin",
                        PASSPHRASE))
    secret.add_argument("--passphrase-stdin", action="store_true",
                        help="read the pass-phrase from the first line of standard input")
    c.add_argument("--security", choices=wr.SECURITY_MODES[:-1], metavar="MODE",
                   help="one of %s (default: wpa2 with a pass-phrase, open without)"
                   % ", ".join(wr.SECURITY_MODES[:-1]))
    actions.add_parser("disconnect", help="leave the network")
    s = actions.add_parser("status", help="the station's state from the device's last report")
    s.add_argument("--follow", action="store_true", help="go on printing each report as it comes")
    s.add_argument("--until", choices=UNTIL_STATES, metavar="STATE",
                   help="follow until a report says STATE (%s), then exit 0; exit 1 after --timeout"
                   % ", ".join(UNTIL_STATES))
    s.add_argument("--timeout", type=WAIT_LIMIT, default=120.0, metavar="S",
                   help=described("with --until: how long to wait, in seconds (default 120: a connect tries "
                                  "three times)", WAIT_LIMIT))
    p.set_defaults(func=_verb)


UNTIL_STATES = ("connected", "reconnecting", "disconnected")


def _fail(args, text, status=cli.EXIT_LINK_ERROR):
    print("kelu-host wifi %s: %s" % (args.action, text), file=sys.stderr)
    return status


def _connect_request(args):
    """The Connect request's bytes, or a one-line reason why the record cannot carry the arguments."""
    ssid = args.ssid.encode("utf-8")
    if not ssid:
        return None, "the SSID is empty"
    if len(ssid) > wr.SSID_MAX:
        return None, "the SSID has %d bytes; at most %d fit" % (len(ssid), wr.SSID_MAX)
    if args.passphrase_stdin:
        line = sys.stdin.readline()
        passphrase = line[:-1] if line.endswith("\n") else line
    else:
        passphrase = args.passphrase or ""
    secret = passphrase.encode("utf-8")
    if len(secret) > wr.PASSPHRASE_FIELD:
        return None, "the pass-phrase has %d bytes; at most %d fit" % (len(secret), wr.PASSPHRASE_FIELD)
    mode = args.security or ("wpa2" if secret else "open")
    if mode != "open" and not secret:
        return None, "security %s needs a pass-phrase (--passphrase or --passphrase-stdin)" % mode
    return wr.connect_request(ssid, secret, wr.SECURITY_MODES.index(mode)), None


def _verb(args):
    request = None
    if args.action == "connect":
        request, reason = _connect_request(args)
        if request is None:
            return _fail(args, reason, cli.EXIT_USAGE)
    return client_verb(lambda client, a: _body(client, a, request))(args)


def _ask(client, kind, data):
    """Sends one request; its answer (or None) and the station's last state report before it (or None).
    Reports passing meanwhile are not answers."""
    client.own(CHANNEL)
    # The daemon's kept report first: the state the station is in as the request goes out.
    last = _subscribe(client)
    client.send(CHANNEL, data)
    deadline = time.monotonic() + TIMEOUTS[kind]
    while True:
        msg = client.next_message(timeout=max(0.0, deadline - time.monotonic()))
        if msg is None:
            return None, last
        if len(msg.data) != wr.RESPONSE_SIZE:
            continue
        if wr.is_report(msg.data):
            last = wr.report(wr.parse_response(msg.data))
            continue
        response = wr.parse_response(msg.data)
        if response.type == kind:
            return response, last


def _body(client, args, request):
    if args.action == "status":
        return _status(client, args)
    kind = {"mac": wr.INIT, "scan": wr.SCAN, "connect": wr.CONNECT, "disconnect": wr.DISCONNECT}[args.action]
    response, last = _ask(client, kind, request if request is not None else wr.request(kind))
    if response is None:
        return _fail(args, "no answer within %g s" % TIMEOUTS[kind])
    if response.status != wr.OK:
        name = wr.status_name(response.status)
        if kind == wr.CONNECT and last is not None and last.state in (wr.CONNECTED, wr.RECONNECTING):
            # The station takes one network at a time: a connect while it holds one is refused.
            return _fail(args, "the device answered %s: it is %s (`kelu-host wifi status`); `kelu-host wifi "
                         "disconnect` first" % (name, _report_line(last)))
        return _fail(args, "the device answered %s%s" % (name, HINTS.get(name, "")))
    if kind == wr.INIT:
        print(wr.format_mac(wr.mac(response)))
    elif kind == wr.SCAN:
        _print_scan(wr.scan_results(response))
    elif kind == wr.CONNECT:
        print("connected to %s" % args.ssid)
    else:
        print("disconnected")
    return cli.EXIT_OK


def _print_scan(results):
    rows = sorted(results, key=lambda r: r.rssi)  # the byte is the signal's magnitude: smaller is stronger
    width = max([len("SSID")] + [len(r.ssid.decode("utf-8", "replace")) for r in rows])
    print("%-*s  %-15s  %s" % (width, "SSID", "SECURITY", "SIGNAL"))
    for r in rows:
        print("%-*s  %-15s  %4d dBm" % (width, r.ssid.decode("utf-8", "replace"), wr.security_label(r.security),
                                       -r.rssi))
    print("(%d network%s)" % (len(rows), "" if len(rows) == 1 else "s"))


def _report_line(report):
    line = wr.STATE_NAMES.get(report.state, "state %d" % report.state)
    if report.status != wr.OK:
        line += " (the device could not read the association: %s)" % wr.status_name(report.status)
    elif report.state == wr.CONNECTED:
        line += "  bssid %s  channel %d  rssi %d dBm" % (wr.format_mac(report.bssid), report.channel, report.rssi)
    return line


def _subscribe(client):
    """Subscribes; the station's last report that the daemon kept, or None."""
    kept = client.subscribe(CHANNEL)
    last = None
    # The daemon keeps the last report; anything else kept is not a state.
    for _ in range(kept):
        msg = client.next_message(timeout=5.0)
        if msg is not None and wr.is_report(msg.data):
            last = wr.report(wr.parse_response(msg.data))
    return last


def _status(client, args):
    last = _subscribe(client)
    if last is None:
        line = "disconnected (no report since the device started)"
    else:
        line = _report_line(last)
    print(line, flush=True)
    if args.until and line.split()[0] == args.until:
        return cli.EXIT_OK  # the station is in that state already
    if not args.follow and not args.until:
        return cli.EXIT_OK
    deadline = time.monotonic() + args.timeout if args.until else None
    while True:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            return _fail(args, "no %s report within %g s" % (args.until, args.timeout))
        try:
            msg = client.next_message(left)
        except KeyboardInterrupt:
            return cli.EXIT_OK
        if msg is None or not wr.is_report(msg.data):
            continue
        stamp = time.strftime("%H:%M:%S", time.localtime()) + ".%03d" % (int(time.time() * 1000) % 1000)
        line = _report_line(wr.report(wr.parse_response(msg.data)))
        print("%s  %s" % (stamp, line), flush=True)
        if args.until and line.split()[0] == args.until:
            return cli.EXIT_OK
