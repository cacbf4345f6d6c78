"""The status light as the host drives it on channel StatusLights, read back from the board: every preset's
colours and period from the light's colour history (simulated time), the brightness curve, and the messages
the service refuses with their log lines."""

import statistics
import struct
import time
import unittest

from kelu_host.channels import ChannelId

from tests.blackbox.support.simulator import Simulator, log_record
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine

OFF, STATIC, FADE, RAINBOW, BLINK = range(5)


def run_preset(preset, r, g, b, a=255):
    """A RunPreset message: id 0, the preset, the colour as b, g, r, a."""
    return bytes((0, preset, b, g, r, a))


def set_brightness(percent):
    return bytes((1, percent, 0, 0, 0, 0))


def settled(history, min_ms=1.0):
    """The colours of a lights_history reply that lasted at least min_ms, as (t_ms, (r, g, b)), equal
    neighbours joined: one colour change is a duty write per channel, with the colours in between showing
    for the microseconds between the writes (longer when a loaded host holds the firmware up between two
    writes, in paced time)."""
    out = []
    entries = history["history"]
    for i, e in enumerate(entries):
        if i + 1 < len(entries) and entries[i + 1]["t_ms"] - e["t_ms"] < min_ms:
            continue
        colour = (e["red"], e["green"], e["blue"])
        if out and out[-1][1] == colour:
            continue
        out.append((e["t_ms"], colour))
    return out


def scale(component, percent):
    """The brightness curve in single precision, as the firmware computes it: c x b^2.08 + 0.5, truncated."""
    def f32(x):
        return struct.unpack("f", struct.pack("f", x))[0]

    if component == 0:
        return 0
    b = f32(percent * f32(0.01))
    v = f32(f32(component * f32(f32(b) ** f32(2.08))) + 0.5)
    return max(0, min(255, int(v)))


def hsv_to_rgb(h, s, v):
    """The integer HSV conversion the lights use: six regions of 43 hue steps, shifts for the divisions."""
    if s == 0:
        return (v, v, v)
    region = h // 43
    remainder = (h - region * 43) * 6
    p = (v * (255 - s)) >> 8
    q = (v * (255 - ((s * remainder) >> 8))) >> 8
    t = (v * (255 - ((s * (255 - remainder)) >> 8))) >> 8
    return [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][min(region, 5)]


# How the light's steps are checked for their period. Simulated time follows the host's clock, so a
# firmware thread that a loaded host leaves waiting writes its colour late by as much in simulated time
# (and the next step then looks short by as much): the exact timing is checked in stepped time by the unit
# tests. Here no step comes within half its period, at least one comes on time, and the median stays
# under two periods.
PERIOD_MIN_FRACTION = 0.5
PERIOD_ON_TIME = 0.05
PERIOD_MEDIAN_MAX = 2.0
# Simulated time at half the host's pace: a host delay shows as half as much in simulated time.
SPEED = ("--speed", "0.5")


def assert_periodic(test, colours, period, steps=None, min_fraction=PERIOD_MIN_FRACTION, one_on_time=True):
    """Each colour comes a period (or `steps[i]` periods) after the one before, within what a loaded host
    can delay: none much early, one at least on time, the median well under two periods."""
    steps = steps or [1] * (len(colours) - 1)
    intervals = [(b[0] - a[0]) / n for a, b, n in zip(colours, colours[1:], steps)]
    test.assertGreater(min(intervals), period * min_fraction, intervals)
    if one_on_time:
        test.assertLessEqual(min(abs(i - period) for i in intervals), max(1.5, period * PERIOD_ON_TIME),
                             intervals)
    test.assertLess(statistics.median(intervals), period * PERIOD_MEDIAN_MAX, intervals)


def sim_now(sim):
    """The simulated time now, in the colour history's milliseconds."""
    return sim.control({"op": "lights_history"})["now_ms"]


def sleep_sim(sim, ms):
    """Waits until `ms` of simulated time have passed."""
    end = sim_now(sim) + ms
    deadline = time.monotonic() + WAIT + ms / 1000.0 * 4
    while sim_now(sim) < end and time.monotonic() < deadline:
        time.sleep(0.02)


