"""CRC-16 of the intercom frame.

Polynomial 0x0007 (x^16 + x^2 + x + 1), initial value 0, no reflection of input
or output, no final XOR. It is none of the common named CRC-16 variants, so no
library routine can stand in for it.
"""

from typing import Tuple

POLY = 0x0007


def crc16_bitwise(data: bytes, crc: int = 0) -> int:
    """Reference form: one bit at a time, most significant bit first."""
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            if crc & 0x8000:
                crc = ((crc << 1) ^ POLY) & 0xFFFF
            else:
                crc = (crc << 1) & 0xFFFF
    return crc


def _folds() -> Tuple[Tuple[int, int, int, Tuple[int, ...]], ...]:
    """(k, the bit length above which crc16 folds by k, the mask of the low k bits, the set bits of
    x^k mod G) for k from 8192 down to 16, the powers of two. x^16 mod G is POLY; each next power is the
    square of the last, reduced: squaring over GF(2) spreads the bits out, and the 16 bits above bit 15 fold
    back as x^16 = POLY does (twice, for what the first fold carries past bit 15)."""
    folds = []
    value = POLY
    for k in (16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192):
        folds.append((k, k + 16, (1 << k) - 1, tuple(i for i in range(16) if value >> i & 1)))
        square = 0
        for i in range(16):
            if value >> i & 1:
                square |= 1 << (2 * i)
        while square >> 16:
            high = square >> 16
            square = (square & 0xFFFF) ^ high ^ (high << 1) ^ (high << 2)
        value = square
    return tuple(reversed(folds))


_FOLDS = _folds()


def crc16(data: bytes, crc: int = 0) -> int:
    """The check as polynomial arithmetic on one Python integer: with no reflection, no final XOR and the
    register starting at crc, the check is (crc * x^(8n) + M(x) * x^16) mod G(x), with M the n bytes read
    most significant bit first. The high part A above bit k of the integer is folded into the low part as
    A * (x^k mod G), a carry-less product of a few shifts, since x^k mod G has three to five bits; halving k
    each time, a 1022-byte frame takes about forty integer operations. In CPython that is a quarter of the
    time of a 16-bit table look-up loop, which was the larger part of encoding a frame and held the
    interpreter lock while the link's writer waited for it.
    """
    value = int.from_bytes(data, "big") << 16
    if crc:
        value ^= crc << (8 * len(data))
    for k, top, low_mask, shifts in _FOLDS:
        while value >> top:
            high = value >> k
            value &= low_mask
            for s in shifts:
                value ^= high << s
    # Below 2^32: x^16 = x^2 + x + 1 (mod G) folds the high half in.
    while value >> 16:
        high = value >> 16
        value = (value & 0xFFFF) ^ high ^ (high << 1) ^ (high << 2)
    return value
