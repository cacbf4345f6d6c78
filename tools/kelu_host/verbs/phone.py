"""kelu-host phone: a phone's steps against the device's BLE, through the simulator's `ble.sock`.

ble.sock is the air's scripted central: one JSON object a line each way, a reply to each request and event
lines for what the device does by itself (write responses, notifications, keys, disconnections), which may
come before the reply of the request that caused them. The connection lives in the simulator, not in the
socket's client, so each step is a run of this verb: scan, connect, discover, read, write, subscribe, pair,
disconnect. A pairing's keys are kept in the run folder (`phone-keys.json`), and a later connect asks for
encryption with them, as a bonded phone does when it comes back.
"""

import argparse
import json
import sys
import time

from .. import cli, rundirs
from ..files import target_problem, write_whole
from .arguments import Checked, Count, ascii_number, ruled
from .common import COUNT, PATH, SECONDS, add_client_options, described
from .linesocket import LineSocket, SocketError

BLE_SOCKET = "ble.sock"
KEYS_FILE = "phone-keys.json"
IDENTITY = "C0:11:22:33:44:55"
IRK = bytes(range(16)).hex()  # least significant byte first, as the air carries keys
WAIT = 15.0
# How the air says a phone starts afresh (after a request the device never answered), and the same in steps.
AIR_AFRESH = "disconnect, then connect again, to start afresh"
VERB_AFRESH = "`kelu-host phone disconnect`, then `kelu-host phone connect`, starts afresh"

PROPERTIES = ((0x01, "broadcast"), (0x02, "read"), (0x04, "write-without-response"), (0x08, "write"),
              (0x10, "notify"), (0x20, "indicate"), (0x40, "signed-write"), (0x80, "extended"))
NAMES = {
    "1800": "Generic Access", "1801": "Generic Attribute", "180a": "Device Information", "180f": "Battery",
    "2a00": "Device Name", "2a01": "Appearance", "2a05": "Service Changed", "2a19": "Battery Level",
    "2a24": "Model Number", "2a25": "Serial Number", "2a26": "Firmware Revision",
    "2a27": "Hardware Revision", "2a28": "Software Revision", "2a29": "Manufacturer Name",
    "6e400001b5a3f393e0a9e50e24dcca9e": "Nordic UART", "6e400002b5a3f393e0a9e50e24dcca9e": "UART RX",
    "6e400003b5a3f393e0a9e50e24dcca9e": "UART TX",
    "0000ffe000001000800000805f9b34fb": "HM-10 serial", "0000ffe100001000800000805f9b34fb": "HM-10 data",
}
ATT_ERRORS = {1: "invalid handle", 3: "write not permitted", 13: "invalid value length", 14: "unlikely error"}
AD_TYPES = {0x01: "flags", 0x02: "uuid16 (more)", 0x03: "uuid16", 0x06: "uuid128 (more)", 0x07: "uuid128",
            0x08: "short name", 0x09: "name", 0x0A: "tx power", 0x19: "appearance", 0x16: "service data", 0xFF: "manufacturer"}


# ------------------------------------------------------------------ arguments

RSSI = Count(-127, 20, "signal")
REASON = Count(0, 255, "reason", prefixes=True)
VALUE = Checked("hex bytes, or any text with --text; may be empty")


@ruled("six hex pairs AA:BB:CC:DD:EE:FF")
def address(text):
    parts = text.split(":")
    if len(parts) != 6 or any(len(p) != 2 or any(c not in "0123456789abcdefABCDEF" for c in p) for p in parts):
        raise argparse.ArgumentTypeError("bad address %r: six hex pairs AA:BB:CC:DD:EE:FF" % text)
    return text.upper()


@ruled("a handle, 1 to 65535 (0x hex allowed), or a 16-bit or 128-bit UUID")
def attribute(text):
    """A handle (decimal or 0x hex) or a UUID (16-bit or 128-bit hex, dashes allowed)."""
    try:
        if text.startswith("-") or not ascii_number(text, prefixes=True):
            raise ValueError(text)
        value = int(text, 0)
        if 1 <= value <= 0xFFFF and not (len(text) in (4, 32) and not text.isdigit()):
            return value
    except ValueError:
        pass
    uuid = text.replace("-", "").lower()
    if len(uuid) in (4, 32) and all(c in "0123456789abcdef" for c in uuid):
        return uuid
    raise argparse.ArgumentTypeError("bad attribute %r: a handle (1 to 65535) or a UUID (2a29, 6e400002-...)"
                                     % text)


def hex_value(text):
    digits = text.replace(" ", "").replace(":", "")
    try:
        return bytes.fromhex(digits)
    except ValueError:
        raise argparse.ArgumentTypeError("bad value %r: hex bytes (68656c6c6f), or --text" % text)


