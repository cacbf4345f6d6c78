#!/usr/bin/env python3
"""Writes the WifiControl target's seed corpus (fuzz/corpus/wifi): the host's requests (100 bytes: type,
then for Connect a 34-byte SSID, a 64-byte pass-phrase and the security mode) in the orders a host sends
them, with SDK failures chosen by the first byte, and refusals (sizes, types, security modes). After the
failure byte each message is [size LE: 2 bytes] payload."""
import os
import struct
import sys

INIT, SCAN, CONNECT, DISCONNECT = range(4)
OPEN, WPA2, WPA3, UNSUPPORTED = 0, 2, 5, 7


def msg(payload):
    return struct.pack("<H", len(payload)) + payload


def request(kind, ssid=b"", passphrase=b"", security=OPEN):
    body = ssid.ljust(34, b"\0")[:34] + passphrase.ljust(64, b"\0")[:64] + bytes([security])
    return msg(bytes([kind]) + body + b"\0")


def seed(failures, *messages):
    return bytes([failures]) + b"".join(messages)


SEEDS = {
    "host_session": seed(0, request(INIT), request(SCAN), request(CONNECT, b"HomeNet", b"correct horse", WPA2),
                         request(DISCONNECT)),
    "open_network": seed(0, request(CONNECT, b"Cafe"), request(CONNECT, b"Cafe"), request(DISCONNECT)),
    "full_fields": seed(0, request(CONNECT, b"S" * 34, b"P" * 64, WPA3)),
    "unsupported_mode": seed(0, request(CONNECT, b"Old", b"x", UNSUPPORTED), request(CONNECT, b"x", b"y", 8)),
    "failures": seed(0x7F, request(INIT), request(SCAN), request(CONNECT, b"HomeNet", b"pw", WPA2),
                     request(DISCONNECT)),
    "retries": seed(0x08, request(CONNECT, b"Flaky", b"pw", WPA2)),
    "refused": seed(0, msg(b""), msg(b"\x00" * 99), msg(b"\x00" * 101), request(4), request(7), request(255)),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "wifi")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
