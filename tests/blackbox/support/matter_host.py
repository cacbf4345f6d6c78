"""The host's side of channel Matter for the black-box tests: the product image under `kelu-host run` on a
flash file with (or without) the device's Matter records, the channel owned and subscribed, frames built and
parsed from the wire format, the service's log lines with their simulated ticks, and an onboarding-payload
encoder of the test's own (Matter Core, section 5.1: the QR code's 88-bit payload in base-38, the manual
pairing code with its Verhoeff check digit) to compare the device's codes with."""

import json
import re
import tempfile
import time
from pathlib import Path

from tests.blackbox.support.matter_records import MatterIdentity, matter_slots
from tests.blackbox.support.provisioning import area_image, write_flash
from tests.blackbox.support.tool_session import ToolDaemon

WAIT = 30.0  # host seconds: generous, the tests must hold on a slow, loaded machine
MATTER = 8
FRAME_SIZE = 538

(INITIALIZATION, BACKEND_READY, SWITCH_STATE, STARTUP_MODE, RESET, COMMISSION, PAIRING_CODES,
 COMMISSION_STATUS, FABRIC_COUNT) = range(9)
UNKNOWN, OFF, ON = 0, 1, 2
STARTED, COMPLETE, FAILED = 1, 2, 3


# ------------------------------------------------------------------ the wire format

def frame(frame_type, body=b""):
    return bytes((frame_type, 0)) + body + bytes(FRAME_SIZE - 2 - len(body))


def initialization(hw_num=1, hw_str=b"1", cd=b"", cd_length=None):
    """Initialization; cd_length other than len(cd) writes a count the data does not back."""
    length = len(cd) if cd_length is None else cd_length
    body = bytes((hw_num,)) + hw_str.ljust(20, b"\0")[:20] + b"\0" + cd.ljust(512, b"\0") + length.to_bytes(2, "little")
    return frame(INITIALIZATION, body)


def switch_state(state):
    return frame(SWITCH_STATE, bytes((state,)))


def startup_mode(mode):
    return frame(STARTUP_MODE, bytes((mode,)))


def text(field):
    return field.split(b"\0", 1)[0].decode()


def describe(payload):
    """A device frame as a tuple the tests compare: (type,), (type, value) or (PAIRING_CODES, qr, manual)."""
    if len(payload) != FRAME_SIZE:
        raise AssertionError("a %d-byte Matter frame from the device" % len(payload))
    kind = payload[0]
    if kind == PAIRING_CODES:
        return kind, text(payload[2:258]), text(payload[258:285])
    if kind in (SWITCH_STATE, COMMISSION_STATUS, FABRIC_COUNT):
        return kind, payload[2]
    return (kind,)


# ------------------------------------------------------------------ onboarding codes, independently

BASE38 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-."
ON_NETWORK = 4


def qr_code(identity, rendezvous=ON_NETWORK, flow=0):
    """"MT:" and the base-38 form of the payload: version 0 (3 bits), vendor id (16), product id (16), flow
    (2), rendezvous (8), discriminator (12), passcode (27), padding (4), packed from the least significant
    bit; 3 bytes give 5 characters, the last 2 bytes 4, least significant character first."""
    value = (identity.vendor_id << 3 | identity.product_id << 19 | flow << 35 | rendezvous << 37
             | identity.discriminator << 45 | identity.passcode << 57)
    data = value.to_bytes(11, "little")
    out = ""
    for at in range(0, len(data), 3):
        chunk = data[at:at + 3]
        number = int.from_bytes(chunk, "little")
        for _ in range({1: 2, 2: 4, 3: 5}[len(chunk)]):
            out += BASE38[number % 38]
            number //= 38
    return "MT:" + out


VERHOEFF_D = [
    [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 2, 3, 4, 0, 6, 7, 8, 9, 5], [2, 3, 4, 0, 1, 7, 8, 9, 5, 6],
    [3, 4, 0, 1, 2, 8, 9, 5, 6, 7], [4, 0, 1, 2, 3, 9, 5, 6, 7, 8], [5, 9, 8, 7, 6, 0, 4, 3, 2, 1],
    [6, 5, 9, 8, 7, 1, 0, 4, 3, 2], [7, 6, 5, 9, 8, 2, 1, 0, 4, 3], [8, 7, 6, 5, 9, 3, 2, 1, 0, 4],
    [9, 8, 7, 6, 5, 4, 3, 2, 1, 0]]
VERHOEFF_P = [
    [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 5, 7, 6, 2, 8, 3, 0, 9, 4], [5, 8, 0, 3, 7, 9, 6, 1, 4, 2],
    [8, 9, 1, 6, 0, 4, 3, 5, 2, 7], [9, 4, 5, 3, 1, 2, 6, 8, 7, 0], [4, 2, 8, 6, 5, 7, 3, 9, 0, 1],
    [2, 7, 9, 3, 8, 0, 6, 4, 1, 5], [7, 0, 4, 6, 9, 1, 3, 2, 5, 8]]
