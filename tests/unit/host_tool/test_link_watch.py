"""The host's watch over the link: heartbeats late from the handshake on, the host's own stalls in reading
the link socket, and the device's silence judged in the device's time, down to the link stopping with the
reason "stopped by the device" and the stall it came after."""

import time
import unittest

from kelu_host.link import (DEVICE_SILENCE_MS, DeviceSilence, HeartbeatStats, HostStalls, LinkState, Stall,
                            StopReason, stall_behind_stop)

from .fake_firmware import heartbeat
from .test_link import GIVE_UP, LinkTestBase

LIMIT = 7.5


class HeartbeatLateTest(unittest.TestCase):
    CASES = (
        # (heartbeat times, since (the handshake), now, late)
        ((), None, 100.0, False),  # not synchronised: nothing is late yet
        ((), 10.0, 15.0, False),
        ((), 10.0, 18.0, True),  # none ever came: late from the handshake on
        ((12.0,), 10.0, 18.0, False),  # the last one counts, not the handshake
        ((12.0,), 10.0, 20.0, True),
        ((12.0, 13.0), None, 20.0, False),
        ((12.0, 13.0), None, 20.6, True),
    )

    def test_late_counts_from_the_last_heartbeat_or_else_the_handshake(self):
        for times, since, now, late in self.CASES:
            with self.subTest(times=times, since=since, now=now):
                hb = HeartbeatStats()
                hb.times.extend(times)
                self.assertIs(hb.is_late(now, LIMIT, since=since), late)


class HostStallsTest(unittest.TestCase):
    def test_gaps_over_the_bound_are_kept_with_when_and_how_long(self):
        stalls = HostStalls(bound=0.1, kept=3)
        gaps = ((1.0, 0.05), (2.0, 0.1), (3.0, 0.31), (4.0, 0.12), (5.0, 0.9), (6.0, 0.2), (7.0, 0.11))
        made = [stalls.reading_gap(at, d) for at, d in gaps]
        self.assertEqual([s is not None for s in made], [False, False, True, True, True, True, True])
        self.assertEqual(stalls.count, 5)
        self.assertEqual((stalls.longest.at, stalls.longest.duration), (5.0, 0.9))
        self.assertEqual([(s.at, s.duration) for s in stalls.recent()], [(5.0, 0.9), (6.0, 0.2), (7.0, 0.11)])

    def test_the_stall_named_is_the_last_one_ending_at_or_after_the_time(self):
        stalls = HostStalls(bound=0.1)
        for at, d in ((1.0, 0.5), (3.0, 0.2), (10.0, 1.0)):
            stalls.reading_gap(at, d)
        for t, expected in ((0.0, 10.0), (3.2, 10.0), (11.0, 10.0), (11.01, None)):
            with self.subTest(t=t):
                got = stalls.last_ending_after(t)
                self.assertEqual(None if got is None else got.at, expected)
        fresh = HostStalls()
        self.assertIsNone(fresh.last_ending_after(0.0))


class DeviceSilenceTest(unittest.TestCase):
    # Steps: ("heard", host t), ("sample", start, end, device ms); then the silence as of the socket being
    # empty from `empty_at` on.
    CASES = (
        ("no sample after the frame yet",
         (("heard", 10.0), ("sample", 9.0, 9.1, 500.0)), 20.0, None),
        ("from the first sample begun after the frame",
         (("heard", 10.0), ("sample", 10.0, 10.1, 1000.0), ("sample", 11.0, 11.1, 5000.0)), 20.0, 4000.0),
        # A sample whose question went before the frame was read may have read the clock before it was sent.
        ("a sample begun before the frame is no start",
         (("heard", 10.0), ("sample", 9.9, 10.2, 900.0), ("sample", 10.5, 10.6, 1000.0),
          ("sample", 11.0, 11.1, 3000.0)), 20.0, 2000.0),
        # What the device sent before a sample answered after the socket was seen empty may be unread.
        ("only samples answered before the socket was seen empty",
         (("heard", 10.0), ("sample", 10.0, 10.1, 1000.0), ("sample", 11.0, 11.1, 3000.0),
          ("sample", 12.0, 12.1, 9000.0)), 12.05, 2000.0),
        ("none answered before it",
         (("heard", 10.0), ("sample", 10.0, 10.1, 1000.0)), 10.05, None),
        ("a frame starts the silence again",
         (("heard", 10.0), ("sample", 10.0, 10.1, 1000.0), ("sample", 11.0, 11.1, 5000.0), ("heard", 11.5),
          ("sample", 12.0, 12.1, 6000.0), ("sample", 13.0, 13.1, 6500.0)), 20.0, 500.0),
        ("the clock held back: host time passing is no silence",
         (("heard", 10.0), ("sample", 10.0, 10.1, 1000.0), ("sample", 40.0, 40.1, 1200.0)), 50.0, 200.0),
        ("nothing heard: nothing judged",
         (("sample", 10.0, 10.1, 1000.0), ("sample", 40.0, 40.1, 90000.0)), 50.0, None),
    )

    def test_the_silence_is_device_time_between_samples_that_bound_it(self):
        for name, steps, empty_at, expected in self.CASES:
            with self.subTest(name):
                silence = DeviceSilence()
                for step in steps:
                    if step[0] == "heard":
                        silence.heard(step[1])
                    else:
                        silence.sample(*step[1:])
                self.assertEqual(silence.silent_ms(empty_at), expected)

    def test_the_link_has_stopped_after_three_heartbeat_periods_of_device_time(self):
        self.assertEqual(DEVICE_SILENCE_MS, 15000)
        for silent, stopped in ((0.0, False), (14999.0, False), (15000.0, True), (60000.0, True)):
            with self.subTest(silent=silent):
                silence = DeviceSilence()
                silence.heard(10.0)
                silence.sample(10.0, 10.1, 1000.0)
                silence.sample(11.0, 11.1, 1000.0 + silent)
                self.assertIs(silence.stopped(20.0), stopped)


