"""A phone on the simulated air: the scripted BLE central that kelu-sim's ble.sock serves. Written from the
Bluetooth formats (advertising data, ATT, the address kinds and the `ah` hash), not from the firmware.

One JSON object a line each way. Requests get one reply each ({"ok": true, ...} or {"ok": false,
"error": reason}); what the device does by itself (notifications, indications, write responses, keys,
disconnections) comes as event lines ({"event": ...}), which the phone keeps in arrival order.
"""

import json
import os
import socket
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

WAIT = 20.0


def ah(irk, prand):
    """The random address hash (Bluetooth Core 5.3 Vol 3 Part H 2.2.2): the low 24 bits of
    e(irk, padding || prand). irk: 16 bytes, most significant first; prand: a 24-bit number."""
    block = bytes(13) + prand.to_bytes(3, "big")
    enc = Cipher(algorithms.AES(irk), modes.ECB()).encryptor()
    return int.from_bytes((enc.update(block) + enc.finalize())[-3:], "big")


def address_bytes(text):
    """"AA:BB:CC:DD:EE:FF" as 6 bytes, most significant first."""
    return bytes(int(part, 16) for part in text.split(":"))


def address_text(data):
    return ":".join("%02X" % b for b in data)


def is_rpa(text):
    return (address_bytes(text)[0] & 0xC0) == 0x40


def resolves(irk_hci, text):
    """Whether the resolvable private address `text` was made with the IRK (as HCI carries it, least
    significant byte first, which is how keys travel on ble.sock)."""
    a = address_bytes(text)
    return ah(bytes(irk_hci)[::-1], int.from_bytes(a[:3], "big")) == int.from_bytes(a[3:], "big")


def make_rpa(irk_hci, prand_low=0x1234):
    """A resolvable private address from the IRK (least significant byte first)."""
    prand = 0x400000 | (prand_low & 0x3FFFFF)
    return address_text(prand.to_bytes(3, "big") + ah(bytes(irk_hci)[::-1], prand).to_bytes(3, "big"))


def ad_elements(data):
    """Advertising data as [(type, bytes)] (Bluetooth Core 5.3 Vol 3 Part C 11)."""
    out, i = [], 0
    while i < len(data):
        length = data[i]
        if length == 0 or i + 1 + length > len(data):
            raise ValueError("bad element at %d" % i)
        out.append((data[i + 1], data[i + 2:i + 1 + length]))
        i += 1 + length
    return out


class PhoneError(Exception):
    pass


