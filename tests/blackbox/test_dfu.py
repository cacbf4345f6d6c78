"""The firmware-update indication at power-up, as a person sees it on the status light: Start held on the
control socket while --wait-for-host keeps the chip in reset, then a host that synchronises, or one that
connects to the link socket and never answers. Timings come from the light's colour history (simulated
time)."""

import socket
import time
import unittest

from kelu_host.channels import ChannelId
from kelu_host.link import Link

from tests.blackbox.support.simulator import Simulator, build_hash
from tests.blackbox.test_input import BUTTON, PRESS, InputEvents
from tests.blackbox.test_status_lights import SPEED, settled, sleep_sim
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
AMBER, RED, DARK = (255, 165, 0), (255, 0, 0), (0, 0, 0)
STEP_MIN_MS = 50.0


@requires(image_missing())
class StartHeldAtPowerUpTest(unittest.TestCase):

    def boot(self, hold_start):
        sim = Simulator("--wait-for-host", *SPEED, follow=True)
        self.addCleanup(sim.stop)
        if hold_start:
            reply = sim.control({"op": "button", "name": "Start/Pause", "action": "press"})
            self.assertTrue(reply["ok"], reply)
        return sim

    def colours(self, sim, min_ms=1.0):
        reply = sim.control({"op": "lights_history"})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["lost"], 0)
        colours = settled(reply, min_ms)
        # The board's first sample, dark, is the PWM's set-up.
        if colours and colours[0][1] == DARK:
            colours = colours[1:]
        return colours, reply["now_ms"]

    def wait_for(self, sim, predicate, min_ms=1.0):
        """The colours once predicate holds (or at the time-out); the board may still be powering on."""
        deadline = time.monotonic() + WAIT
        while True:
            if sim.control({"op": "lights"})["ok"]:
                colours, now = self.colours(sim, min_ms)
                if predicate(colours):
                    return colours, now
            if time.monotonic() > deadline:
                return self.colours(sim, min_ms)
            time.sleep(0.05)

    def test_not_held_leaves_the_light_alone(self):
        sim = self.boot(False)
        link = sim.connect_host()
        self.addCleanup(link.close)
        self.assertTrue(link.wait_synced(WAIT), link.error)
        sleep_sim(sim, 4000)
        self.assertEqual(self.colours(sim)[0], [])

    def test_held_with_a_host_blinks_amber_until_the_link_is_up(self):
        sim = self.boot(True)
        # The host answers the handshake only once the warning shows: a host that synchronises before the
        # hook has started makes the warning last a moment only (too short to see).
        host = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        host.connect(sim.wait_for_link_socket(WAIT))
        self.wait_for(sim, lambda c: c and c[0][1] == AMBER)
        link = Link(host, build_hash()).start()
        self.addCleanup(link.close)
        self.assertTrue(link.wait_synced(WAIT), link.error)
        self.assertTrue(link.wait_fw_ready(ChannelId.INPUT, WAIT))
        colours, _ = self.wait_for(sim, lambda c: c and c[-1][1] == DARK)
        self.assertGreaterEqual(len(colours), 2, colours)
        self.assertEqual(colours[0][1], AMBER, colours)
        self.assertEqual(colours[-1][1], DARK, colours)
        self.assertNotIn(RED, [c for _, c in colours])
        self.assertLess(colours[-1][0] - colours[0][0], 3000.0, colours)
        sleep_sim(sim, 1500)
        after, now = self.colours(sim)
        self.assertEqual(after, colours, "off for good")
        state = sim.control({"op": "lights"})
        self.assertEqual((state["red"], state["green"], state["blue"]), DARK)
        # The host learns of Start held at power-up, twice (once as the state, once when the channel opens).
        self.assertEqual(InputEvents(link).take(2), [(BUTTON, 2, PRESS)] * 2)

    def test_held_with_a_host_that_never_synchronises_turns_red_for_good(self):
        for release_early in (False, True):
            with self.subTest(release_start_before_the_link=release_early):
                sim = self.boot(True)
                # Connected, so the chip powers on and sees the host's RTS, but never a byte of handshake.
                path = sim.wait_for_link_socket(WAIT)
                host = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.addCleanup(host.close)
                host.connect(path)
                if release_early:
                    self.wait_for(sim, lambda c: c and c[0][1] == AMBER)
                    reply = sim.control({"op": "button", "name": "Start/Pause", "action": "release"})
                    self.assertTrue(reply["ok"], reply)
                # The warning's steps last 500 ms: a colour under 50 ms is a change caught between its
                # channels' writes (red on the way to amber), which a loaded host stretches past 1 ms.
                colours, _ = self.wait_for(sim, lambda c: RED in [x for _, x in c], min_ms=STEP_MIN_MS)
                sleep_sim(sim, 2000)
                colours, now = self.colours(sim, STEP_MIN_MS)
                self.assertEqual([c for _, c in colours], [AMBER, DARK] * 3 + [RED], colours)
                # Blink steps of 500 ms and 3 s of warning. Simulated time follows the host's clock, and the
                # link's polled handshake shares the processor meanwhile, so on a loaded host every colour
                # of the warning may be written late, by more than a period (steps of 1.2-1.7 s seen with
                # two busy processes per core): no step comes early, and how late is not bounded here. The
                # exact timing is the unit test's, in stepped time (StartupDfuHook).
                t0 = colours[0][0]
                intervals = [b[0] - a[0] for a, b in zip(colours[:6], colours[1:6])]
                self.assertGreater(min(intervals), 500.0 * 0.5, intervals)
                self.assertGreater(colours[-1][0] - t0, 2700.0, colours)
                self.assertGreater(now - colours[-1][0], 1500.0, "red stays")
                self.assertIn(b"Failed to sync with the other side", sim.log)
                self.assertNotIn(b"[CRASH]", sim.log)


if __name__ == "__main__":
    unittest.main()