VERHOEFF_INV = [0, 4, 3, 2, 1, 5, 6, 7, 8, 9]


def verhoeff(digits):
    c = 0
    for i, ch in enumerate(reversed(digits)):
        c = VERHOEFF_D[c][VERHOEFF_P[(i + 1) % 8][int(ch)]]
    return str(VERHOEFF_INV[c])


def manual_code(identity):
    """The 11-digit code of the standard flow: the discriminator's top 4 bits and the passcode's 27 in three
    groups, then the check digit."""
    short = identity.discriminator >> 8
    digits = "%d%05d%04d" % (short >> 2, (short & 3) << 14 | (identity.passcode & 0x3FFF), identity.passcode >> 14)
    return digits + verhoeff(digits)


def hyphenated(code):
    out, at, group = "", 0, 4
    while at < len(code):
        out += ("-" if out else "") + code[at:at + group]
        at += group
        group = 7 - group
    return out


# ------------------------------------------------------------------ log lines

RECORD = re.compile(rb"(\d+) [^\r\n]*?\[([EWID])\]\[([A-Za-z]+)\] \x1b\[0m([^\r\n]*)\r\n")


def records(log, tag=None):
    """(tick ms, level letter, tag, message) of every log record, in order."""
    out = []
    for m in RECORD.finditer(log):
        if tag is None or m.group(3).decode() == tag:
            out.append((int(m.group(1)), m.group(2).decode(), m.group(3).decode(), m.group(4).decode()))
    return out


# ------------------------------------------------------------------ the device

def matter_flash(folder, identity=MatterIdentity(), provisioned=True):
    """A flash file in folder with the identity's records (none when not provisioned)."""
    path = Path(folder) / "flash.bin"
    if not path.exists():
        write_flash(path, area_image(main=matter_slots(identity)) if provisioned else b"")
    return path


class MatterDevice:
    """The product image on a flash file, under `kelu-host run`; the channel Matter owned and subscribed."""

    def __init__(self, flash, *run_args):
        self.daemon = ToolDaemon("--flash", str(flash), *run_args)
        self.client = self.daemon.client()
        self.client.own("Matter")
        self.client.subscribe("Matter")
        self.frames = []
        self._controller = None

    def close(self):
        try:
            if self._controller is not None:
                self._controller.close()
            self.client.close()
        finally:
            self.daemon.finish()

    def send(self, payload):
        self.client.send("Matter", payload)

    def next_frame(self, timeout=WAIT):
        msg = self.client.next_message(timeout=timeout)
        if msg is None:
            return None
        got = describe(msg.data)
        self.frames.append(got)
        return got

    def frames_until(self, kind, timeout=WAIT):
        """The device's frames up to and including the first of the kind."""
        out = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.next_frame(timeout=max(0.1, deadline - time.monotonic()))
            if got is None:
                break
            out.append(got)
            if got[0] == kind:
                return out
        raise AssertionError("no frame of type %d; got %s\n%s" % (kind, out, self.log_tail()))

    def barrier(self):
        """The frames the device sends until its answer to a Commission: work queued before it has run."""
        self.send(frame(COMMISSION))
        got = self.frames_until(PAIRING_CODES)
        return got[:-1]

    def start(self, **init):
        """Initialization once the device has opened the channel; the frames up to BackendReady."""
        self.wait_log("THIS side ready: Matter")
        self.send(initialization(**init))
        return self.frames_until(BACKEND_READY)

    def log(self):
        return self.daemon.log()

    def log_tail(self, size=3000):
        return self.log()[-size:].decode(errors="replace")

    def wait_log(self, needle, count=1, timeout=WAIT):
        """Waits until the log holds the text `count` times; the log."""
        data = needle.encode() if isinstance(needle, str) else needle
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if log.count(data) >= count:
                return log
            if time.monotonic() > deadline:
                raise AssertionError("%r not %d times in the log:\n%s" % (needle, count, log[-3000:]))
            time.sleep(0.05)

    def service_lines(self):
        return [(t, level, message) for t, level, _, message in records(self.log(), "MatterSrv")]

    def controller(self, op, **args):
        """One request to the simulator's test controller (matter.sock, through its client): the reply,
        refused or not."""
        from tests.blackbox.support.matter_controller import MatterController

        if self._controller is None:
            self._controller = MatterController(str(self.daemon.run_dir))
        return self._controller.raw(json.dumps(dict(args, op=op)).encode() + b"\n")

    def now_ms(self):
        return self.daemon.control({"op": "lights_history"})["now_ms"]

    def wait_simulated(self, ms):
        """Waits until ms of simulated time have passed."""
        end = self.now_ms() + ms
        deadline = time.monotonic() + WAIT + ms / 1000.0
        while self.now_ms() < end:
            if time.monotonic() > deadline:
                raise AssertionError("the simulated clock stalled")
            time.sleep(0.05)


def temporary_folder():
    return tempfile.TemporaryDirectory(prefix="kelu-matter-")
