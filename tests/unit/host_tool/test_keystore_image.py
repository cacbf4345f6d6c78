"""The key-store area read as the device reads it: slots, unfinished appends stepped over, damaged slots, and
files that are no key store at all. The images are built here from the slot layout (zlib's CRC-32), apart
from the reader, and each case damages one in the way a cut, a flipped bit or a wrong file does."""

import random
import struct
import unittest
import zlib

from kelu_host import keystore

MAIN, USER, END = 0x0000, 0x4000, 0x5000
DATA_MAX = 996
CERT, KEY, MATTER = 12, 8, 13


def slot(key_type, key_id, data):
    head = struct.pack("<IHHIIII", 0x5A454D42, 0xFFFF, len(data), key_type, 0, key_id, 0xFFFFFFFF)
    return head + struct.pack("<I", zlib.crc32(data.ljust(DATA_MAX, b"\0"), zlib.crc32(head))) + data


def area(main=b"", user=b""):
    return main.ljust(USER - MAIN, b"\xff") + user.ljust(END - USER, b"\xff")


def changed(image, at, value=None, xor=None):
    b = bytearray(image)
    b[at] = value if value is not None else b[at] ^ xor
    return bytes(b)


INTERMEDIATE = slot(CERT, 16, bytes(range(200)) * 2)
DEVICE_CERT = slot(CERT, 17, bytes(range(1, 251)) * 2)
DEVICE_KEY = slot(KEY, 17, bytes(range(2, 34)))
SETUP = slot(14, 0, b"SPAKE2P Key Salt")
EMPTY = slot(15, 9, b"")
GOOD = area(INTERMEDIATE + DEVICE_CERT + DEVICE_KEY + EMPTY, SETUP)
CERT_AT = len(INTERMEDIATE)
KEY_AT = CERT_AT + len(DEVICE_CERT)
EMPTY_AT = KEY_AT + len(DEVICE_KEY)
GOOD_SLOTS = [(MAIN, CERT, 16), (CERT_AT, CERT, 17), (KEY_AT, KEY, 17), (EMPTY_AT, 15, 9), (USER, 14, 0)]

# Unfinished appends as a cut leaves them, each followed by the slot appended behind it later.
TORN_MAGIC = b"\x42\x4d" + b"\xff" * 26  # two bytes of the header's first command landed
TORN_SIZE = b"\x42\x4d\x45\x5a\xff\xff\x10" + b"\xff" * 21  # the magic, the reserved word, the size's low byte
HALF_DATA = DEVICE_CERT[:28 + 100] + b"\xff" * (len(DEVICE_CERT) - 128)  # the header and 100 data bytes
HEADER_ONLY_EMPTY = EMPTY[:27] + b"\xff"  # an empty key whose CRC's top byte did not land

# Main filled to 10 bytes before its end: 15 full slots and one of 986 bytes.
FULL_MAIN = b"".join(slot(MATTER, n, bytes([n]) * DATA_MAX) for n in range(15)) + slot(MATTER, 15, b"\x07" * 986)

# User holding 4000 bytes of slots, then the header of one that would need 1024 bytes of the 96 left.
PAST_END = (slot(MATTER, 0, b"\x01" * 900) + b"".join(slot(MATTER, n, b"\x02" * DATA_MAX) for n in (1, 2, 3))
            + slot(MATTER, 4, b"\x03" * DATA_MAX)[:96])



def main_ending(past):
    """An area whose last Main slot ends `past` bytes after Main's last byte (0: on it), cut there, with SETUP
    at User's start: a reader that took the slot would read SETUP's first bytes as its data. The slot's
    address too."""
    full = b"".join(slot(MATTER, n, bytes([n]) * DATA_MAX) for n in range(15))
    filler = slot(MATTER, 15, b"\x06" * (468 + past))
    tail = slot(MATTER, 16, b"\x05" * 500)
    assert len(full + filler + tail) == USER + past
    return area((full + filler + tail)[:USER], SETUP), len(full + filler)


