"""Input events on channel Input as the host receives them, while a person works the board's buttons, mode
switch and encoder through the control socket."""

import struct
import time
import unittest

from kelu_host.channels import ChannelId

from tests.blackbox.support.simulator import Simulator
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
QUIET = 0.3  # host seconds with nothing more on the channel

BUTTON, SWITCH, ENCODER = range(3)
BUTTONS = {"Ok": 0, "Back": 1, "Start/Pause": 2}
POSITIONS = {"Kelu": 0, "Status": 1, "Off": 2, "Apps": 3, "Settings": 4}
PRESS, RELEASE = 0, 1


def decode(payload):
    """An InputCommonEvent: (device, value...) with the encoder's delta as a signed number."""
    if len(payload) != 4:
        raise AssertionError("an input event is 4 bytes, not %d" % len(payload))
    device, reserved = payload[0], payload[1]
    if reserved != 0:
        raise AssertionError("reserved byte %d" % reserved)
    if device == ENCODER:
        return (ENCODER, struct.unpack("<h", payload[2:4])[0])
    if device == SWITCH:
        if payload[3] != 0:
            raise AssertionError("switch event with byte 3 = %d" % payload[3])
        return (SWITCH, payload[2])
    return (device, payload[2], payload[3])


class InputEvents:
    """The host's side of channel Input."""

    def __init__(self, link):
        self.link = link

    def take(self, count, timeout=WAIT):
        """`count` events, then nothing more for a moment (more would be a failure of the caller's check)."""
        events = [decode(self.link.recv(ChannelId.INPUT, timeout)) for _ in range(count)]
        return events + self.drain()

    def drain(self):
        extra = []
        deadline = time.monotonic() + QUIET
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return extra
            try:
                extra.append(decode(self.link.recv(ChannelId.INPUT, left)))
            except TimeoutError:
                return extra


@requires(image_missing())
class InputTest(unittest.TestCase):
    """One device for the class: each test leaves the buttons released and the events read."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--wait-for-host", follow=True)
        try:
            cls.link = cls.sim.connect_host()
            if not cls.link.wait_synced(WAIT) or not cls.link.wait_fw_ready(ChannelId.INPUT, WAIT):
                raise AssertionError("no Input channel: %s" % cls.link.error)
        except BaseException:
            cls.sim.stop()
            raise
        cls.events = InputEvents(cls.link)

    @classmethod
    def tearDownClass(cls):
        cls.link.close()
        status = cls.sim.stop()
        if status != 0:
            raise AssertionError("kelu-sim ended with %d:\n%s" % (status, cls.sim.log_text()[-3000:]))

    def setUp(self):
        self.events.drain()

    def tearDown(self):
        self.assertNotIn(b"[CRASH]", self.sim.log)

    def control(self, **request):
        reply = self.sim.control(request)
        self.assertTrue(reply["ok"], reply)

    def test_each_button_gives_press_then_release(self):
        for name, button in BUTTONS.items():
            with self.subTest(button=name):
                self.control(op="button", name=name, action="press")
                self.assertEqual(self.events.take(1), [(BUTTON, button, PRESS)])
                self.control(op="button", name=name, action="release")
                self.assertEqual(self.events.take(1), [(BUTTON, button, RELEASE)])

    def test_two_buttons_held_together(self):
        self.control(op="button", name="Back", action="press")
        self.assertEqual(self.events.take(1), [(BUTTON, 1, PRESS)])
        self.control(op="button", name="Ok", action="press")
        self.assertEqual(self.events.take(1), [(BUTTON, 0, PRESS)])
        self.control(op="button", name="Back", action="release")
        self.control(op="button", name="Ok", action="release")
        self.assertEqual(sorted(self.events.take(2)), [(BUTTON, 0, RELEASE), (BUTTON, 1, RELEASE)])

    def test_each_switch_position_is_reported_once_entered(self):
        # Leaving a position gives nothing: one event per move.
        for name in ("Status", "Apps", "Kelu", "Settings", "Off", "Status"):
            with self.subTest(position=name):
                self.control(op="switch", position=name)
                self.assertEqual(self.events.take(1), [(SWITCH, POSITIONS[name])])

    def test_encoder_turns_give_deltas_with_their_sign(self):
        for steps, interval_us in ((4, 0), (-4, 0), (25, 5000), (-60, 2000), (1, 0), (-1, 0)):
            with self.subTest(steps=steps, interval_us=interval_us):
                self.control(op="encoder", steps=steps, interval_us=interval_us)
                # A slow turn is reported in parts: take them until they add up, then nothing more comes.
                events = []
                deadline = time.monotonic() + WAIT
                while not events or sum(d for _, d in events) != steps:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    events.append(decode(self.link.recv(ChannelId.INPUT, left)))
                events += self.events.drain()
                self.assertTrue(all(device == ENCODER for device, _ in events), events)
                self.assertEqual(sum(d for _, d in events), steps, events)
                self.assertTrue(all((d > 0) == (steps > 0) and d != 0 for _, d in events), events)


if __name__ == "__main__":
    unittest.main()