class SpeedTest(unittest.TestCase):
    # (samples (host start, host end, device ms), the speed read from them)
    CASES = (
        ((), None),
        (((10.0, 10.0, 1000.0),), None),
        (((10.0, 10.0, 1000.0), (11.0, 11.0, 5000.0)), 4.0),
        # The fastest over a second or more: the simulator held back for a while is not the run's speed.
        (((10.0, 10.0, 1000.0), (11.0, 11.0, 5000.0), (12.0, 12.0, 5500.0), (13.0, 13.0, 6000.0)), 4.0),
        (((10.0, 10.0, 1000.0), (11.0, 11.0, 1500.0), (12.0, 12.0, 2000.0), (13.0, 13.0, 6000.0)), 4.0),
        # Samples closer than that: the answers' delays would weigh too much, so the span is widened.
        (((10.0, 10.0, 1000.0), (10.25, 10.25, 2000.0), (10.5, 10.5, 2100.0), (11.0, 11.0, 4000.0)), 3.0),
        (((10.0, 10.0, 1000.0), (10.25, 10.25, 2000.0)), 4.0),
        # An answer the host heard a second late (it was stopped meanwhile) was read when it was asked.
        (((10.0, 10.0, 1000.0), (11.0, 12.0, 5000.0), (12.25, 12.25, 10000.0), (13.0, 13.0, 13000.0)), 4.0),
        (((10.0, 10.0, 1000.0), (10.0, 10.0, 1000.0)), None),
        (((10.0, 10.0, 1000.0), (11.0, 11.0, 900.0)), None),  # a clock that went back tells nothing
    )

    def test_the_runs_speed_is_the_fastest_the_clock_went_over_a_second(self):
        for samples, expected in self.CASES:
            with self.subTest(samples=samples):
                silence = DeviceSilence()
                for sample in samples:
                    silence.sample(*sample)
                got = silence.measured_speed()
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)


class StallBehindStopTest(unittest.TestCase):
    """Which of the host's stalls could have made the device stop its link: the device's last frame was read
    at HEARD, and it stops once the host has taken nothing for 1000 ms of its time."""

    HEARD = 100.0
    CASES = (
        # (name, stalls (at, duration), speed, the stall named or None)
        ("no stall", (), 4.0, None),
        ("the host stopped reading before the last frame was read, for the deadline",
         ((99.0, 0.9),), 4.0, (99.0, 0.9)),
        ("and for far longer", ((70.0, 30.0),), 4.0, (70.0, 30.0)),
        ("it began after the last frame, within the deadline", ((100.2, 0.5),), 4.0, (100.2, 0.5)),
        # The device had stopped before the host stalled: the stall came after the stop.
        ("it began once the deadline after the last frame had passed", ((100.3, 2.0),), 4.0, None),
        ("a short one long after the device stopped", ((102.8, 0.129),), 4.0, None),
        ("a long one long after the device stopped", ((103.0, 1.5),), 4.0, None),
        # Too short to hold the device up for its deadline at the run's speed.
        ("shorter than the deadline at speed 4", ((99.5, 0.2),), 4.0, None),
        ("as long as the deadline at speed 4", ((99.5, 0.25),), 4.0, (99.5, 0.25)),
        ("at speed 10 the same stall is long enough", ((99.5, 0.2),), 10.0, (99.5, 0.2)),
        ("at speed 1 it must last a second", ((98.0, 0.9),), 1.0, None),
        ("at speed 1 a second is enough", ((98.0, 1.0),), 1.0, (98.0, 1.0)),
        ("at speed 1 it may begin up to a second after the last frame", ((100.9, 1.5),), 1.0, (100.9, 1.5)),
        # Frames read long after the stall ended show the device went on past it.
        ("it ended long before the last frame was read", ((95.0, 2.0),), 4.0, None),
        ("it ended just before", ((96.5, 2.0),), 4.0, (96.5, 2.0)),
        ("the speed unknown", ((99.0, 0.9),), None, None),
        ("the last that could is named", ((97.0, 1.0), (99.0, 0.5), (99.6, 0.1), (101.0, 3.0)), 4.0, (99.0, 0.5)),
    )

    def test_a_stall_is_named_only_when_it_could_have_stopped_the_device(self):
        for name, stalls, speed, expected in self.CASES:
            with self.subTest(name):
                got = stall_behind_stop([Stall(*s) for s in stalls], self.HEARD, speed)
                self.assertEqual(got, None if expected is None else Stall(*expected))


