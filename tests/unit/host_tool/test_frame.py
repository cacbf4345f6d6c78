import struct
import unittest

from kelu_host import frame as fr
from kelu_host.frame import BadFrame, FrameError

from .fake_firmware import block


def with_check(b):
    """Re-store a matching CRC over the header's own size (when it fits)."""
    b = bytearray(b)
    size = struct.unpack_from("<H", b, 1)[0]
    return bytes(block(b[0], b[3:3 + min(size, 1019)], size=size))


class EncodeTest(unittest.TestCase):
    def test_heartbeat_layout(self):
        b = fr.encode_frame(11, fr.HEARTBEAT)
        self.assertEqual(len(b), 1024)
        self.assertEqual(b[:5], bytes.fromhex("0B02000100"))
        self.assertEqual(b[5:1022], bytes(1017))
        self.assertEqual(b[1022:], bytes.fromhex("E52E"))

    def test_round_trip(self):
        cases = [(0, b""), (4, b"hello"), (2, bytes(range(256)) * 3 + bytes(251)),
                 (10, b"\xff" * 1019), (11, fr.channel_ready(1))]
        for channel, payload in cases:
            with self.subTest(channel=channel, size=len(payload)):
                b = fr.encode_frame(channel, payload)
                self.assertEqual(fr.decode_frame(b), (channel, payload))
                # the fake firmware's independent builder gives the same block
                self.assertEqual(b, block(channel, payload))

    def test_encode_refuses(self):
        for channel, payload in [(4, bytes(1020)), (256, b""), (-1, b"")]:
            with self.subTest(channel=channel, size=len(payload)):
                with self.assertRaises(ValueError):
                    fr.encode_frame(channel, payload)


class CheckTest(unittest.TestCase):
    def test_valid_blocks(self):
        good = fr.encode_frame(4, b"hello")
        tail_changed = bytearray(good)
        tail_changed[3 + 5 + 100] ^= 0x5A
        cases = {
            "all zero": bytes(1024),
            "size 1019": fr.encode_frame(2, bytes(range(256)) * 3 + bytes(251)),
            "byte past size changed": bytes(tail_changed),
        }
        for name, b in cases.items():
            with self.subTest(name):
                fr.decode_frame(b)

    def test_rejections(self):
        good = fr.encode_frame(4, b"hello")

        def flip(i):
            b = bytearray(good)
            b[i] ^= 0x01
            return bytes(b)

        def sized(n):
            b = bytearray(good)
            struct.pack_into("<H", b, 1, n)
            return with_check(b)

        cases = [
            ("payload byte", flip(3), BadFrame.CRC),
            ("last covered byte", flip(7), BadFrame.CRC),
            ("channel byte", flip(0), BadFrame.CRC),
            ("size byte", flip(1), BadFrame.CRC),
            ("check byte", flip(1023), BadFrame.CRC),
            ("size 1020", sized(1020), BadFrame.SIZE),
            ("size 1021", sized(1021), BadFrame.SIZE),
            ("size 0xFFFF", sized(0xFFFF), BadFrame.SIZE),
            ("channel 12, good CRC", block(12, b"x"), BadFrame.CHANNEL),
            ("channel 255, good CRC", block(255, b""), BadFrame.CHANNEL),
            ("short block", good[:1023], BadFrame.LENGTH),
            ("long block", good + b"\0", BadFrame.LENGTH),
        ]
        for name, b, reason in cases:
            with self.subTest(name):
                with self.assertRaises(FrameError) as cm:
                    fr.decode_frame(b)
                self.assertIs(cm.exception.reason, reason)

    def test_size_checked_before_crc(self):
        # A size of 1020 with a CRC computed over 1023 bytes is still refused,
        # and the error carries no computed CRC: none is computed.
        b = bytearray(fr.encode_frame(4, b""))
        struct.pack_into("<H", b, 1, 1020)
        with self.assertRaises(FrameError) as cm:
            fr.check_block(bytes(b))
        self.assertIsNone(cm.exception.computed_check)

    def test_validity_ignores_channel(self):
        # The channel plays no part in validity; only the host's decode
        # refuses channels it does not know.
        self.assertEqual(fr.check_block(block(200, b"ab")), (200, b"ab"))

    def test_error_does_not_carry_payload(self):
        secret = b"passphrase-1234"
        b = bytearray(fr.encode_frame(1, secret))
        b[1022] ^= 0xFF
        with self.assertRaises(FrameError) as cm:
            fr.decode_frame(bytes(b))
        self.assertNotIn("passphrase", str(cm.exception))
        self.assertEqual((cm.exception.channel, cm.exception.size), (1, len(secret)))


