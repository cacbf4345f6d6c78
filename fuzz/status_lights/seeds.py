#!/usr/bin/env python3
"""Writes the StatusLights target's seed corpus (fuzz/corpus/status_lights): the channel's commands as the
host sends them (RunPreset {0, preset, b, g, r, a}, SetBrightness {1, percent, ...}), refusals (sizes,
command ids, presets, brightness above 100) and runs of them. Each message is [size LE: 2 bytes] payload."""
import os
import struct
import sys

RUN, BRIGHTNESS = 0, 1
OFF, STATIC, FADE, RAINBOW, BLINK = range(5)


def msg(payload):
    return struct.pack("<H", len(payload)) + payload


def run(preset, r=0, g=0, b=0, a=255):
    return msg(bytes([RUN, preset, b, g, r, a]))


def dim(percent):
    return msg(bytes([BRIGHTNESS, percent, 0, 0, 0, 0]))


SEEDS = {
    "static_red": run(STATIC, r=255),
    "every_preset": b"".join(run(p, 10, 200, 30) for p in range(5)),
    "brightness_then_preset": dim(50) + run(FADE, 0, 0, 255) + dim(0) + dim(100),
    "blink_dimmed": run(BLINK, 255, 255, 255) + dim(7),
    "refused_sizes": msg(b"") + msg(bytes([RUN, STATIC, 1, 2, 3])) + msg(bytes([RUN, STATIC, 1, 2, 3, 4, 5])),
    "refused_values": msg(bytes([2, 0, 0, 0, 0, 0])) + run(5) + run(255) + dim(101) + dim(255),
    "size_beyond_input": struct.pack("<H", 600) + bytes([RUN, RAINBOW, 1, 2, 3, 4]),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus",
                                                             "status_lights")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