class ReadAreaTest(unittest.TestCase):
    def slots(self, store, state="ok"):
        return [(s.address, s.type, s.id) for s in store.slots if s.state == state]

    def test_stores_the_device_reads_whole(self):
        cases = [
            ("erased", area(), [], []),
            ("good", GOOD, GOOD_SLOTS, []),
            ("a torn magic", area(TORN_MAGIC + DEVICE_KEY), [(28, KEY, 17)], [0]),
            ("a torn size", area(INTERMEDIATE + TORN_SIZE + DEVICE_KEY), [(0, CERT, 16), (CERT_AT + 28, KEY, 17)],
             [CERT_AT]),
            ("half the data", area(HALF_DATA + DEVICE_KEY), [(len(DEVICE_CERT), KEY, 17)], [0]),
            ("an empty key's CRC", area(HEADER_ONLY_EMPTY + DEVICE_KEY), [(28, KEY, 17)], [0]),
            ("two cuts in User", area(GOOD[:USER], TORN_MAGIC + HALF_DATA + SETUP),
             GOOD_SLOTS[:4] + [(USER + 28 + len(DEVICE_CERT), 14, 0)], [USER, USER + 28]),
            ("a full partition", area(FULL_MAIN), [(n * 1024, MATTER, n) for n in range(16)], []),
            ("a slot that ends on Main's last byte", main_ending(0)[0],
             [(n * 1024, MATTER, n) for n in range(15)] + [(15 * 1024, MATTER, 15), (main_ending(0)[1], MATTER, 16),
                                                          (USER, 14, 0)], []),
        ]
        for name, image, keys, unfinished in cases:
            with self.subTest(name):
                store = keystore.read_area(image)
                self.assertIsNone(store.not_a_store)
                self.assertEqual(self.slots(store), keys)
                self.assertEqual(self.slots(store, "damaged"), [])
                self.assertEqual([s.address for s in store.unfinished()], unfinished)

    def test_damaged_slots_are_named_and_the_rest_still_read(self):
        cases = [
            ("a data bit of the certificate", changed(GOOD, CERT_AT + 28 + 40, xor=0x10), (CERT_AT, CERT, 17)),
            ("its last data byte", changed(GOOD, KEY_AT - 1, xor=0x01), (CERT_AT, CERT, 17)),
            ("a CRC bit", changed(GOOD, CERT_AT + 25, xor=0x80), (CERT_AT, CERT, 17)),
            ("the reserved word", changed(GOOD, CERT_AT + 4, value=0x00), (CERT_AT, CERT, 17)),
            ("a key bit of the device key", changed(GOOD, KEY_AT + 28 + 3, xor=0x04), (KEY_AT, KEY, 17)),
            ("an empty key's CRC", changed(GOOD, EMPTY_AT + 24, xor=0x01), (EMPTY_AT, 15, 9)),
            # A last byte that reads 0xFF but was not cut: the device takes it for unfinished; one that was
            # 0xFF and lost a bit is damaged.
            ("a last byte that lost a bit", changed(area(slot(CERT, 3, b"\x01\xff")), 29, value=0xFE),
             (0, CERT, 3)),
        ]
        for name, image, bad in cases:
            with self.subTest(name):
                store = keystore.read_area(image)
                self.assertIsNone(store.not_a_store)
                self.assertEqual(self.slots(store, "damaged"), [bad])
                self.assertEqual(len(store.slots), 5 if image[USER] != 0xFF else 1)
        device = keystore.read_area(cases[4][1]).damaged()[0]
        self.assertTrue(device.is_device_key())
        self.assertFalse(keystore.read_area(cases[0][1]).damaged()[0].is_device_key())

    def test_files_that_are_no_key_store(self):
        zeros = bytes(keystore.AREA_SIZE)
        cases = [
            ("all 0x00", zeros, (MAIN, "Main", "no slot magic")),
            ("text", b"hello, world\n".ljust(keystore.AREA_SIZE, b"\xff"), (MAIN, "Main", "no slot magic")),
            ("a flipped magic", changed(GOOD, CERT_AT + 1, xor=0x08), (CERT_AT, "Main", "no slot magic")),
            ("a flipped magic in User", changed(GOOD, USER + 3, xor=0x40), (USER, "User", "no slot magic")),
            ("an impossible size", changed(GOOD, CERT_AT + 7, value=0x04), (CERT_AT, "Main", "slot size of 1")),
            ("a slot past User's end", area(b"", PAST_END), (USER + 0xFA0, "User", "passes the partition's end")),
            # The header fits before Main's end, the data passes it by a byte, by a header's size, and by one more
            # (which a reader that forgot the header would still refuse).
            ("a slot 1 byte past Main's end", main_ending(1)[0], (main_ending(1)[1], "Main", "passes the partition's end")),
            ("a slot 28 bytes past Main's end", main_ending(28)[0],
             (main_ending(28)[1], "Main", "passes the partition's end")),
            ("a slot 29 bytes past Main's end", main_ending(29)[0],
             (main_ending(29)[1], "Main", "passes the partition's end")),
            ("a byte after the last slot", changed(GOOD, 0x3000, value=0x00),
             (0x3000, "Main", "not erased after the partition's last slot")),
            ("a byte in a full partition's tail", changed(area(FULL_MAIN), USER - 1, value=0x00),
             (USER - 1, "Main", "not erased after the partition's last slot")),
            ("a torn header with a landed tail", area(b"\x42\x4d" + b"\xff" * 25 + b"\x00"),
             (MAIN, "Main", "no slot magic")),
        ]
        for name, image, (address, partition, reason) in cases:
            with self.subTest(name):
                got = keystore.read_area(image).not_a_store
                self.assertIsNotNone(got)
                self.assertEqual(got[:2], (address, partition))
                self.assertIn(reason, got[2])

    def test_any_bit_flipped_in_a_slots_data_is_found(self):
        rng = random.Random(47)
        slots = [(MAIN, len(INTERMEDIATE)), (CERT_AT, len(DEVICE_CERT)), (KEY_AT, len(DEVICE_KEY)),
                 (USER, len(SETUP))]
        for _ in range(400):
            start, length = rng.choice(slots)
            # Inside the data, short of its last byte (a last byte of 0xFF reads as an unfinished append).
            at = start + 28 + rng.randrange(length - 29)
            image = changed(GOOD, at, xor=1 << rng.randrange(8))
            with self.subTest(at=hex(at)):
                self.assertEqual([s.address for s in keystore.read_area(image).damaged()], [start])

    def test_random_files_are_read_without_failing_and_within_their_partitions(self):
        rng = random.Random(4747)
        for n in range(300):
            # Random bytes, runs of erased and of slot-like bytes, and good stores with bytes overwritten.
            kind = n % 3
            if kind == 0:
                image = bytes(rng.randrange(256) for _ in range(END))
            elif kind == 1:
                parts = [rng.choice((b"\xff" * rng.randrange(1, 64), slot(MATTER, n, bytes(rng.randrange(40))),
                                     b"\x42\x4d\x45\x5a" + bytes(rng.randrange(256) for _ in range(4))))
                         for _ in range(rng.randrange(1, 40))]
                image = area(b"".join(parts)[:USER], b"".join(reversed(parts))[:END - USER])
            else:
                image = bytearray(GOOD)
                for _ in range(rng.randrange(1, 8)):
                    image[rng.randrange(END)] = rng.randrange(256)
                image = bytes(image)
            with self.subTest(n=n):
                store = keystore.read_area(image)
                previous_end = {"Main": MAIN, "User": USER}
                for s in store.slots:
                    start, end = (MAIN, USER) if s.partition == "Main" else (USER, END)
                    self.assertGreaterEqual(s.address, previous_end[s.partition])
                    self.assertLessEqual(s.address + 28 + s.size, end)
                    previous_end[s.partition] = s.address + 28 + s.size
                if store.not_a_store is not None:
                    address, partition, reason = store.not_a_store
                    start, end = (MAIN, USER) if partition == "Main" else (USER, END)
                    self.assertTrue(start <= address < end and reason)

    def test_only_a_whole_area_is_read(self):
        for size in (0, keystore.AREA_SIZE - 1, keystore.AREA_SIZE + 1):
            with self.subTest(size=size), self.assertRaises(ValueError):
                keystore.read_area(b"\xff" * size)


if __name__ == "__main__":
    unittest.main()
