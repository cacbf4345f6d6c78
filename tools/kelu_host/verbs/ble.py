"""kelu-host ble: the device's BLE peripheral on the Ble channel, through the daemon.

    kelu-host ble init [--serial S] [--hardware S] [--software S]
    kelu-host ble enable | disable | status | forget
    kelu-host ble name NAME
    kelu-host ble serve [--duration S] [--no-echo]

Every message is one frame: a 14-byte header (result u8, command u8, service index u16, frame number u32,
source u8 (System 1, Service 2), frame type u8 (Request 1, Response 2), data size u32), little-endian, then
the data. `init` sends the system Init and the five built-in services' Inits (with the Device Information
texts and a full battery), or says so when the device has been initialised since its start (its texts
then change only after a restart); `enable`/`disable` start and stop advertising; `status` asks for the status
byte and the connected phone's address; `forget` drops the bond; `name` renames the device. `serve` plays
the host's part for the five services until Ctrl-C (or --duration): it runs `init` and `enable`, prints
every value a phone writes and acknowledges it with the number of the device's record (the phone's write
is answered only then), echoes what a phone writes to a serial service's Rx back on its Tx (unless --no-echo), and prints the status pushes.

The channel is owned for each verb's time (the device's answers carry no request id). Exit status 0 when the
device answered with result 1, 1 when it refused or gave no answer (or the link stopped), 2 for a name
longer than the frame carries, 3 without a daemon.
"""

import struct
import sys
import time

from .. import cli
from .arguments import Text
from .common import SECONDS, add_client_options, client_verb, described

CHANNEL = "Ble"
HEADER = struct.Struct("<BBHIBBI")
RECORD = struct.Struct("<HHBI")  # characteristic index, value size, frame type, sequence number
SYSTEM, SERVICE = 1, 2
REQUEST, RESPONSE = 1, 2
INIT, DEINIT, ENABLE, DISABLE, GET_STATUS, SET_STATUS, FORGET_PAIRING, SET_DEVICE_NAME = range(1, 9)
SERVICE_INIT, SERVICE_RUN, SERVICE_UPDATE = 1, 3, 4
STATUS_NAMES = ("Reset", "Initialization", "Ready", "Advertising", "Connectable", "Connected", "Error")
RESET, ERROR = 0, 6
# The five built-in services in index order, with their characteristics.
SERVICES = (
    ("Device Information", ("Serial Number", "Hardware Revision", "Software Revision")),
    ("Battery", ("Battery Level", "Battery Status")),
    ("Nordic UART", ("Uart Rx", "Uart Tx", "Uart Cnt")),
    ("HM10 UART", ("HM10 Rx", "HM10 Tx")),
    ("Device Events", ("Event Flags",)),
)
SERIAL_SERVICES = (2, 3)  # Rx is characteristic 0, Tx 1
NAME_MAX = 248
NAME = Text("name", max_bytes=NAME_MAX, blank=False)  # a blank name would advertise as no name
# A Device Information characteristic holds what its first value brings, up to 255 bytes (a phone reads the
# first 240); the device refuses an empty value or a longer one, and the service's Init with it.
INFO_MAX = 255
INFO_TEXT = Text("text", max_bytes=INFO_MAX)
TIMEOUT = 15.0


def frame(command, source, frame_type, data=b"", service_index=0, num=0, result=1):
    return HEADER.pack(result, command, service_index, num, source, frame_type, len(data)) + data


def parse(payload):
    """(result, command, service index, source, frame type, data), or None for a short or cut frame."""
    if len(payload) < HEADER.size:
        return None
    result, command, index, _, source, frame_type, size = HEADER.unpack_from(payload)
    if size > len(payload) - HEADER.size:
        return None
    return result, command, index, source, frame_type, payload[HEADER.size:HEADER.size + size]


def pack(records):
    out = struct.pack("<I", len(records))
    for index, frame_type, seq, value in records:
        out += RECORD.pack(index, len(value), frame_type, seq) + value
    return out


def unpack(data):
    """The records of a pack; ValueError when one runs past the data."""
    if len(data) < 4:
        raise ValueError("pack of %d bytes" % len(data))
    (count,) = struct.unpack_from("<I", data)
    out, offset = [], 4
    for _ in range(count):
        if len(data) - offset < RECORD.size:
            raise ValueError("record beyond the pack")
        index, size, frame_type, seq = RECORD.unpack_from(data, offset)
        offset += RECORD.size
        if len(data) - offset < size:
            raise ValueError("value beyond the pack")
        out.append((index, frame_type, seq, data[offset:offset + size]))
        offset += size
    return out


