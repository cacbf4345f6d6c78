#!/usr/bin/env python3
"""Writes the configuration store target's seed corpus (fuzz/corpus/silabs_config): records as the
platform stores them (numbers of 1, 2, 4 and 8 bytes, strings, the empty string's zero byte, the key map's
510 bytes, a slot near the largest object) read back with buffers too small, exact and large, and offsets
inside and past the end. An op is [kind] [key] [a] [b]: 0 write a*16 + b%16 bytes, 1 delete, 2 read with
buffer a and offset b, 3 write the one byte b; keys 0-6 (6 lies outside the store's ranges)."""
import os
import sys

WRITE, DELETE, READ, BYTE = range(4)


def op(kind, key, a=0, b=0):
    return bytes([kind, key, a, b])


SEEDS = {
    "numbers": op(BYTE, 0, 0, 1) + op(READ, 0, 1) + op(WRITE, 1, 0, 2) + op(READ, 1, 2) + op(WRITE, 1, 0, 4) +
               op(READ, 1, 4) + op(WRITE, 1, 0, 8) + op(READ, 1, 8),
    "strings": op(BYTE, 2, 0, 0) + op(READ, 2, 1) + op(READ, 2, 0) + op(WRITE, 2, 0, 9) + op(READ, 2, 9) +
               op(READ, 2, 10),
    "key_map": op(WRITE, 2, 31, 14) + op(READ, 2, 255, 0) + op(READ, 2, 100, 200) + op(READ, 2, 255, 255),
    "large_slot": op(WRITE, 3, 255, 15) + op(READ, 3, 255, 200) + op(DELETE, 3) + op(READ, 3, 16),
    "outside_ranges": op(WRITE, 6, 1, 1) + op(READ, 6, 8) + op(DELETE, 6),
    "last_slot": op(WRITE, 4, 2, 3) + op(WRITE, 4, 0, 0) + op(READ, 4, 0, 0) + op(READ, 5, 4, 1),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus",
                                                             "silabs_config")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
