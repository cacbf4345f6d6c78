#!/usr/bin/env python3
"""Writes the Cli channel target's seed corpus (fuzz/corpus/cli): the host's messages (status byte: type
<< 6 | length; Spawn 0x00, Disconnect 0x40, Data 0x80 | n and n keystrokes) in a session's order, and
refusals (empty, length not matching, type 3, a payload on Spawn). Each message is [size LE: 2 bytes]
payload."""
import os
import struct
import sys


def msg(payload):
    return struct.pack("<H", len(payload)) + payload


def data(text):
    return msg(bytes([0x80 | len(text)]) + text)


SPAWN, DISCONNECT = msg(b"\x00"), msg(b"\x40")
SEEDS = {
    "session": SPAWN + data(b"help\r") + data(b"wifi status\r") + DISCONNECT,
    "long_data": data(bytes(range(0x20, 0x5F))),
    "arrows_and_ctrl": data(b"\x1b[A\x1b[1;5C\x03\x04"),
    "refused": msg(b"") + msg(b"\x85abc") + msg(b"\xc0") + msg(b"\x01x") + msg(b"\x41y") + msg(b"\x80extra"),
    "keys_before_spawn": data(b"ls\r") * 70 + SPAWN,
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "cli")
    os.makedirs(out, exist_ok=True)
    for name, data_ in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data_)


if __name__ == "__main__":
    main()
