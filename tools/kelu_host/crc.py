"""CRC-16 of the intercom frame.

Polynomial 0x0007 (x^16 + x^2 + x + 1), initial value 0, no reflection of input
or output, no final XOR. It is none of the common named CRC-16 variants, so no
library routine can stand in for it.
"""

import struct

POLY = 0x0007


def crc16_bitwise(data, crc=0):
    """Reference form: one bit at a time, most significant bit first."""
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            if crc & 0x8000:
                crc = ((crc << 1) ^ POLY) & 0xFFFF
            else:
                crc = (crc << 1) & 0xFFFF
    return crc


def _shift16(value):
    """The register after 16 zero bits have been shifted through it."""
    for _ in range(16):
        value = ((value << 1) ^ POLY) & 0xFFFF if value & 0x8000 else (value << 1) & 0xFFFF
    return value


_table16 = None


def _table():
    # The CRC is linear, so the step for a 16-bit value is the XOR of the steps for its two bytes: the
    # 65,536-entry table comes from two of 256 in a few milliseconds, once.
    global _table16
    if _table16 is None:
        high = [_shift16(b << 8) for b in range(256)]
        low = [_shift16(b) for b in range(256)]
        _table16 = [h ^ lo for h in high for lo in low]
    return _table16


def crc16(data, crc=0):
    """Two bytes a step, from a table: a register of 16 bits XORed with the next 16 bits of data is shifted
    out whole, so one look-up replaces sixteen bit steps. A frame is checked in tens of microseconds instead
    of the few hundred a byte-at-a-time loop in Python takes, which kept the host from keeping up with the
    line.
    """
    table = _table()
    pairs = len(data) // 2
    for word in struct.unpack_from(">%dH" % pairs, data):
        crc = table[crc ^ word]
    if len(data) & 1:
        a = data[-1] ^ (crc >> 8)
        crc = ((a << 2) ^ (a << 1) ^ a ^ (crc << 8)) & 0xFFFF
    return crc

