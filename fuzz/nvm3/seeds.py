#!/usr/bin/env python3
"""Writes the object store target's seed corpus (fuzz/corpus/nvm3): histories of writes, counters and
deletes as the store's users make them (small records, one object near the largest, enough writes to fill
the log and repack it), each then left whole, damaged by flips in headers and data, or overlaid raw.

An input is [op count, mod 65] [ops of 4 bytes: kind key length seed] then the damage: [0xD0 | n] and n flips of
[offset LE: 2 bytes] [xor mask], or [0xE0] and raw bytes from the flash's start."""
import os
import struct
import sys

DATA, COUNTER, INCREMENT, DELETE = range(4)


def op(kind, key, length=0, seed=0):
    return bytes([kind, key, length, seed])


def seed(ops, damage=b""):
    return bytes([len(ops)]) + b"".join(ops) + damage


def flips(*pairs):
    return bytes([0xD0 | len(pairs)]) + b"".join(struct.pack("<HB", o, m) for o, m in pairs)


SMALL = [op(DATA, 1, 2, 1), op(COUNTER, 2, 0, 5), op(INCREMENT, 2), op(DATA, 3, 10, 2), op(DELETE, 1)]
# 240 * 17 = 4080 bytes: objects near the largest; eighteen of them fill the five pages and force repacks.
LARGE = [op(DATA, k % 6, 240, k) for k in range(18)] + [op(DELETE, 2), op(INCREMENT, 7)]

SEEDS = {
    "small_history": seed(SMALL),
    "repacked": seed(LARGE),
    "page_header_flip": seed(SMALL, flips((0, 0x01))),
    "record_header_flip": seed(SMALL, flips((16, 0x80), (20, 0x02))),
    "record_data_flip": seed(SMALL, flips((36, 0x10))),
    "second_page_damage": seed(LARGE, flips((8192, 0xFF), (8192 + 24, 0x40), (16384 + 100, 0x01))),
    "raw_erased_header": seed([], bytes([0xE0]) + b"NVM3" + struct.pack("<III", 1, 0xFFFFFFFE, 0)),
    "raw_garbage": seed([], bytes([0xE0]) + bytes(range(256)) * 4),
    "counter_only": seed([op(INCREMENT, 4), op(INCREMENT, 4), op(COUNTER, 4, 0xFF, 0xFF), op(INCREMENT, 4)]),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "nvm3")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
