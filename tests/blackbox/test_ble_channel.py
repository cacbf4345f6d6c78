"""Channel Ble's frames as the host tool writes and reads them (kelu_host.verbs.ble), against bytes written
out by hand from the frame layout: the 14-byte header (result u8, command u8, service index u16, frame
number u32, source u8, frame type u8, data size u32, little-endian) and the data packs of characteristic
records (count u32, then per record index u16, value size u16, frame type u8, sequence number u32 and the
value). And the tests' host side of the services (tests/blackbox/support/ble_channel.py), which uses that codec."""

import unittest

from kelu_host.verbs import ble

from tests.blackbox.support import ble_channel as bc


class ToolCodecTest(unittest.TestCase):
    def test_frames_as_the_layout_gives_them(self):
        cases = (
            # An Enable answer: result 1, command 3, service index 0x0102, number 0x03040506, System
            # Response, one data byte (Advertising).
            ("an Enable answer", "01 03 0201 06050403 01 02 01000000 03",
             dict(command=ble.ENABLE, source=ble.SYSTEM, frame_type=ble.RESPONSE, data=b"\x03",
                  service_index=0x0102, num=0x03040506)),
            ("a refused service Update without data", "00 04 0300 07000000 02 01 00000000",
             dict(command=ble.SERVICE_UPDATE, source=ble.SERVICE, frame_type=ble.REQUEST, service_index=3, num=7,
                  result=0)),
            ("a name of 248 bytes", "01 08 0000 00000000 01 01 f8000000" + "41" * 248,
             dict(command=ble.SET_DEVICE_NAME, source=ble.SYSTEM, frame_type=ble.REQUEST, data=b"A" * 248)),
        )
        for what, text, fields in cases:
            with self.subTest(what):
                wire = bytes.fromhex(text)
                self.assertEqual(ble.frame(**fields), wire)
                self.assertEqual(ble.parse(wire), (fields.get("result", 1), fields["command"],
                                                   fields.get("service_index", 0), fields["source"],
                                                   fields["frame_type"], fields.get("data", b"")))
                # Bytes after the counted data are not the frame's.
                self.assertEqual(ble.parse(wire + b"\xee\xee")[5], fields.get("data", b""))

    def test_frames_that_cannot_hold_their_header_or_data_parse_as_nothing(self):
        cases = (
            ("thirteen bytes", bytes(13)),
            ("data size one beyond", bytes.fromhex("01 05 0000 00000000 01 01 02000000 aa")),
            ("data size that would wrap", bytes.fromhex("01 05 0000 00000000 01 01 f2ffffff") + bytes(4)),
        )
        for what, wire in cases:
            with self.subTest(what):
                self.assertIsNone(ble.parse(wire))

    def test_packs_as_the_layout_gives_them(self):
        records = [(1, ble.REQUEST, 5, b"hi"), (0, ble.RESPONSE, 0x01020304, b"")]
        wire = bytes.fromhex("02000000" "0100 0200 01 05000000 6869" "0000 0000 02 04030201")
        self.assertEqual(ble.pack(records), wire)
        self.assertEqual(ble.unpack(wire), records)
        self.assertEqual(ble.unpack(wire + bytes(7)), records)  # an Init answer's zeros after the count
        self.assertEqual(ble.unpack(bytes(4)), [])

    def test_packs_cut_short_are_refused(self):
        whole = bytes.fromhex("01000000" "0200 0300 01 00000000 616263")
        cases = (
            ("three bytes", whole[:3]),
            ("a value cut", whole[:-1]),
            ("a record header cut", whole[:4 + 8]),
            ("a count beyond the records", bytes.fromhex("02000000") + whole[4:]),
        )
        for what, wire in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    ble.unpack(wire)

    def test_state_texts(self):
        cases = (
            ("connected, with the phone", bytes((5,)) + b"11:22:33:44:55:66\0", "Connected  11:22:33:44:55:66"),
            ("advertising, no phone", bytes((3,)) + bytes(18), "Advertising"),
            ("a status the table lacks", bytes((9,)) + bytes(18), "status 9"),
            ("a state of another size", bytes(3), "state of 3 bytes"),
        )
        for what, data, text in cases:
            with self.subTest(what):
                self.assertEqual(ble.state_text(data), text)


class TestHostSideTest(unittest.TestCase):
    def test_frames_keep_their_numbers(self):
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
