"""The tests' channel-Ble codec against the channel's published example bytes and its bounds."""

import unittest

from tests.blackbox import ble_channel as bc


class BleChannelCodecTest(unittest.TestCase):
    def test_published_examples(self):
        # An Enable answer: result 1, command 3, the request's service_index and num, System Response,
        # one data byte (Advertising).
        answer = bytes.fromhex("01 03 0201 06050403 01 02 01000000 03")
        frame = bc.Frame.decode(answer)
        fields = (frame.result, frame.command, frame.service_index, frame.num)
        self.assertEqual(fields, (1, bc.ENABLE, 0x0102, 0x03040506))
        self.assertEqual((frame.source, frame.frame_type), (bc.SOURCE_SYSTEM, bc.RESPONSE))
        self.assertEqual(frame.data, b"\x03")
        self.assertEqual(frame.encode(), answer)
        # A status push of 33 bytes: Connected and the peer's address.
        push = bytes.fromhex("01 06 0000 00000000 01 01 13000000 05") + b"11:22:33:44:55:66\0"
        frame = bc.Frame.decode(push)
        self.assertTrue(frame.is_status_push())
        self.assertEqual(frame.state(), (bc.CONNECTED, "11:22:33:44:55:66"))

    def test_bounds(self):
        cases = [
            ("short header", bytes(13)),
            ("data_size beyond", bc.HEADER.pack(1, 5, 0, 0, 1, 1, 1)),
            ("data_size that would wrap", bc.HEADER.pack(1, 5, 0, 0, 1, 1, 0xFFFFFFF2) + bytes(4)),
        ]
        for what, payload in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    bc.Frame.decode(payload)
        for what, data in [("three bytes", bytes(3)), ("value cut", bc.pack([(0, 1, 0, b"ab")])[:-1]),
                           ("header cut", bc.pack([(0, 1, 0, b"")])[:-1])]:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    bc.unpack(data)

    def test_sequence_numbers_follow_the_exchanges(self):
        hm10 = bc.Service(bc.HM10_UART)
        init = bc.Frame.decode(hm10.init({1: b"hi"}))
        self.assertEqual((init.command, init.service_index, init.num), (bc.SERVICE_INIT, bc.HM10_UART, 0))
        self.assertEqual(bc.unpack(init.data), [(1, bc.REQUEST, 0, b"hi")])
        # The Init answer: a Response per characteristic, then zeros up to the counted size.
        answer = bc.Frame(bc.SERVICE_INIT, bc.SOURCE_SERVICE, bc.RESPONSE,
                          bc.pack([(0, bc.RESPONSE, 0, b""), (1, bc.RESPONSE, 0, b"")]) + bytes(239))
        self.assertEqual(hm10.received(answer), {})
        self.assertEqual(hm10.seq, [1, 1])
        # A phone's value arrives as a Request record; the host's acknowledgement carries its number.
        run = bc.Frame(bc.SERVICE_UPDATE, bc.SOURCE_SERVICE, bc.REQUEST, bc.pack([(0, bc.REQUEST, 1, b"AT")]))
        self.assertEqual(hm10.received(run), {0: b"AT"})
        update = bc.Frame.decode(hm10.update({1: b"ok"}, acknowledge=[0]))
        self.assertEqual(update.num, 1)
        self.assertEqual(bc.unpack(update.data), [(1, bc.REQUEST, 1, b"ok"), (0, bc.RESPONSE, 1, b"")])
        hm10.acknowledged([0])
        self.assertEqual(hm10.seq, [2, 1])


if __name__ == "__main__":
    unittest.main()