class MetaTest(unittest.TestCase):
    def test_validation_table(self):
        ok = [(bytes((0, ch)), (fr.MetaType.CHANNEL_READY, ch)) for ch in range(11)] + [
            (b"\x01\x00", (fr.MetaType.HEARTBEAT, 0)),
            (b"\x01\x05", (fr.MetaType.HEARTBEAT, 5)),  # second byte not checked
        ]
        for payload, want in ok:
            with self.subTest(payload=payload.hex()):
                self.assertEqual(fr.decode_frame(block(11, payload)), (11, payload))
                self.assertEqual(fr.parse_meta(payload), want)
        bad = [
            ("ChannelReady 11", 11, b"\x00\x0b", BadFrame.META),
            ("ChannelReady 255", 11, b"\x00\xff", BadFrame.META),
            ("type 2", 11, b"\x02\x00", BadFrame.META),
            ("type 255", 11, b"\xff\x00", BadFrame.META),
            ("size 0", 11, b"", BadFrame.META),
            ("size 1", 11, b"\x01", BadFrame.META),
            ("size 3", 11, b"\x01\x00\x00", BadFrame.META),
            ("meta record on channel 12", 12, b"\x01\x00", BadFrame.CHANNEL),
        ]
        for name, channel, payload, reason in bad:
            with self.subTest(name):
                with self.assertRaises(FrameError) as cm:
                    fr.decode_frame(block(channel, payload))
                self.assertIs(cm.exception.reason, reason)

    def test_encode(self):
        self.assertEqual(fr.encode_frame(11, fr.channel_ready(1))[:5], bytes.fromhex("0B02000001"))
        self.assertEqual(fr.encode_frame(11, fr.channel_ready(1))[1022:], bytes.fromhex("E229"))
        for ch in (11, 12, -1):
            with self.subTest(ch=ch):
                with self.assertRaises(ValueError):
                    fr.channel_ready(ch)


class SplitTest(unittest.TestCase):
    def test_split_and_join(self):
        table = [(0, [0]), (1, [1]), (1019, [1019]), (1020, [1019, 1]),
                 (2038, [1019, 1019]), (2039, [1019, 1019, 1]), (2500, [1019, 1019, 462])]
        for n, sizes in table:
            with self.subTest(n=n):
                msg = bytes((i * 7) & 0xFF for i in range(n))
                parts = fr.split_message(msg)
                self.assertEqual([len(p) for p in parts], sizes)
                asm = fr.MessageAssembler(n)
                results = [asm.feed(p) for p in parts]
                self.assertEqual(results[-1], msg)
                self.assertTrue(all(r is None for r in results[:-1]))

    def test_assembler_refuses_frames_of_another_message(self):
        cases = [
            ("short frame before the end", 2038, [500]),
            ("frame past the end", 1020, [1019, 2]),
            ("frame past a short message", 10, [11]),
        ]
        for name, size, parts in cases:
            with self.subTest(name):
                asm = fr.MessageAssembler(size)
                with self.assertRaises(ValueError):
                    for n in parts:
                        asm.feed(bytes(n))


if __name__ == "__main__":
    unittest.main()
