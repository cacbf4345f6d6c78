#!/usr/bin/env python3
"""Writes the key store target's seed corpus (fuzz/corpus/key_store): appends as the firmware makes them
(TLS certificates and keys, Matter records, keys in both partitions, the largest key, a full User
partition, duplicates), then the flash left whole, damaged in headers, sizes and data, or overlaid raw.

An input is [op count, mod 33] [ops of 4 bytes: partition<<7 | type, id, length/4, seed] then the damage:
[0xD0 | n] and n flips of [offset LE: 2 bytes] [xor mask], or [0xE0] and raw bytes from the store's start."""
import os
import struct
import sys

USER = 0x80
AES128, ECDSA_PRIV256, CRT_DER, MATTER_SETUP = 0, 8, 12, 14


def op(kind, key_id, length, seed=1):
    return bytes([kind, key_id, length, seed])


def seed(ops, damage=b""):
    return bytes([len(ops)]) + b"".join(ops) + damage


def flips(*pairs):
    return bytes([0xD0 | len(pairs)]) + b"".join(struct.pack("<HB", o, m) for o, m in pairs)


TLS = [op(CRT_DER, 16, 75), op(CRT_DER, 17, 200), op(ECDSA_PRIV256, 17, 8), op(MATTER_SETUP, 1, 20)]
# 249 * 4 = 996 bytes: the largest key; four of them and a little fill the User partition.
FULL_USER = [op(USER | CRT_DER, k, 249, k) for k in range(5)]

SEEDS = {
    "tls_identity": seed(TLS),
    "duplicates": seed(TLS + [op(CRT_DER, 16, 10)]),
    "full_user": seed(FULL_USER),
    "header_damage": seed(TLS, flips((0, 0x01), (6, 0x04))),
    "size_damage": seed(TLS, flips((6, 0xF0), (7, 0x03))),
    "data_damage": seed(TLS, flips((40, 0x20), (400, 0x01))),
    "user_end_damage": seed(FULL_USER, flips((0x4000 + 4 * 1024 + 6, 0x01))),
    "raw_slot_near_end": seed([], bytes([0xE0]) + b"\xff" * 0x1FE0 + struct.pack("<IHHIIIII", 0x5A454D42,
                                                                                   0xFFFF, 900, 0, 0, 1, 0, 0)),
    "raw_garbage": seed([], bytes([0xE0]) + struct.pack("<IHH", 0x5A454D42, 0xFFFF, 4) + bytes(range(200))),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus",
                                                             "key_store")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
