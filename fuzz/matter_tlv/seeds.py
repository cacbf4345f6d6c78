#!/usr/bin/env python3
"""Writes the TLV reader target's seed corpus (fuzz/corpus/matter_tlv): records as the device stores them
(a user label: a structure of two context-tagged strings), every element type in shortest and in longer
widths, containers nested to the limit of 16 and one past it, and records cut short, with reserved types,
other tag forms or a stray end of container. An input is [walk] [record]: walk below 0x80 reads the record
whole and re-encodes it, from 0x80 a steered walk seeded by that byte."""
import os
import struct
import sys

WHOLE, STEERED = 0x00, 0x9D
END = b"\x18"


def ctx(tag):
    return 0x20, bytes([tag])


def element(code, tag=None, body=b""):
    if tag is None:
        return bytes([code]) + body
    return bytes([0x20 | code, tag]) + body


def string(text, tag=None, width=1, kind=0x0C):
    data = text.encode() if isinstance(text, str) else text
    code = kind | {1: 0, 2: 1, 4: 2, 8: 3}[width]
    return element(code, tag, len(data).to_bytes(width, "little") + data)


def uint(value, tag=None, width=1):
    return element(0x04 | {1: 0, 2: 1, 4: 2, 8: 3}[width], tag, value.to_bytes(width, "little"))


def sint(value, tag=None, width=1):
    return element({1: 0, 2: 1, 4: 2, 8: 3}[width], tag, value.to_bytes(width, "little", signed=True))


def container(kind, members, tag=None):
    return element(kind, tag) + b"".join(members) + END


STRUCT, ARRAY, LIST = 0x15, 0x16, 0x17


def nested(depth):
    out = uint(7)
    for level in range(depth):
        out = container([STRUCT, ARRAY, LIST][level % 3], [out], tag=level if level % 3 == 0 else None)
    return out


USER_LABEL = container(STRUCT, [string("room", 0), string("kitchen", 1)])
EVERY_TYPE = container(STRUCT, [
    sint(-1, 0), sint(-300, 1, 2), sint(-70000, 2, 4), sint(-(1 << 40), 3, 8),
    uint(255, 4), uint(65535, 5, 2), uint(1 << 20, 6, 4), uint(1 << 40, 7, 8),
    element(0x08, 8), element(0x09, 9), element(0x14, 10),
    string("text", 11), string(b"\x00\xffbytes", 12, kind=0x10),
    container(ARRAY, [uint(1), uint(2)], 13), container(LIST, [element(0x14), string("x", 0)], 14),
])
LONG_WIDTHS = container(STRUCT, [uint(5, 0, 2), uint(5, 1, 8), sint(-2, 2, 4), string("wide", 3, width=2),
                                 string(b"b", 4, width=8, kind=0x10)])

SEEDS = {
    "user_label": bytes([WHOLE]) + USER_LABEL,
    "every_type": bytes([WHOLE]) + EVERY_TYPE,
    "long_widths": bytes([WHOLE]) + LONG_WIDTHS,
    "two_records": bytes([WHOLE]) + USER_LABEL + uint(3) + container(ARRAY, []),
    "depth_16": bytes([WHOLE]) + nested(16),
    "depth_17": bytes([WHOLE]) + nested(17),
    "cut_string": bytes([WHOLE]) + container(STRUCT, [string("kitchen", 1)])[:-4],
    "string_past_end": bytes([WHOLE]) + b"\x0d\xff\xff" + b"abc",
    "length_of_8_bytes": bytes([WHOLE]) + b"\x13" + struct.pack("<Q", (1 << 64) - 1) + b"x",
    "float_and_reserved": bytes([WHOLE]) + container(STRUCT, [element(0x0A, 0, b"\0\0\x80\x3f"), element(0x1F, 1)]),
    "profile_tag": bytes([WHOLE]) + b"\x44\x01\x00\x00\x05",
    "stray_end": bytes([WHOLE]) + uint(1) + END + uint(2),
    "open_container": bytes([WHOLE]) + element(STRUCT) + uint(1, 0),
    "steered_label": bytes([STEERED]) + USER_LABEL + EVERY_TYPE,
    "steered_deep": bytes([0xC3]) + nested(16) + nested(3),
    "steered_cut": bytes([0xE1]) + EVERY_TYPE[:-9],
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus",
                                                             "matter_tlv")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