class Phone:
    """A central with its own identity address and IRK, keeping the keys of its last pairing."""

    def __init__(self, run_dir, identity="C0:11:22:33:44:55", irk=None):
        self.path = os.path.join(run_dir, "ble.sock")
        self.identity = identity
        self.irk = irk if irk is not None else bytes(range(16))  # HCI order
        self.keys = None  # the "paired" event of the last pairing
        self.events = []
        self._cond = threading.Condition()
        self._replies = []
        self._sock = None
        self._reader = None
        self.connect_socket()

    def connect_socket(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.path):
            if time.monotonic() > deadline:
                raise AssertionError("no ble.sock")
            time.sleep(0.02)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(self.path)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def close(self):
        if self._sock is not None:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
            self._sock = None

    def _read(self):
        with self._sock.makefile("rb") as lines:
            for line in lines:
                message = json.loads(line)
                with self._cond:
                    if "event" in message:
                        self.events.append(message)
                    else:
                        self._replies.append(message)
                    self._cond.notify_all()

    def raw(self, line, timeout=WAIT):
        """Sends bytes as they are; the reply."""
        self._sock.sendall(line)
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no reply to %r" % line)
                self._cond.wait(left)
            return self._replies.pop(0)

    def request(self, op, **args):
        """The reply to one request; PhoneError with the device side's reason when it is refused."""
        reply = self.raw(json.dumps(dict(op=op, **args)).encode() + b"\n")
        if not reply.get("ok"):
            raise PhoneError(reply.get("error"))
        return reply

    def wait_event(self, kind, timeout=WAIT, **match):
        """Takes the first kept event of this kind (and fields) from the list, waiting for it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, e in enumerate(self.events):
                    if e["event"] == kind and all(e.get(k) == v for k, v in match.items()):
                        return self.events.pop(i)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s event; kept: %r" % (kind, self.events))
                self._cond.wait(left)

    def has_event(self, kind):
        with self._cond:
            return any(e["event"] == kind for e in self.events)

    # ---- the procedures ----

    def scan(self):
        """{advertising, address, address_type, data (bytes), filter} of the device's advertising."""
        reply = self.request("scan")
        if reply.get("advertising"):
            reply["data"] = bytes.fromhex(reply["data"])
        return reply

    def wait_advertising(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.scan()
            if found["advertising"]:
                return found
            time.sleep(0.05)
        raise AssertionError("the device never advertised")

    def connect(self, address=None, address_type="public"):
        """Connects with this phone's identity (public) or the given address."""
        self.request("connect", address=address or self.identity, address_type=address_type)

    def connect_private(self):
        """Connects with a fresh resolvable private address of this phone's IRK."""
        self.request("connect", address=make_rpa(self.irk, int(time.monotonic() * 1000)), address_type="random")

    def disconnect(self):
        self.request("disconnect")

    def exchange_mtu(self, mtu):
        return self.request("mtu", mtu=mtu)

    def features(self, dle=True, phy_2m=True):
        """The LE feature mask: bit 5 data length extension, bit 8 LE 2M PHY."""
        mask = (1 << 5 if dle else 0) | (1 << 8 if phy_2m else 0)
        self.request("features", features=mask.to_bytes(8, "little").hex())

    def discover(self):
        """{service uuid: {"start": handle, "chars": {uuid: {"properties", "handle", "cccd"}}}}."""
        attributes = self.request("discover")["attributes"]
        services, current = {}, None
        for a in attributes:
            if a["type"] == "2800":
                current = services.setdefault(a["uuid"], {"start": a["handle"], "chars": {}})
            elif a["type"] == "2803" and current is not None:
                current["chars"][a["uuid"]] = {"properties": a["properties"], "handle": a["value_handle"],
                                               "cccd": None}
            elif a["type"] == "2902" and current is not None:
                for c in current["chars"].values():
                    if c["handle"] == a["handle"] - 1:
                        c["cccd"] = a["handle"]
        return services

    def read(self, handle):
        return bytes.fromhex(self.request("read", handle=handle)["value"])

    def write(self, handle, value, response=True, timeout=WAIT):
        """A Write Request waits for the device's answer (its ATT error code, 0: written); a Write
        Command returns at once."""
        self.request("write", handle=handle, value=bytes(value).hex(), response=response)
        if response:
            return self.wait_event("write_response", timeout, handle=handle)["error"]
        return None

    def subscribe(self, cccd, notify=False, indicate=False):
        return self.write(cccd, bytes([(1 if notify else 0) | (2 if indicate else 0), 0]))

    def confirm(self):
        self.request("confirm")

    def pair(self, secure_connections=True, fail=False):
        """Just Works; keeps the keys the device handed over."""
        self.request("pair", secure_connections=secure_connections, identity=self.identity,
                     identity_type="public", irk=bytes(self.irk).hex(), fail=fail)
        if fail:
            return self.wait_event("pairing_failed")
        self.keys = self.wait_event("paired")
        return self.keys

    def encrypt(self, ltk=None, ediv=None, rand=None):
        """Asks for encryption with the kept key (or the given parts); "encrypted" or "encryption_failed"."""
        keys = self.keys or {}
        self.request("encrypt", ltk=ltk or keys["ltk"], ediv=keys.get("ediv", 0) if ediv is None else ediv,
                     rand=rand or keys["rand"])
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with self._cond:
                for i, e in enumerate(self.events):
                    if e["event"] in ("encrypted", "encryption_failed"):
                        return self.events.pop(i)
            time.sleep(0.02)
        raise AssertionError("no encryption outcome")

    # ---- the air's test transmitter (the controller's test modes) ----

    def peer_tx(self, channel, phy="1M", packets=0, crc_errors=0, rssi=-55, access_address=None):
        """A test transmitter beside the device sends packets (and crc_errors corrupted ones) on channel
        and phy; whether a receiver test of the device heard them."""
        args = dict(channel=channel, phy=phy, packets=packets, crc_errors=crc_errors, rssi=rssi)
        if access_address is not None:
            args["access_address"] = access_address
        return self.request("peer_tx", **args)["heard"]

    def test_state(self):
        """The controller's running or last test (kind "none" before any)."""
        return self.request("test_state")["test"]
