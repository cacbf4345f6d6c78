"""CRC-16 of the intercom frame.

Polynomial 0x0007 (x^16 + x^2 + x + 1), initial value 0, no reflection of input
or output, no final XOR. It is none of the common named CRC-16 variants, so no
library routine can stand in for it.
"""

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


def crc16(data, crc=0):
    """Byte-at-a-time form used on every frame.

    The polynomial has no term between x^2 and x^16, so the eight shift-and-XOR
    steps of one byte fold into three shifts of the byte's top-bit mix.
    """
    for b in data:
        a = b ^ (crc >> 8)
        crc = ((a << 2) ^ (a << 1) ^ a ^ (crc << 8)) & 0xFFFF
    return crc