def register(sub):
    p = sub.add_parser("phone", help="a phone's steps against the device's BLE (scan, connect, read, pair...)",
                       description="Play a phone on the simulated air through ble.sock in the run folder, "
                       "one step a run: scan, connect, discover, read, write, subscribe, pair, disconnect. "
                       "The device advertises once the host has set BLE up (`kelu-host ble init`, then "
                       "`kelu-host ble enable`). pair keeps the keys in the run folder; a later connect "
                       "asks for encryption with them.")
    add_client_options(p)
    p.add_argument("--identity", type=address, default=IDENTITY, help=described(
                   "the phone's public identity address (default %s)" % IDENTITY, address))
    p.add_argument("--keys", type=PATH, metavar="FILE", help=described(
                   "where pair keeps the keys (default: %s in the run folder)" % KEYS_FILE, PATH))
    steps = p.add_subparsers(dest="step", metavar="STEP")
    steps.required = True
    ps = steps.add_parser("scan", help="what the device advertises")
    ps.add_argument("--wait", type=SECONDS, default=0.0, metavar="S",
                    help=described("scan again until the device advertises, for up to S seconds", SECONDS))
    pc = steps.add_parser("connect", help="connect (and encrypt with the kept keys)")
    pc.add_argument("--address", type=address, help=described("connect from this address instead of the "
                                                              "identity", address))
    pc.add_argument("--random", action="store_true", help="the --address is a random one")
    pc.add_argument("--rssi", type=RSSI, default=-55, help=described("the phone's signal at the device, dBm (-55)",
                                                                     RSSI))
    pc.add_argument("--no-encrypt", action="store_true", help="do not ask for encryption with kept keys")
    steps.add_parser("discover", help="the device's services and characteristics")
    pr = steps.add_parser("read", help="read a characteristic")
    pr.add_argument("attribute", type=attribute, help=described("its value handle or its UUID", attribute))
    pw = steps.add_parser("write", help="write a characteristic")
    pw.add_argument("attribute", type=attribute, help=described("its value handle or its UUID", attribute))
    pw.add_argument("value", type=VALUE, help=described("the value", VALUE))
    pw.add_argument("--text", action="store_true", help="the value is text (UTF-8)")
    pw.add_argument("--no-response", action="store_true", help="a Write Command: no answer from the device")
    pn = steps.add_parser("subscribe", help="turn on notifications (or indications) and print them until "
                          "Ctrl+C, --duration or --count")
    pn.add_argument("attribute", type=attribute, help=described("the characteristic's value handle or its UUID",
                                                                attribute))
    pn.add_argument("--indicate", action="store_true", help="indications instead of notifications")
    pn.add_argument("--duration", type=SECONDS, metavar="S",
                    help=described("stop after S seconds (0: do not wait)", SECONDS))
    pn.add_argument("--count", type=COUNT, metavar="N", help=described("stop after N values", COUNT))
    pp = steps.add_parser("pair", help="Just Works pairing; keeps the keys")
    pp.add_argument("--legacy", action="store_true", help="legacy pairing instead of secure connections")
    pd = steps.add_parser("disconnect", help="end the connection")
    pd.add_argument("--reason", type=REASON, default=0x13,
                    help=described("the HCI reason (default 19, ended by the user)", REASON))
    for q in (ps, pc, pr, pw, pn, pp, pd):
        q.add_argument("--run-dir", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
    p.set_defaults(func=phone)


def phone(args):
    folder = rundirs.resolve(args.run_dir)
    try:
        if args.step == "write":
            args.value = args.value.encode() if args.text else hex_value(args.value)
    except argparse.ArgumentTypeError as e:
        print("kelu-host phone: %s" % e, file=sys.stderr)
        return cli.EXIT_USAGE
    keys = args.keys or str(folder / KEYS_FILE)
    problem = target_problem(keys, "pair") if args.step == "pair" else None
    if problem is not None:
        print("kelu-host phone: %s" % problem, file=sys.stderr)
        return cli.EXIT_USAGE
    try:
        with Air(folder / BLE_SOCKET) as air:
            return STEPS[args.step](air, args, keys)
    except SocketError as e:
        print("kelu-host phone: %s" % str(e).replace(AIR_AFRESH, VERB_AFRESH), file=sys.stderr)
        return e.status


# ------------------------------------------------------------------ the air

class Air(LineSocket):
    """ble.sock, with the wait for the device's events."""

    def event(self, kinds, timeout=WAIT, **match):
        """The first event of one of the kinds (with the fields), kept or coming within timeout; None."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("event") in kinds and all(e.get(k) == v for k, v in match.items()):
                    return self.events.pop(i)
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            message = self.next(left)
            if message is not None and "event" in message:
                self.events.append(message)


# ------------------------------------------------------------------ showing

def name_of(uuid):
    name = NAMES.get(uuid)
    return " (%s)" % name if name else ""


def properties_text(bits):
    return ", ".join(name for bit, name in PROPERTIES if bits & bit) or "none"


def value_text(value):
    """Hex, and the text where every byte is printable."""
    shown = value.hex(" ") or "(empty)"
    if value and all(32 <= b < 127 for b in value):
        shown += '  "%s"' % value.decode()
    return shown


def advertising_lines(data):
    """One line per advertising data element (Bluetooth Core 5.3 Vol 3 Part C 11)."""
    lines, i = [], 0
    while i < len(data):
        length = data[i]
        if length == 0 or i + 1 + length > len(data):
            lines.append("  (malformed at byte %d: %s)" % (i, data[i:].hex(" ")))
            break
        kind, body = data[i + 1], data[i + 2:i + 1 + length]
        if kind in (0x08, 0x09):
            shown = '"%s"' % body.decode(errors="replace")
        elif kind in (0x02, 0x03):
            shown = " ".join(body[j:j + 2][::-1].hex() for j in range(0, len(body), 2))
        elif kind in (0x06, 0x07):
            shown = " ".join(body[j:j + 16][::-1].hex() for j in range(0, len(body), 16))
        else:
            shown = body.hex(" ")
        lines.append("  %s: %s" % (AD_TYPES.get(kind, "type 0x%02x" % kind), shown))
        i += 1 + length
    return lines


# ------------------------------------------------------------------ the steps

def step_scan(air, args, keys):
    deadline = time.monotonic() + args.wait
    while True:
        found = air.request("scan")
        if found.get("advertising") or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    if not found.get("advertising"):
        print("not advertising")
        return cli.EXIT_LINK_ERROR if args.wait > 0 else cli.EXIT_OK
    print("advertising: %s (%s), %s, %s" % (
        found["address"], found["address_type"], "connectable" if found.get("connectable") else "not connectable",
        "anyone may connect" if found.get("filter") == 0 else "bonded phones only"))
    for line in advertising_lines(bytes.fromhex(found.get("data", ""))):
        print(line)
    response = bytes.fromhex(found.get("scan_response", ""))
    if response:
        print("scan response:")
        for line in advertising_lines(response):
            print(line)
    return cli.EXIT_OK


def read_keys(path):
    try:
        with open(path) as f:
            kept = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise SocketError("cannot read the kept keys %s: %s" % (path, e))
    return kept if isinstance(kept, dict) and "ltk" in kept else None


def step_connect(air, args, keys):
    own = args.address or args.identity
    air.request("connect", address=own, address_type="random" if args.random else "public", rssi=args.rssi)
    print("connected from %s" % own)
    kept = None if args.no_encrypt else read_keys(keys)
    if kept is None:
        return cli.EXIT_OK
    air.request("encrypt", ltk=kept["ltk"], ediv=kept.get("ediv", 0), rand=kept["rand"])
    outcome = air.event(("encrypted", "encryption_failed", "disconnected"))
    if outcome is None:
        raise SocketError("no encryption outcome within %g s" % WAIT)
    if outcome["event"] == "encrypted":
        print("encrypted with the keys of the last pairing (%s)" % keys)
        return cli.EXIT_OK
    if outcome["event"] == "disconnected":
        raise SocketError("the device ended the link (reason 0x%02x) when asked for encryption" % outcome["reason"])
    reason = outcome.get("reason")
    if reason == 6:
        raise SocketError("the device has no key for this phone (bond forgotten?): still connected, unencrypted; "
                         "pair again, or connect with --no-encrypt")
    raise SocketError("encryption failed (reason 0x%02x): the keys differ, and the link drops" % (reason or 0))


def attributes(air):
    return air.request("discover")["attributes"]


def characteristics(table):
    """(service uuid, characteristic declaration, its CCCD handle or None) for each characteristic."""
    out, service = [], None
    for i, a in enumerate(table):
        if a["type"] == "2800":
            service = a["uuid"]
        elif a["type"] == "2803":
            cccd = None
            for b in table[i + 1:]:
                if b["type"] in ("2800", "2803"):
                    break
                if b["type"] == "2902":
                    cccd = b["handle"]
            out.append((service, a, cccd))
    return out


def find(air, wanted):
    """The characteristic whose value handle or UUID is wanted: (declaration, CCCD handle)."""
    for service, declaration, cccd in characteristics(attributes(air)):
        if wanted in (declaration["value_handle"], declaration["uuid"], declaration["uuid"][4:8]
                      if declaration["uuid"].endswith("00001000800000805f9b34fb") else None):
            return declaration, cccd
    shown = "handle %d" % wanted if isinstance(wanted, int) else "UUID %s" % wanted
    raise SocketError("no characteristic with %s (see `kelu-host phone discover`)" % shown)


def value_handle(air, wanted):
    return wanted if isinstance(wanted, int) else find(air, wanted)[0]["value_handle"]


def step_discover(air, args, keys):
    table = attributes(air)
    chars = characteristics(table)
    for a in table:
        if a["type"] == "2800":
            print("service %s%s  (handle %d)" % (a["uuid"], name_of(a["uuid"]), a["handle"]))
            for service, declaration, cccd in chars:
                if service == a["uuid"] and declaration["handle"] > a["handle"]:
                    print("  %5d  %s%s  [%s]%s" % (declaration["value_handle"], declaration["uuid"],
                                                   name_of(declaration["uuid"]),
                                                   properties_text(declaration["properties"]),
                                                   "  cccd %d" % cccd if cccd else ""))
    return cli.EXIT_OK


def step_read(air, args, keys):
    handle = value_handle(air, args.attribute)
    value = bytes.fromhex(air.request("read", handle=handle)["value"])
    print("%d: %s" % (handle, value_text(value)))
    return cli.EXIT_OK


def write(air, handle, value, response):
    """Writes; with response, the device's ATT error code (0: written)."""
    air.request("write", handle=handle, value=value.hex(), response=response)
    if not response:
        return 0
    answer = air.event(("write_response",), handle=handle)
    if answer is None:
        raise SocketError("no write response for handle %d within %g s: the device answers a write once its "
                         "host has taken the value (`kelu-host ble serve` does)" % (handle, WAIT))
    return answer["error"]


def refused_write(handle, error):
    return SocketError("the device refused the write to %d: ATT error %d (%s)"
                      % (handle, error, ATT_ERRORS.get(error, "see the ATT error codes")))


def step_write(air, args, keys):
    handle = value_handle(air, args.attribute)
    error = write(air, handle, args.value, not args.no_response)
    if error:
        raise refused_write(handle, error)
    print("%d: wrote %s%s" % (handle, value_text(args.value), " (no response asked)" if args.no_response else ""))
    return cli.EXIT_OK


def step_subscribe(air, args, keys):
    declaration, cccd = find(air, args.attribute)
    handle = declaration["value_handle"]
    if cccd is None:
        raise SocketError("handle %d has no client configuration: it neither notifies nor indicates" % handle)
    kind = "indication" if args.indicate else "notification"
    error = write(air, cccd, bytes([2 if args.indicate else 1, 0]), True)
    if error:
        raise refused_write(cccd, error)
    print("%d: %ss on" % (handle, kind), flush=True)
    t0 = time.monotonic()
    deadline = None if args.duration is None else t0 + args.duration
    seen = 0
    while args.count is None or seen < args.count:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        got = air.event((kind, "disconnected"), timeout=0.5 if left is None else min(left, 0.5))
        if got is None:
            continue
        if got["event"] == "disconnected":
            raise SocketError("the link ended (reason 0x%02x)" % got["reason"])
        if got.get("handle") != handle:
            continue
        if args.indicate:
            air.request("confirm")
        print("[%8.3f] %d: %s" % (time.monotonic() - t0, handle, value_text(bytes.fromhex(got["value"]))),
              flush=True)
        seen += 1
    return cli.EXIT_OK


def step_pair(air, args, keys):
    air.request("pair", secure_connections=not args.legacy, identity=args.identity, identity_type="public",
                irk=IRK, fail=False)
    outcome = air.event(("paired", "pairing_failed", "disconnected"))
    if outcome is None:
        raise SocketError("no pairing outcome within %g s" % WAIT)
    if outcome["event"] != "paired":
        raise SocketError("pairing failed (%s)" % ", ".join("%s %s" % kv for kv in sorted(outcome.items())))
    kept = {k: outcome[k] for k in ("ltk", "ediv", "rand", "irk", "identity") if k in outcome}
    kept["phone_identity"] = args.identity
    try:
        write_whole(keys, (json.dumps(kept, indent=1) + "\n").encode())
    except (OSError, ValueError) as e:
        raise SocketError("cannot keep the keys in %s: %s" % (keys, getattr(e, "strerror", None) or e))
    print("paired (%s): device identity %s; keys kept in %s"
          % ("legacy" if args.legacy else "secure connections", outcome.get("identity", "?"), keys))
    return cli.EXIT_OK


def step_disconnect(air, args, keys):
    air.request("disconnect", reason=args.reason)
    print("disconnected")
    return cli.EXIT_OK


STEPS = {"scan": step_scan, "connect": step_connect, "discover": step_discover, "read": step_read,
         "write": step_write, "subscribe": step_subscribe, "pair": step_pair, "disconnect": step_disconnect}
