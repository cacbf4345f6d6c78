#!/usr/bin/env python3
"""Writes the bond target's seed corpus (fuzz/corpus/ble_bond): bonds as the worker saves them after a
pairing (keys, identity address, the encryption record), bonds with no local IRK or no LTK, records of the
wrong length, a counter where the bond belongs, no record; controller calls refused in turn; and the
store's flash damaged by flips in page headers and record data, or overlaid raw. An input is [form]
[faults] [length] [the 116 bytes] then the damage: [0xD0 | n] and n flips of [offset LE: 2 bytes] [xor
mask], or [0xE0] [offset LE: 2 bytes] and raw bytes laid over the store from there."""
import os
import struct
import sys

RECORD, OTHER_LENGTH, COUNTER, NONE = 0, 5, 6, 7


def bond(local_irk=True, ltk=True):
    dev_addr = bytes([0x5A, 0x11, 0x22, 0x33, 0x44, 0xC5])
    keys = (dev_addr + (bytes(range(1, 17)) if local_irk else bytes(16)) + bytes(range(0x21, 0x31)) +
            struct.pack("<H", 0x1234) + bytes(range(0x41, 0x51)) + bytes(range(0x61, 0x71)) + b"\x01" +
            bytes([0xC0, 0x01, 0x02, 0x03, 0x04, 0x05]) + b"\x01")
    encryption = (dev_addr + b"\x01\x01" + struct.pack("<H", 0x4321) + bytes(range(0x81, 0x89)) +
                  (bytes(range(0x91, 0xA1)) if ltk else bytes(16)) + b"\x01\x00")
    assert len(keys) == 80 and len(encryption) == 36
    return keys + encryption


def seed(form, faults=0, length=0, record=None, damage=b""):
    record = bond() if record is None else record
    return bytes([form, faults, length]) + record + damage


def flips(*pairs):
    return bytes([0xD0 | len(pairs)]) + b"".join(struct.pack("<HB", o, m) for o, m in pairs)


def raw(offset, data):
    return b"\xE0" + struct.pack("<H", offset) + data


SEEDS = {
    "bond": seed(RECORD),
    "bond_no_local_irk": seed(RECORD, record=bond(local_irk=False)),
    "bond_no_ltk": seed(RECORD, record=bond(ltk=False)),
    "empty_bond": seed(RECORD, record=bytes(116)),
    "length_115": seed(OTHER_LENGTH, length=115),
    "length_0": seed(OTHER_LENGTH, length=0),
    "length_200": seed(OTHER_LENGTH, length=200),
    "counter": seed(COUNTER),
    "no_record": seed(NONE),
    "irk_refused": seed(RECORD, faults=0x01),
    "list_size_refused": seed(RECORD, faults=0x02),
    "resolvlist_refused": seed(RECORD, faults=0x04),
    "resolution_refused": seed(RECORD, faults=0x08),
    "privacy_refused": seed(RECORD, faults=0x10),
    "fresh_irk_refused": seed(RECORD, faults=0x01, record=bond(local_irk=False)),
    "page_header_flipped": seed(RECORD, damage=flips((0, 0x01), (4, 0x80), (8, 0xFF))),
    "record_flipped": seed(RECORD, damage=flips((0x20, 0x10), (0x40, 0x04), (0x80, 0x01), (0x100, 0x02),
                                                 (0x180, 0x40), (0x200, 0x08), (0x300, 0x20))),
    "second_page_flipped": seed(RECORD, damage=flips((4096, 0xFF), (4100, 0x01), (4200, 0x80))),
    "overlaid": seed(RECORD, damage=raw(0, bytes(range(256)))),
    "overlaid_zeros": seed(RECORD, damage=raw(16, bytes(600))),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus",
                                                             "ble_bond")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
