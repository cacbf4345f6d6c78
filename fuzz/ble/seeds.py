#!/usr/bin/env python3
"""Writes the Ble channel target's seed corpus (fuzz/corpus/ble): the host's frames (14-byte header:
result, command, service index LE, num LE, source, type, data size LE; then the data) in a host's order
from reset to advertising (system Init, each service's Init with an empty record pack, Enable, a name,
GetStatus, ForgetPairing, Disable), service Runs and Updates with records, and the front's refusals. Each
frame is [size LE: 2 bytes] payload."""
import os
import struct
import sys

SYSTEM, SERVICE = 1, 2
REQUEST, RESPONSE = 1, 2
INIT, DEINIT, ENABLE, DISABLE, GET_STATUS, SET_STATUS, FORGET, SET_NAME = range(1, 9)
S_INIT, S_DEINIT, S_RUN, S_UPDATE = 1, 2, 3, 4
SERVICES = 5


def msg(payload):
    return struct.pack("<H", len(payload)) + payload


def frame(source, command, kind, data=b"", index=0, num=0, result=1, data_size=None):
    size = len(data) if data_size is None else data_size
    return struct.pack("<BBHIBBI", result, command, index, num, source, kind, size) + data


def system(command, data=b"", kind=REQUEST):
    return msg(frame(SYSTEM, command, kind, data, 0x0102, 0x03040506))


def pack(records):
    out = struct.pack("<I", len(records))
    for index, kind, seq, value in records:
        out += struct.pack("<HHBI", index, len(value), kind, seq) + value
    return out


def service(command, index, data):
    return msg(frame(SERVICE, command, REQUEST, data, index))


BRING_UP = system(INIT) + b"".join(service(S_INIT, i, pack([])) for i in range(SERVICES)) + system(ENABLE)
SEEDS = {
    "bring_up": BRING_UP + system(GET_STATUS),
    "name_and_pairing": BRING_UP + system(SET_NAME, b"KELU Pane") + system(FORGET) + system(DISABLE),
    "service_records": BRING_UP + service(S_RUN, 0, pack([(0, 1, 1, b"\x64")])) +
                       service(S_UPDATE, 3, pack([(0, 1, 2, b"hello"), (1, 2, 3, b"")])) + service(S_DEINIT, 1, b""),
    "refused": msg(frame(SYSTEM, GET_STATUS, REQUEST)[:13]) + msg(frame(SYSTEM, GET_STATUS, REQUEST, data_size=1)) +
               msg(frame(0, GET_STATUS, REQUEST)) + msg(frame(SYSTEM, GET_STATUS, 3)) +
               service(S_INIT, 5, pack([])) + system(SET_STATUS) + system(9) + system(DEINIT, kind=RESPONSE),
    "wrapping_size": msg(frame(SYSTEM, GET_STATUS, REQUEST, b"\0" * 4, data_size=0xFFFFFFF2)),
    "bad_pack": BRING_UP + service(S_RUN, 0, struct.pack("<I", 3) + b"\x00\x00\xff\xff"),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "ble")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
