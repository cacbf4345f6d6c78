#!/usr/bin/env python3
"""Writes the backup server target's seed corpus (fuzz/corpus/crypto_backup): the host's backup (Read),
restore (Write packets of 512 bytes), wipe and processor Init/Deinit messages as the host tool sends them,
and writes whose address and length reach past the key-store area, wrap around, claim more than they
carry or more than a packet; messages shorter than the header or longer than a whole message; flash
commands that fail in the middle of a backup, a restore and a wipe. An input is [fail: the n-th flash
command fails, 0 none] then messages of [size: 2 bytes LE] [bytes]."""
import os
import struct
import sys

READ, WRITE, INIT, DEINIT, WIPE = 0, 1, 2, 3, 4
AREA = 0x5000


def frame(data):
    return struct.pack("<H", len(data)) + data


def msg(cmd, address=0, size=0, payload=b""):
    return frame(struct.pack("<III", cmd, address, size) + payload)


def block(n, seed=0):
    return bytes((seed + i * 5) & 0xFF for i in range(n))


def seed(messages, fail_at=0):
    return bytes([fail_at]) + b"".join(messages)


SEEDS = {
    "backup": seed([msg(INIT), msg(READ), msg(DEINIT)]),
    "restore": seed([msg(INIT), msg(WRITE, 0, 512, block(512)), msg(WRITE, 512, 512, block(512, 3)),
                     msg(WRITE, AREA - 512, 512, block(512, 9)), msg(DEINIT)]),
    "wipe_then_backup": seed([msg(WIPE), msg(READ)]),
    "write_at_the_end": seed([msg(WRITE, AREA - 16, 16, block(16)), msg(WRITE, AREA - 15, 16, block(16))]),
    "write_past_the_area": seed([msg(WRITE, AREA, 1, b"\0"), msg(WRITE, 0x8000, 4, b"\0" * 4),
                                 msg(WRITE, 0xFFFFFFF0, 32, block(32))]),
    "write_claims_more": seed([msg(WRITE, 0, 100, block(20)), msg(WRITE, 0, 513, block(512)),
                               msg(WRITE, 0, 0xFFFFFFFF, block(4))]),
    "write_nothing": seed([msg(WRITE, 0, 0), msg(WRITE, AREA, 0)]),
    "unknown_commands": seed([msg(7), msg(0xFFFFFFFF), msg(5), msg(6)]),
    "wrong_sizes": seed([frame(b"\1" * 11), frame(b""), frame(struct.pack("<III", WRITE, 0, 512) + block(513))]),
    "read_fails_at_once": seed([msg(READ)], fail_at=1),
    "read_fails_midway": seed([msg(READ)], fail_at=20),
    "write_fails": seed([msg(WRITE, 64, 8, block(8)), msg(WRITE, 64, 8, block(8, 1))], fail_at=1),
    "wipe_fails": seed([msg(WRITE, 0, 4, b"\0" * 4), msg(WIPE), msg(READ)], fail_at=2),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus",
                                                             "crypto_backup")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
