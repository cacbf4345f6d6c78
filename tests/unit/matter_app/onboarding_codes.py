#!/usr/bin/env python3
"""An encoder of Matter onboarding payloads written apart from the firmware's
(Matter Core 1.3, sections 5.1.3 and 5.1.4), for the unit test's
vectors: run it to print them; test_onboarding_codes.cpp holds its output.

QR code: the 88-bit payload as one integer (version 3 bits, vendor 16, product
16, flow 2, rendezvous 8, discriminator 12, passcode 27, padding 4, least
significant first), as 11 little-endian bytes, base-38 in 3-byte groups.
Manual code: digit 1 from the short discriminator's top two bits, 5 digits
from its low two bits and the passcode's low 14 bits, 4 digits from the
passcode's top 13 bits, then the Verhoeff check digit."""

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-."


def qr_code(vendor, product, flow, rendezvous, discriminator, passcode):
    fields = [(0, 3), (vendor, 16), (product, 16), (flow, 2), (rendezvous, 8), (discriminator, 12),
              (passcode, 27), (0, 4)]
    value, shift = 0, 0
    for field, bits in fields:
        value |= field << shift
        shift += bits
    data = value.to_bytes(11, "little")
    text = ""
    for i in range(0, len(data), 3):
        chunk = data[i:i + 3]
        number = int.from_bytes(chunk, "little")
        for _ in range({3: 5, 2: 4, 1: 2}[len(chunk)]):
            text += ALPHABET[number % 38]
            number //= 38
    return "MT:" + text


def verhoeff_digit(number):
    # The dihedral group D5 built from its rule rather than copied: i*j for rotations (i, j < 5) is (i+j) % 5,
    # a rotation with a reflection is a reflection, two reflections give a rotation.
    def mul(a, b):
        if a < 5 and b < 5:
            return (a + b) % 5
        if a < 5 <= b:
            return 5 + (b - 5 + a) % 5
        if a >= 5 > b:
            return 5 + (a - 5 - b) % 5
        return (a - b) % 5

    perm = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]
    step = [1, 5, 7, 6, 2, 8, 3, 0, 9, 4]
    inverse = [0, 4, 3, 2, 1, 5, 6, 7, 8, 9]
    c = 0
    for i, ch in enumerate(reversed(number)):
        p = perm
        for _ in range((i + 1) % 8):
            p = [step[x] for x in p]
        c = mul(c, p[int(ch)])
    return str(inverse[c])


def manual_code(discriminator, passcode):
    short = discriminator >> 8
    digits = "%d%05d%04d" % (short >> 2, ((short & 3) << 14) | (passcode & 0x3FFF), passcode >> 14)
    return digits + verhoeff_digit(digits)


CASES = [
    # vendor, product, rendezvous, discriminator, passcode
    (0xFFF1, 0x8000, 4, 3840, 20202021),
    (0xFFF1, 0x8000, 2, 3840, 20202021),
    (0x0000, 0x0000, 4, 0, 1),
    (0xFFFF, 0xFFFF, 7, 4095, 99999998),
    (0x131B, 0x0001, 4, 0x123, 34567890),
]

if __name__ == "__main__":
    for vendor, product, rendezvous, discriminator, passcode in CASES:
        print('{0x%04X, 0x%04X, %d, %d, %d, "%s", "%s"},' %
              (vendor, product, rendezvous, discriminator, passcode,
               qr_code(vendor, product, 0, rendezvous, discriminator, passcode),
               manual_code(discriminator, passcode)))