class LightsClient:
    """The lights as a test sees them: colour history through the control socket, commands over the link."""

    def __init__(self, sim, link):
        self.sim = sim
        self.link = link

    def clear(self):
        """Empties the history; the simulated time now."""
        return self.sim.control({"op": "lights_history", "clear": True})["now_ms"]

    def history(self):
        reply = self.sim.control({"op": "lights_history"})
        assert reply["ok"], reply
        assert reply["lost"] == 0, reply["lost"]
        return reply

    def since(self, t0):
        """Settled colours from simulated time t0 on, and the time now."""
        reply = self.history()
        return [c for c in settled(reply) if c[0] >= t0], reply["now_ms"]

    def raw_since(self, t0, count, timeout=WAIT):
        """At least `count` history entries from t0 on, unfiltered, as (t_ms, (r, g, b))."""
        deadline = time.monotonic() + timeout
        while True:
            entries = [(e["t_ms"], (e["red"], e["green"], e["blue"])) for e in self.history()["history"]
                       if e["t_ms"] >= t0]
            if len(entries) >= count or time.monotonic() > deadline:
                return entries
            time.sleep(0.05)

    def wait_colours(self, t0, count, timeout=WAIT):
        """At least `count` settled colours from t0 on (waiting in host time); all of them."""
        deadline = time.monotonic() + timeout
        while True:
            colours, _ = self.since(t0)
            if len(colours) >= count or time.monotonic() > deadline:
                return colours
            time.sleep(0.05)

    def wait_colours_until(self, t0, predicate, timeout=WAIT):
        """Settled colours from t0 on once there are some and predicate holds for them (waiting in host
        time); all of them."""
        deadline = time.monotonic() + timeout
        while True:
            colours, _ = self.since(t0)
            if (colours and predicate(colours)) or time.monotonic() > deadline:
                return colours
            time.sleep(0.05)

    def wait_colour(self, t0, colour, timeout=WAIT):
        """Settled colours from t0 on, once the last is `colour` (waiting in host time). A loaded host may
        hold the firmware up between two channels' writes for more than a tick, so that a colour in between
        lasts long enough to count as settled: the colour asked for is the one the light comes to."""
        return self.wait_colours_until(t0, lambda cs: cs[-1][1] == colour, timeout)

    def send(self, message):
        self.link.send(ChannelId.STATUS_LIGHTS, message, timeout=WAIT)


