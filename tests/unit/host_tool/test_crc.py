import random
import unittest

from kelu_host.crc import crc16, crc16_bitwise

RAMP_1019 = bytes(i & 0xFF for i in range(1019))
RAMP_462 = bytes(i & 0xFF for i in range(462))

VECTORS = [
    (b"123456789", 0xEF6F),
    (bytes.fromhex("0B02000100"), 0x2EE5),  # heartbeat
    (bytes.fromhex("0B02000001"), 0x29E2),  # ChannelReady 1
    (bytes.fromhex("000000"), 0x0000),      # empty frame on channel 0
    (bytes.fromhex("0B02000105"), 0x2EFE),  # heartbeat, non-zero second byte
    (bytes.fromhex("040500") + b"hello", 0xF6B2),
    (bytes.fromhex("00FB03") + bytes(1019), 0x9274),
    (bytes.fromhex("02FB03") + RAMP_1019, 0x2B2C),
    (bytes.fromhex("02CE01") + RAMP_462, 0xC681),
] + [
    (bytes.fromhex("0B020000") + bytes((ch,)), crc)
    for ch, crc in zip((0, 2, 3, 4, 5, 6, 7, 8, 9, 10),
                       (0x29E5, 0x29EB, 0x29EC, 0x29F9, 0x29FE, 0x29F7, 0x29F0, 0x29DD, 0x29DA, 0x29D3))
]


class Crc16Test(unittest.TestCase):
    def test_vectors_through_both_forms(self):
        for data, want in VECTORS:
            with self.subTest(data=data[:12].hex(), length=len(data)):
                self.assertEqual(crc16(data), want)
                self.assertEqual(crc16_bitwise(data), want)

    def test_forms_agree_on_random_data(self):
        rng = random.Random(1234)
        for _ in range(300):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 1023)))
            self.assertEqual(crc16(data), crc16_bitwise(data))

    def test_forms_agree_across_fold_sizes_and_start_values(self):
        # The fast form folds the message in halves from 8192 bits down: lengths on either side of each fold
        # and messages longer than a frame, from every kind of register start.
        rng = random.Random(99)
        for length in (1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256,
                       257, 511, 512, 513, 1021, 1022, 1023, 1024, 1025, 2047, 2048, 2049, 3000):
            data = bytes(rng.randrange(256) for _ in range(length))
            for start in (0, 1, 0x8000, 0xFFFF, rng.randrange(0x10000)):
                with self.subTest(length=length, start=hex(start)):
                    self.assertEqual(crc16(data, start), crc16_bitwise(data, start))

    def test_incremental_equals_whole(self):
        data = b"123456789"
        self.assertEqual(crc16(data[4:], crc16(data[:4])), 0xEF6F)

    def test_leading_zeros_do_not_change_it(self):
        # With init 0 a stuck-at-zero line yields valid frames; the host must
        # not rely on the CRC to catch that.
        self.assertEqual(crc16(bytes(5) + b"abc"), crc16(b"abc"))


if __name__ == "__main__":
    unittest.main()