class LinkSilenceTest(LinkTestBase):
    """The link's reader judges the device's silence from the clock samples it is given."""

    def device_clock(self, link, device_ms):
        now = time.monotonic()
        link.silence.sample(now, now, device_ms)

    def test_a_silent_device_stops_the_link_naming_its_clock(self):
        link, fw = self.synced()
        self.device_clock(link, 2000.0)
        self.assertEqual(link.state, LinkState.SYNCED)
        self.device_clock(link, 2000.0 + DEVICE_SILENCE_MS)
        self.assertTrue(link.wait_stopped(GIVE_UP))
        self.assertIs(link.error.reason, StopReason.DEVICE_STOPPED)
        self.assertIn("after 2000 ms of its clock (nothing from it for 15.0 s of its time)", str(link.error))
        self.assertIsNone(link.error.after_stall)

    def test_a_stop_right_after_a_stall_of_the_host_names_the_stall(self):
        link, fw = self.synced()
        events = []
        link.add_observer(lambda ev: events.append(ev))
        # The host does not read for a while (as a stopped or starved process); what the device sent then
        # is read after it.
        link.hold_reading()
        fw.send(heartbeat())
        self.assertTrue(link.wait_until(lambda: link.heartbeats.count == 2, GIVE_UP))
        time.sleep(0.3)
        link.resume_reading()
        fw.send(heartbeat())
        self.assertTrue(link.wait_until(lambda: link.heartbeats.count == 3, GIVE_UP))
        self.assertGreaterEqual(link.stalls.count, 1)
        stall = link.stalls.recent()[-1]
        self.assertGreaterEqual(stall.duration, 0.3)
        self.assertIn(stall, [ev.detail for ev in events if ev.kind == "stall"])
        self.device_clock(link, 5000.0)
        self.device_clock(link, 5000.0 + DEVICE_SILENCE_MS)
        self.assertTrue(link.wait_stopped(GIVE_UP))
        self.assertIs(link.error.reason, StopReason.DEVICE_STOPPED)
        self.assertEqual(link.error.after_stall, stall)
        self.assertIn("the host had stalled %.0f ms just before" % (stall.duration * 1000), str(link.error))

    def stop_judged_with(self, stalls):
        """The link's stop, its device's last frame read 10 s ago (host time) and these stalls (at, duration
        from that frame on) on its record, with the device's clock going at speed 4 from then on."""
        link, fw = self.synced()
        heard = time.monotonic() - 10.0
        link.silence.heard(heard)
        for at, duration in stalls:
            link.stalls.reading_gap(heard + at, duration)
        link.silence.sample(heard, heard, 5000.0)
        link.silence.sample(heard + DEVICE_SILENCE_MS / 4000, heard + DEVICE_SILENCE_MS / 4000,
                            5000.0 + DEVICE_SILENCE_MS)
        self.assertTrue(link.wait_stopped(GIVE_UP))
        self.assertIs(link.error.reason, StopReason.DEVICE_STOPPED)
        return link.error

    def test_a_stall_that_could_not_have_stopped_the_device_is_not_named(self):
        # At speed 4 the device's deadline is 250 ms of host time.
        for name, stalls in (("after the device had stopped", ((2.8, 0.129),)),
                             ("long, after the device had stopped", ((3.0, 1.5),)),
                             ("begun once the deadline after the last frame had passed", ((0.3, 2.0),)),
                             ("shorter than the deadline", ((-0.5, 0.2),))):
            with self.subTest(name):
                error = self.stop_judged_with(stalls)
                self.assertIsNone(error.after_stall)
                self.assertNotIn("stalled", str(error))

    def test_a_stall_that_could_have_stopped_the_device_is_named(self):
        error = self.stop_judged_with(((-1.0, 0.9), (3.0, 1.5)))
        self.assertEqual(error.after_stall.duration, 0.9)
        self.assertIn("the host had stalled 900 ms just before", str(error))


if __name__ == "__main__":
    unittest.main()
