#!/usr/bin/env python3
"""Writes the link target's seed corpus (fuzz/corpus/link) from the link's protocol examples.

Each seed is the target's input: callback and announced-channel masks, then frames as
[kind] [channel] [size LE] payload [check LE when kind bit 0 is set]."""
import os
import struct
import sys

ALL = (1 << 11) - 1
META = 11


def frame(channel, payload=b"", size=None, check=None, junk_padding=False):
    kind = (1 if check is not None else 0) | (2 if junk_padding else 0)
    size = len(payload) if size is None else size
    tail = struct.pack("<H", check) if check is not None else b""
    return bytes([kind, channel]) + struct.pack("<H", size) + payload + tail


def seed(frames, callbacks=ALL, ready=0):
    return struct.pack("<HH", callbacks, ready) + b"".join(frames)


def ready(channel):
    return frame(META, bytes([0, channel]))


HEARTBEAT = frame(META, bytes([1, 0]))

SEEDS = {
    "announce_all": seed([ready(c) for c in range(11)] + [HEARTBEAT]),
    "heartbeat": seed([HEARTBEAT, frame(META, bytes([1, 0x7F]))]),
    "service_frames": seed([ready(10), frame(10, b"hello"), ready(3), frame(3, bytes([255, 0, 128]))]),
    "full_frame": seed([frame(4, bytes(range(256)) * 3 + bytes(251))]),
    "empty_frame": seed([frame(0), frame(9, b"", junk_padding=True)]),
    "padding_ignored": seed([frame(10, b"abc", junk_padding=True)]),
    "no_callbacks": seed([frame(c, b"x") for c in range(11)], callbacks=0, ready=ALL),
    "bad_check_then_good": seed([frame(10, b"hello", check=0x1234), frame(10, b"after")]),
    "size_above_limit": seed([frame(10, b"", size=1020)]),
    "size_max_field": seed([frame(10, b"", size=0xFFFF)]),
    "meta_unknown_type": seed([frame(META, bytes([2, 0])), ready(1)]),
    "meta_ready_meta": seed([frame(META, bytes([0, 11]))]),
    "meta_too_long": seed([frame(META, bytes([0, 1, 0]))]),
    "meta_too_short": seed([frame(META, bytes([0]))]),
    "channel_above_meta": seed([frame(12, bytes([0, 1])), frame(255, b"")]),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "link")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
