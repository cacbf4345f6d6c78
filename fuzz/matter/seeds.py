#!/usr/bin/env python3
"""Writes the Matter channel target's seed corpus (fuzz/corpus/matter): the host's frames (538 bytes: type,
pad, then the body: Initialization's hardware_version_num, hardware_version_str[20], pad, cd.data[512],
cd.length LE at 536; SwitchState's state; SwitchStartupMode's mode; Reset and Commission empty), valid and
at their edges, in a host's orders, and frames the service refuses (sizes, the device's own types, unknown
types). An input is [mode: bits 0-1 fabrics planted, 2 no product id, 3 no verifier, 4 the link refuses]
then frames, each [size LE: 2 bytes] payload."""
import os
import struct
import sys

SIZE = 538
INITIALIZATION, BACKEND_READY, SWITCH_STATE, STARTUP_MODE, RESET, COMMISSION, PAIRING_CODES, \
    COMMISSION_STATUS, FABRIC_COUNT = range(9)
UNKNOWN, OFF, ON = range(3)
NO_PRODUCT_ID, NO_VERIFIER, LINK_REFUSES = 0x04, 0x08, 0x10


def msg(payload):
    return struct.pack("<H", len(payload)) + payload


def frame(kind, body=b"", pad=0, size=SIZE):
    raw = bytes([kind, pad]) + body
    raw = raw + bytes(max(0, SIZE - len(raw)))
    return msg(raw[:size] + bytes(max(0, size - SIZE)))


def initialization(version=2, text=b"rev B", cd=b"\x30" * 64, cd_length=None):
    length = len(cd) if cd_length is None else cd_length
    body = bytes([version]) + text.ljust(20, b"\0")[:20] + b"\0" + cd.ljust(512, b"\0")[:512]
    return frame(INITIALIZATION, body + struct.pack("<H", length))


def one(kind, value):
    return frame(kind, bytes([value]))


def inputs(fabrics, *frames):
    return bytes([fabrics]) + b"".join(frames)


SEEDS = {
    "switch_state": inputs(0, one(SWITCH_STATE, ON), one(SWITCH_STATE, ON), one(SWITCH_STATE, OFF),
                           one(SWITCH_STATE, ON), one(SWITCH_STATE, UNKNOWN), one(SWITCH_STATE, ON),
                           one(SWITCH_STATE, 3), one(SWITCH_STATE, 0xFF)),
    "startup_mode": inputs(0, *(one(STARTUP_MODE, mode) for mode in (0, 1, 2, 3, 2, 4, 0xFF, 0))),
    "commission": inputs(0, frame(COMMISSION), frame(COMMISSION)),
    "reset": inputs(0, frame(RESET)),
    "reset_fabrics": inputs(3, frame(RESET), frame(RESET)),
    "commission_reset": inputs(2, frame(COMMISSION), frame(RESET), frame(COMMISSION)),
    "host_session": inputs(1, frame(COMMISSION), one(SWITCH_STATE, ON), one(STARTUP_MODE, 3),
                           one(SWITCH_STATE, OFF), frame(RESET)),
    # Late handshakes: start-up is over, so each changes nothing, at every edge of its fields.
    "initialization": inputs(0, initialization(), initialization(cd_length=0), initialization(cd=b"\xAA" * 512),
                             initialization(cd_length=513), initialization(cd_length=0xFFFF),
                             initialization(version=0xFF, text=b"X" * 20)),
    "refused_sizes": inputs(0, frame(COMMISSION, size=537), frame(COMMISSION, size=539), msg(b""),
                            msg(bytes([COMMISSION])), frame(SWITCH_STATE, b"\x02", size=1019)),
    "refused_types": inputs(0, *(frame(kind, b"\x01") for kind in
                                 (BACKEND_READY, PAIRING_CODES, COMMISSION_STATUS, FABRIC_COUNT, 9, 0x80, 0xFF))),
    "nonzero_pad": inputs(0, frame(SWITCH_STATE, b"\x02" + b"\xFF" * 535, pad=0xFF),
                          frame(COMMISSION, b"\xFF" * 536, pad=1)),
    "commission_no_codes": inputs(NO_PRODUCT_ID, frame(COMMISSION), frame(COMMISSION)),
    "commission_no_window": inputs(NO_VERIFIER | 1, frame(COMMISSION), frame(RESET), frame(COMMISSION)),
    "link_refuses": inputs(LINK_REFUSES | 2, one(SWITCH_STATE, ON), frame(COMMISSION), frame(RESET),
                           one(SWITCH_STATE, OFF)),
    "cut_short": inputs(1, one(SWITCH_STATE, ON), struct.pack("<H", SIZE) + bytes([RESET, 0]) + bytes(100)),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "matter")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