@requires(image_missing())
class StatusLightsTest(unittest.TestCase):
    """One device for the class; each test starts from Off at full brightness."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--wait-for-host", *SPEED, follow=True)
        try:
            cls.link = cls.sim.connect_host()
            if not cls.link.wait_synced(WAIT) or not cls.link.wait_fw_ready(ChannelId.STATUS_LIGHTS, WAIT):
                raise AssertionError("no StatusLights channel: %s" % cls.link.error)
        except BaseException:
            cls.sim.stop()
            raise
        cls.lights = LightsClient(cls.sim, cls.link)

    @classmethod
    def tearDownClass(cls):
        cls.link.close()
        status = cls.sim.stop()
        if status != 0:
            raise AssertionError("kelu-sim ended with %d:\n%s" % (status, cls.sim.log_text()[-3000:]))

    def setUp(self):
        self.lights.send(set_brightness(100))
        self.lights.send(run_preset(OFF, 0, 0, 0))
        sleep_sim(self.sim, 100)

    def tearDown(self):
        self.assertNotIn(b"[CRASH]", self.sim.log)

    def start(self, message):
        t0 = self.lights.clear()
        self.lights.send(message)
        return t0

    def assert_periodic(self, colours, period, steps=None):
        assert_periodic(self, colours, period, steps)

    def test_static_colour_shows_and_stays(self):
        t0 = self.start(run_preset(STATIC, 10, 200, 30))
        shown = self.lights.wait_colour(t0, (10, 200, 30))[-1][0]
        sleep_sim(self.sim, 2500)
        colours, now = self.lights.since(shown)
        self.assertEqual([c for _, c in colours], [(10, 200, 30)], colours)
        self.assertGreater(now - colours[0][0], 2000.0)

    def test_blink_alternates_every_500_ms_from_the_colour(self):
        t0 = self.start(run_preset(BLINK, 255, 165, 0))
        colours = self.lights.wait_colours(t0, 8)
        self.assertGreaterEqual(len(colours), 8, colours)
        for i, (_, colour) in enumerate(colours[:8]):
            self.assertEqual(colour, (255, 165, 0) if i % 2 == 0 else (0, 0, 0), colours)
        self.assert_periodic(colours[:8], 500.0)

    def test_fade_is_a_triangle_on_the_channels_at_or_above_128(self):
        # Green (100) is below 128 and stays dark; red rises 1..128 and falls again, a step each 10 ms. Once
        # the first step is out only red changes, so every entry of the history is a step (no colours in
        # between to leave out).
        t0 = self.start(run_preset(FADE, 200, 100, 0))
        colours = self.lights.raw_since(t0, 210)
        first = [c for _, c in colours].index((1, 0, 0))
        self.assertLess(colours[first][0] - colours[0][0], 1.0, "the first step at once")
        colours = colours[first:]
        self.assertGreaterEqual(len(colours), 200)
        for i, (_, colour) in enumerate(colours[:200]):
            level = i + 1 if i < 128 else 255 - i
            self.assertEqual(colour, (level, 0, 0), "step %d of %s" % (i, colours[:200]))
        self.assert_periodic(colours[:200], 10.0)

    def test_rainbow_walks_the_hue_circle_at_low_value(self):
        # The colour given is ignored: hue 1, 2, ... at saturation 255 and value 16, a step each 16 ms; hues
        # that give the same colour show as one.
        t0 = self.start(run_preset(RAINBOW, 255, 255, 255))
        colours = self.lights.wait_colours(t0, 60)
        self.assertGreaterEqual(len(colours), 60)
        expected, hues = [], []
        for h in range(1, 1024):
            colour = hsv_to_rgb(h % 256, 255, 16)
            if expected and expected[-1] == colour:
                hues[-1] += 1
            else:
                expected.append(colour)
                hues.append(1)
        # In the order of the hue circle; a step that a loaded host made late and then caught up shows for
        # less than the millisecond the reading leaves out, so a few may be missing.
        seen = [c for _, c in colours[:60]]
        self.assertEqual(seen[0], expected[0])
        matched, at = [], 0
        for colour in seen:
            while at < len(expected) and expected[at] != colour:
                at += 1
            self.assertLess(at, len(expected), "%s out of order in %s" % (colour, seen))
            matched.append(at)
            at += 1
        self.assertLessEqual(matched[-1] - (len(seen) - 1), 3, "steps missing: %s" % seen)
        if matched[-1] == len(seen) - 1:
            self.assert_periodic(colours[:60], 16.0, hues[:59])

    def test_off_stops_the_light(self):
        t0 = self.start(run_preset(BLINK, 0, 0, 255))
        self.lights.wait_colours(t0, 1)
        # Shown long enough to count as a colour (an Off that follows within a millisecond hides it).
        sleep_sim(self.sim, 100)
        self.lights.send(run_preset(OFF, 255, 255, 255))
        sleep_sim(self.sim, 1500)
        colours, now = self.lights.since(t0)
        # Dark from the Off on, and no step after it (a blink step may come before the Off arrives).
        self.assertTrue(colours, "the blink's colour, then dark")
        self.assertEqual(colours[-1][1], (0, 0, 0), colours)
        self.assertGreater(now - colours[-1][0], 1000.0, colours)
        state = self.sim.control({"op": "lights"})
        self.assertEqual((state["red"], state["green"], state["blue"]), (0, 0, 0))

    def test_brightness_follows_the_curve(self):
        t0 = self.start(run_preset(STATIC, 255, 165, 30))
        self.lights.wait_colour(t0, (255, 165, 30))
        for percent in (50, 10, 0, 75, 100):
            with self.subTest(percent=percent):
                t1 = self.lights.clear()
                self.lights.send(set_brightness(percent))
                expected = tuple(scale(c, percent) for c in (255, 165, 30))
                # The previous step's colour may still settle just after the history was cleared: wait
                # for the new one, then nothing may follow it.
                colours = self.lights.wait_colours_until(t1, lambda cs: cs[-1][1] == expected)
                self.assertEqual(colours[-1][1], expected, colours)
        self.assertEqual((scale(255, 50), scale(255, 100), scale(255, 0)), (60, 255, 0))

    def test_bad_messages_are_dropped_with_their_line(self):
        t0 = self.start(run_preset(STATIC, 1, 2, 3))
        self.lights.wait_colour(t0, (1, 2, 3))
        cases = [
            (bytes((0, STATIC, 0, 0, 255)), "Bad command size 5, dropped"),
            (bytes((0, STATIC, 0, 0, 255, 255, 0)), "Bad command size 7, dropped"),
            (bytes((2, STATIC, 0, 0, 255, 255)), "Unknown command 2, dropped"),
            (bytes((0, 5, 0, 0, 255, 255)), "Bad preset 5, dropped"),
            (set_brightness(101), "Bad brightness 101, dropped"),
        ]
        t1 = self.lights.clear()
        for message, line in cases:
            with self.subTest(line=line):
                mark = len(self.sim.log)
                self.lights.send(message)
                self.assertTrue(self.sim.read_until(log_record("E", "StatusLights", line), WAIT, start=mark),
                                self.sim.log_text()[mark:])
        colours, _ = self.lights.since(t1 + 1.0)
        self.assertEqual(colours, [], "the light kept its colour")
        # The brightness is still 100 %: a preset shows its colour unscaled.
        t2 = self.start(run_preset(STATIC, 200, 100, 50))
        self.assertEqual(self.lights.wait_colour(t2, (200, 100, 50))[-1][1], (200, 100, 50))


if __name__ == "__main__":
    unittest.main()
