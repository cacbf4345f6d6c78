"""The host's watch over the link: heartbeats late from the handshake on, the host's own stalls in reading
the link socket, and the device's silence judged in the device's time, down to the link stopping with the
reason "stopped by the device" and the stall it came after."""

import time
import unittest

from kelu_host.link import DEVICE_SILENCE_MS, DeviceSilence, HeartbeatStats, HostStalls, LinkState, StopReason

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


if __name__ == "__main__":
    unittest.main()
