"""The black-box support's boots: a boot whose link the device stopped after a stall of the host is made again
once, then fails saying so; any other failure fails at once; a daemon whose boot failed is stopped. Boots are
scripted here (no daemon is started); what tells a stall-spoiled boot is the daemon's state reply."""

import unittest

from tests.blackbox.support.host_daemon import (STOP_VERDICT_MS, HostDaemon, StoppedAfterStall,
                                               stopped_after_stall)

STALL = {"at": 1.5, "ms": 310.0}
SPOILED = {"link": "stopped", "error": {"reason": "stopped by the device", "after_stall": STALL}}
# Right after the host's stall: the daemon tells it as under way, its reader has not come back to count it.
UNDER_WAY = {"link": "synced", "stalls": {"count": 0}, "device_ms": 1000.0,
             "doubt": {"link": "unconfirmed", "stall": {"at": 1.5, "ms": 980.0}}}


class ScriptedBoots(HostDaemon):
    """Each start takes the next outcome: "ok", "stall" (the link the device stopped after a host stall) or
    "fail" (any other failure)."""

    def __init__(self, outcomes):
        self.outcomes = list(outcomes)
        self.starts = 0
        self.stops = 0
        super().__init__(timeout=1.0)

    def _start(self):
        self.starts += 1
        self.outcome = self.outcomes.pop(0)

    def wait_synced(self, timeout):
        if self.outcome == "stall":
            raise StoppedAfterStall("no synchronised link (%s)\nthe daemon's output" % SPOILED)
        if self.outcome == "fail":
            raise AssertionError("no synchronised link")
        return {"run_dir": "/nowhere"}

    def stop(self, timeout=20.0):
        self.stops += 1
        return 0


class BootRepeatTest(unittest.TestCase):
    CASES = (
        # (outcomes, the failure raised or None, starts, repeated boots)
        (["ok"], None, 1, 0),
        (["stall", "ok"], None, 2, 1),
        (["stall", "stall"], StoppedAfterStall, 2, 1),
        (["fail"], AssertionError, 1, 0),
        (["stall", "fail"], AssertionError, 2, 1),
    )

    def test_a_boot_spoiled_by_a_host_stall_is_made_again_once(self):
        for outcomes, failure, starts, repeats in self.CASES:
            with self.subTest(outcomes=outcomes):
                if failure is None:
                    daemon = ScriptedBoots(outcomes)
                    self.addCleanup(daemon._tmp.cleanup)
                    self.assertEqual((daemon.starts, len(daemon.repeated_boots)), (starts, repeats))
                    # The boot made again was stopped before the next started.
                    self.assertEqual(daemon.stops, repeats)
                    continue
                with self.assertRaises(failure) as caught:
                    ScriptedBoots(outcomes)
                self.assertEqual(type(caught.exception), failure)
                if failure is StoppedAfterStall:
                    self.assertIn("spoiled by a stall of the host 2 times", str(caught.exception))


class FailedBootStopsTest(unittest.TestCase):
    def test_a_daemon_whose_boot_failed_is_stopped(self):
        stops = []

        class Counted(ScriptedBoots):
            def stop(self, timeout=20.0):
                stops.append(self.starts)
                return 0

        for outcomes, expected in ((["fail"], [1]), (["stall", "stall"], [1, 2]), (["stall", "fail"], [1, 2])):
            with self.subTest(outcomes=outcomes):
                stops.clear()
                with self.assertRaises(AssertionError):
                    Counted(outcomes)
                self.assertEqual(stops, expected)


class StallVerdictTest(unittest.TestCase):
    STATES = (
        # (state, the stall a stop came after, pending with no verdict time yet, pending at device_ms 25000 of
        # a verdict at 20000)
        ({"link": "synced", "stalls": {"count": 0}, "device_ms": 1000.0}, None, False, False),
        ({"link": "synced", "stalls": {"count": 2}, "device_ms": 1000.0}, None, True, True),
        ({"link": "synced", "stalls": {"count": 2}, "device_ms": 25000.0}, None, True, False),
        (SPOILED, STALL, False, False),
        ({"link": "stopped", "error": {"reason": "disconnected", "after_stall": None}}, None, False, False),
        ({"link": "not synced", "stalls": {"count": 1}}, None, False, False),
        (UNDER_WAY, None, True, True),
        (dict(UNDER_WAY, doubt={"link": "unjudged", "stall": None}), None, False, False),
    )

    def test_only_a_stop_the_daemon_puts_down_to_a_stall_is_excused(self):
        self.assertGreater(STOP_VERDICT_MS, 15000)
        for state, stall, pending, pending_later in self.STATES:
            with self.subTest(state=state):
                self.assertEqual(stopped_after_stall(state), stall)
                self.assertIs(HostDaemon._verdict_pending(state, None), pending)
                self.assertIs(HostDaemon._verdict_pending(state, 20000.0), pending_later)


if __name__ == "__main__":
    unittest.main()