def state_text(data):
    if len(data) != 19:
        return "state of %d bytes" % len(data)
    name = STATUS_NAMES[data[0]] if data[0] < len(STATUS_NAMES) else "status %d" % data[0]
    address = data[1:].split(b"\0", 1)[0].decode("ascii", "replace")
    return name + ("  " + address if address else "")


def register(sub):
    p = sub.add_parser("ble", help="the device's BLE peripheral: init, enable, status, bond, name, serve",
                       description="Drive the device's BLE service through the daemon (`kelu-host run`).")
    add_client_options(p)
    actions = p.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    i = actions.add_parser("init", help="create the radio side and the five built-in services")
    for a in (i, actions.add_parser("serve", help="play the host's part for the built-in services")):
        a.add_argument("--serial", type=INFO_TEXT, default="KELU-SIM-0001",
                       help=described("Device Information serial number (a phone reads its first 240 bytes)",
                                      INFO_TEXT))
        a.add_argument("--hardware", type=INFO_TEXT, default="sim",
                       help=described("Device Information hardware revision (a phone reads its first 240 "
                                      "bytes)", INFO_TEXT))
        a.add_argument("--software", type=INFO_TEXT, default="kelu-host",
                       help=described("Device Information software revision (a phone reads its first 240 "
                                      "bytes)", INFO_TEXT))
    serve = actions.choices["serve"]
    serve.add_argument("--duration", type=SECONDS, default=None, metavar="S",
                       help=described("stop after S seconds", SECONDS))
    serve.add_argument("--no-echo", action="store_true", help="do not echo serial writes back to the phone")
    actions.add_parser("enable", help="start advertising")
    actions.add_parser("disable", help="stop advertising (a connected phone is disconnected)")
    actions.add_parser("status", help="the status and the connected phone's address")
    actions.add_parser("forget", help="forget the bonded phone")
    n = actions.add_parser("name", help="rename the device (advertised, cut to 14 bytes with '...')")
    n.add_argument("name", type=NAME, metavar="NAME", help=described("the new name", NAME))
    p.set_defaults(func=_verb)


def _fail(args, text, status=cli.EXIT_LINK_ERROR):
    print("kelu-host ble %s: %s" % (args.action, text), file=sys.stderr)
    return status


def _verb(args):
    return client_verb(_body)(args)


class Host:
    """The host's side of the channel for one verb: answers matched by command, pushes and phone values
    handed to `on_unasked`."""

    def __init__(self, client, on_unasked=None):
        self.client = client
        self.on_unasked = on_unasked or (lambda parsed: None)
        self.num = [0] * len(SERVICES)
        self.seq = [[0] * len(chars) for _, chars in SERVICES]
        client.own(CHANNEL)
        client.subscribe(CHANNEL)

    def ask(self, data, source, command, service_index=0, timeout=TIMEOUT):
        """The device's Response to this request, or None."""
        self.client.send(CHANNEL, data)
        deadline = time.monotonic() + timeout
        while True:
            msg = self.client.next_message(timeout=max(0.0, deadline - time.monotonic()))
            if msg is None:
                return None
            parsed = None if msg.kept else parse(msg.data)
            if parsed is None:
                continue
            if parsed[3] == source and parsed[4] == RESPONSE and parsed[1] == command and \
                    (source == SYSTEM or parsed[2] == service_index):
                self.received(parsed)
                return parsed
            self.on_unasked(parsed)

    def system(self, command, data=b""):
        return self.ask(frame(command, SYSTEM, REQUEST, data), SYSTEM, command)

    def service_frame(self, index, command, records):
        data = frame(command, SERVICE, REQUEST, pack(records), index, self.num[index])
        self.num[index] += 1
        return data

    def received(self, parsed):
        """A service frame's Response records complete the host's values."""
        if parsed[3] != SERVICE or parsed[2] >= len(SERVICES):
            return []
        try:
            records = unpack(parsed[5])
        except ValueError:
            return []
        phone = []
        for index, frame_type, seq, value in records:
            if index >= len(self.seq[parsed[2]]):
                continue
            if frame_type == RESPONSE:
                self.seq[parsed[2]][index] += 1
            else:
                phone.append((index, seq, value))
        return phone

    def status(self):
        """The device's status byte, or None without an answer."""
        answer = self.system(GET_STATUS)
        return answer[5][0] if answer is not None and answer[0] == 1 and answer[5] else None

    def init(self, args):
        """None when the services are registered (now or since the device's start), else the reason."""
        self.already = False
        status = self.status()
        if status is None:
            return "the device did not answer GetStatus"
        if status == ERROR:
            return "the device's BLE service is in error: restart the device"
        if status != RESET:
            # A second service Init is never answered: the registration stays as the first one made it.
            self.already = True
            self.already_status = STATUS_NAMES[status] if status < len(STATUS_NAMES) else "status %d" % status
            return None
        answer = self.system(INIT)
        if answer is None or answer[0] != 1:
            return "the device %s the Init" % ("refused" if answer else "did not answer")
        values = {0: {0: args.serial.encode(), 1: args.hardware.encode(), 2: args.software.encode()},
                  1: {0: bytes([100]), 1: bytes(3)}}
        for index, (name, _) in enumerate(SERVICES):
            records = [(i, REQUEST, 0, v) for i, v in sorted(values.get(index, {}).items())]
            answer = self.ask(self.service_frame(index, SERVICE_INIT, records), SERVICE, SERVICE_INIT, index)
            if answer is None or answer[0] != 1:
                return "the device %s the %s service's Init%s" % (
                    "refused" if answer else "did not answer", name,
                    "" if answer else " (initialised before? restart the device)")
            self.received(answer)  # the Init answer completes each characteristic's first exchange
        return None


