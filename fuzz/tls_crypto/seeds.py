#!/usr/bin/env python3
"""Writes the TlsCrypto target's seed corpus (fuzz/corpus/tls_crypto): the channel's requests as the host
sends them (812 bytes: type, reserved, id LE, key id, 3 reserved, an 800-byte message and its length LE),
each kind with each key, message lengths 0, 32, 800 and 801, an unknown type, and sizes off by one. Each
message is [size LE: 2 bytes] payload."""
import os
import struct
import sys

GET_CERTIFICATE, SIGN = 0, 1
INTERMEDIATE, DEVICE = 0, 1


def msg(payload):
    return struct.pack("<H", len(payload)) + payload


def request(kind, rid, key, message=b"", length=None):
    length = len(message) if length is None else length
    return struct.pack("<BBHB3x", kind, 0, rid, key) + message.ljust(800, b"\0")[:800] + struct.pack("<I", length)


SEEDS = {
    "certificates": msg(request(GET_CERTIFICATE, 1, INTERMEDIATE)) + msg(request(GET_CERTIFICATE, 2, DEVICE)),
    "sign_device": msg(request(SIGN, 3, DEVICE, bytes(range(32)))),
    "sign_wrong_key": msg(request(SIGN, 4, INTERMEDIATE, b"hello")) + msg(request(SIGN, 5, 2, b"x")),
    "sign_lengths": msg(request(SIGN, 6, DEVICE, b"", 0)) + msg(request(SIGN, 7, DEVICE, b"\xAA" * 800)) +
                    msg(request(SIGN, 8, DEVICE, b"\xAA" * 800, 801)),
    "unknown_type": msg(request(2, 9, DEVICE)) + msg(request(255, 10, 0)),
    "wrong_sizes": msg(request(GET_CERTIFICATE, 11, 0)[:811]) + msg(request(GET_CERTIFICATE, 12, 0) + b"\0") +
                   msg(b""),
    "certificate_then_sign": msg(request(GET_CERTIFICATE, 13, INTERMEDIATE)) +
                             msg(request(SIGN, 14, DEVICE, b"m", 1)) + msg(request(GET_CERTIFICATE, 15, 255)),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus",
                                                             "tls_crypto")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
