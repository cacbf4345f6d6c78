"""The bridge's joining of the device's WifiData messages back into frames: the two pieces of an IPv4 frame
longer than a message are joined, every other message is a frame of its own, and a first piece that is not
completed is dropped and counted, never written as a frame."""

import struct
import unittest

from kelu_host.verbs.bridge import JOIN_WINDOW_S, MESSAGE_MAX, Joiner, frame_length

MACS = bytes.fromhex("024b454c5542" "020000000009")


def ipv4_frame(total):
    """A frame of an IPv4 packet of `total` bytes (RFC 791 header, zero checksum), padded to 60 as sent."""
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 1, 0, 64, 17, 0, bytes([192, 0, 2, 1]),
                         bytes([192, 0, 2, 2]))
    frame = MACS + b"\x08\x00" + header + bytes(i % 251 for i in range(total - 20))
    return frame.ljust(60, b"\0")


class JoinerTest(unittest.TestCase):
    def test_messages_become_frames(self):
        long_frame = ipv4_frame(1500)
        other = MACS + b"\x88\xb5" + bytes(MESSAGE_MAX - 14)  # not IPv4: a whole frame as far as anyone can tell
        exact = ipv4_frame(MESSAGE_MAX - 14)
        cases = [
            ("a short frame", [ipv4_frame(28)], [ipv4_frame(28)], 0),
            ("a 1019-byte IPv4 frame", [exact], [exact], 0),
            ("a 1019-byte frame of another type", [other], [other], 0),
            ("1514 bytes as 1019 and 495", [long_frame[:MESSAGE_MAX], long_frame[MESSAGE_MAX:]], [long_frame], 0),
            ("a first piece followed by an unrelated frame",
             [long_frame[:MESSAGE_MAX], ipv4_frame(28)], [ipv4_frame(28)], 1),
            ("a first piece followed by a first piece, then the rest",
             [long_frame[:MESSAGE_MAX], long_frame[:MESSAGE_MAX], long_frame[MESSAGE_MAX:]], [long_frame], 1),
            ("a second piece without its first", [long_frame[MESSAGE_MAX:]], [long_frame[MESSAGE_MAX:]], 0),
        ]
        for name, messages, frames, dropped in cases:
            with self.subTest(name):
                joiner = Joiner()
                out = []
                for m in messages:
                    out += joiner.feed(m, 0.0)
                self.assertEqual(out, frames)
                self.assertEqual(joiner.dropped, dropped)

    def test_a_rest_that_comes_too_late_is_not_joined(self):
        long_frame = ipv4_frame(1500)
        joiner = Joiner()
        self.assertEqual(joiner.feed(long_frame[:MESSAGE_MAX], 10.0), [])
        self.assertEqual(joiner.feed(long_frame[MESSAGE_MAX:], 10.0 + JOIN_WINDOW_S + 0.1),
                         [long_frame[MESSAGE_MAX:]])
        self.assertEqual(joiner.dropped, 1)

    def test_frame_length_reads_only_ipv4(self):
        self.assertEqual(frame_length(ipv4_frame(1500)), 1514)
        self.assertEqual(frame_length(ipv4_frame(28)), 60)
        self.assertIsNone(frame_length(MACS + b"\x08\x06" + bytes(46)))
        self.assertIsNone(frame_length(MACS + b"\x08\x00" + b"\x60" + bytes(45)))  # says IPv4, holds IPv6


if __name__ == "__main__":
    unittest.main()