def _body(client, args):
    if args.action == "serve":
        return _serve(client, args)
    host = Host(client)
    if args.action == "init":
        reason = host.init(args)
        if reason is not None:
            return _fail(args, reason)
        if host.already:
            print("BLE already initialised (status %s); new Device Information texts need a device restart"
                  % host.already_status)
        else:
            print("BLE ready: the radio is set up and the five services are registered")
        return cli.EXIT_OK
    command = {"enable": ENABLE, "disable": DISABLE, "status": GET_STATUS, "forget": FORGET_PAIRING,
               "name": SET_DEVICE_NAME}[args.action]
    data = args.name.encode("utf-8") + b"\0" if args.action == "name" else b""
    answer = host.system(command, data)
    if answer is None:
        return _fail(args, "no answer within %g s (is the BLE service initialised? try `kelu-host ble init`)"
                     % TIMEOUT)
    if answer[0] != 1:
        return _fail(args, "the device refused the request")
    if args.action == "status":
        print(state_text(answer[5]))
    elif args.action == "enable":
        print("advertising; status %s" % (STATUS_NAMES[answer[5][0]] if answer[5] and
                                          answer[5][0] < len(STATUS_NAMES) else "unknown"))
    elif args.action == "name":
        print("renamed to %s" % args.name)
    else:
        print({"disable": "stopped", "forget": "bond forgotten"}[args.action])
    return cli.EXIT_OK


def _serve(client, args):
    pending = []

    def unasked(parsed):
        pending.append(parsed)

    host = Host(client, unasked)
    reason = host.init(args)
    if reason is not None:
        return _fail(args, reason)
    answer = host.system(ENABLE)
    if answer is None or answer[0] != 1:
        return _fail(args, "the device did not enable advertising")
    print("serving; status %s" % STATUS_NAMES[answer[5][0]], flush=True)
    deadline = None if args.duration is None else time.monotonic() + args.duration
    while deadline is None or time.monotonic() < deadline:
        if not pending:
            left = 1.0 if deadline is None else max(0.0, min(1.0, deadline - time.monotonic()))
            msg = client.next_message(timeout=left)
            if msg is None or msg.kept:
                continue
            parsed = parse(msg.data)
            if parsed is None:
                continue
            pending.append(parsed)
        parsed = pending.pop(0)
        if parsed[3] == SYSTEM and parsed[1] == SET_STATUS and parsed[4] == REQUEST:
            print("status: %s" % state_text(parsed[5]), flush=True)
            continue
        index = parsed[2]
        values = host.received(parsed)
        if not values:
            continue
        service, chars = SERVICES[index]
        acknowledge = []
        echo = {}
        for char, seq, value in values:
            text = value.decode("utf-8", "replace")
            print("%s %s: %s (%r)" % (service, chars[char], value.hex(), text), flush=True)
            acknowledge.append((char, seq))
            if index in SERIAL_SERVICES and char == 0 and not args.no_echo:
                echo[1] = value
        records = [(i, REQUEST, host.seq[index][i], v) for i, v in sorted(echo.items())]
        # The answer names the phone's value by its record's number: on a device initialised before this
        # verb ran, the host's own numbers do not match the device's.
        records += [(i, RESPONSE, seq, b"") for i, seq in acknowledge]
        client.send(CHANNEL, host.service_frame(index, SERVICE_UPDATE, records))
        for i, seq in acknowledge:
            host.seq[index][i] = seq + 1
    return cli.EXIT_OK
