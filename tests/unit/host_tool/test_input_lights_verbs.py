"""The formats of `kelu-host events` and `kelu-host lights`, without a device: each input event's line
(and the lines for what breaks the format), the StatusLights messages, and the refusals of the verbs'
arguments."""

import argparse
import unittest

from kelu_host.verbs import events, lights


class InputEventLinesTest(unittest.TestCase):

    def test_lines(self):
        cases = [
            (b"\x00\x00\x00\x00", "button Ok press"),
            (b"\x00\x00\x01\x01", "button Back release"),
            (b"\x00\x00\x02\x00", "button Start press"),
            (b"\x01\x00\x04\x00", "switch Settings"),
            (b"\x01\x00\x00\x00", "switch Kelu"),
            (b"\x02\x00\x05\x00", "encoder +5"),
            (b"\x02\x00\xfe\xff", "encoder -2"),
            (b"\x02\x00\x00\x80", "encoder -32768"),
            (b"\x00\x00\x03\x00", "unknown input event: 00 00 03 00"),
            (b"\x00\x00\x00\x02", "unknown input event: 00 00 00 02"),
            (b"\x01\x00\x05\x00", "unknown input event: 01 00 05 00"),
            (b"\x07\x00\x00\x00", "unknown input event: 07 00 00 00"),
            (b"\x00\x00\x00", "malformed input event (3 bytes): 00 00 00"),
            (b"", "malformed input event (0 bytes): "),
        ]
        for payload, line in cases:
            with self.subTest(payload=payload.hex()):
                self.assertEqual(events.describe(payload), line)


class LightsMessagesTest(unittest.TestCase):

    def test_messages_carry_the_colour_as_b_g_r_a(self):
        self.assertEqual(lights.run_preset_message("blink", (255, 165, 0)), bytes((0, 4, 0, 165, 255, 255)))
        self.assertEqual(lights.run_preset_message("static", (1, 2, 3)), bytes((0, 1, 3, 2, 1, 255)))
        self.assertEqual(lights.run_preset_message("off", (0, 0, 0)), bytes((0, 0, 0, 0, 0, 255)))
        self.assertEqual(lights.brightness_message(100), bytes((1, 100, 0, 0, 0, 0)))

    def test_arguments(self):
        self.assertEqual(lights.preset_name("Rainbow-Gradient"), "rainbow")
        self.assertEqual(lights.preset_name("StaticColor"), "static")
        self.assertEqual(lights.colour("#a0B1c2"), (0xA0, 0xB1, 0xC2))
        self.assertEqual(lights.percent("0"), 0)
        for parse, text in ((lights.preset_name, "sparkle"), (lights.colour, "12345"), (lights.colour, "1234567"),
                            (lights.colour, "12zz56"), (lights.colour, "#+12345"), (lights.percent, "101"),
                            (lights.percent, "-1"), (lights.percent, "50.5"), (lights.percent, "")):
            with self.subTest(text=text):
                with self.assertRaises(argparse.ArgumentTypeError):
                    parse(text)

    def test_picture_without_a_terminal_is_text(self):
        self.assertEqual(lights.picture((255, 165, 0), None), "#FFA500  red 255  green 165  blue   0")
        self.assertTrue(lights.picture((255, 165, 0), "24bit").startswith("\x1b[48;2;255;165;0m"))
        self.assertTrue(lights.picture((255, 0, 0), "256").startswith("\x1b[48;5;196m"))


if __name__ == "__main__":
    unittest.main()
