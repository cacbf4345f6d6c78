"""Commissioning as a commissioner drives it through the simulator's test controller, seen from the host's
side of channel Matter: the passcode session (a wrong passcode gives nothing), fail-safe expiry, completion
with its fabric count, two fabrics removed by the host's Reset one by one, a fabric removed by the
controller, On/Off commands reported to the host only on a change, and Identify blinking the status light
amber until its time runs out."""

import time
import unittest
from pathlib import Path

from tests.blackbox.support.matter_host import (COMMISSION, COMMISSION_STATUS, COMPLETE, FABRIC_COUNT, FAILED, OFF, ON,
                                                PAIRING_CODES, RESET, STARTED, SWITCH_STATE, WAIT, MatterDevice, frame,
                                                matter_flash, temporary_folder)
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.matter_records import MatterIdentity
from tests.blackbox.test_status_lights import settled
from tests.blackbox.support.prerequisites import image_missing, requires

IDENTIFY_COLOUR = (255, 170, 0)
HW_TEXT = b"rev-B-0123456789abcd"
BASIC_INFORMATION, HARDWARE_VERSION, HARDWARE_VERSION_STRING = 0x0028, 0x0007, 0x0008


# The simulator's test controller comes with its Python client.
CONTROLLER_CLIENT = Path(__file__).parent / "support" / "matter_controller.py"
CONTROLLER = None if CONTROLLER_CLIENT.exists() else "no Matter test controller"


@requires(image_missing(PRODUCT_IMAGE), CONTROLLER)
class CommissioningTest(unittest.TestCase):

    identity = MatterIdentity()

    def setUp(self):
        self.folder = temporary_folder()
        self.addCleanup(self.folder.cleanup)
        self.device = MatterDevice(matter_flash(self.folder.name, self.identity))
        self.addCleanup(self.device.close)
        # A version text that fills its 20 bytes without a terminator: 19 characters are kept.
        self.device.start(hw_num=7, hw_str=HW_TEXT)

    def ok(self, op, **args):
        reply = self.device.controller(op, **args)
        self.assertTrue(reply.get("ok"), (op, args, reply))
        return reply

    def open_window(self):
        """The host's Commission: the window opens, and the pairing codes come."""
        self.device.send(frame(COMMISSION))
        self.device.frames_until(PAIRING_CODES)
        self.assertTrue(self.ok("state")["window_open"])

    def commission(self):
        """The window, PASE, then completion: Started, Complete and the new count."""
        self.open_window()
        self.ok("pase", passcode=self.identity.passcode)
        self.assertEqual(self.device.frames_until(COMMISSION_STATUS), [(COMMISSION_STATUS, STARTED)])
        self.ok("failsafe_arm", seconds=60)
        self.ok("complete")
        got = self.device.frames_until(FABRIC_COUNT)
        self.assertEqual(got[0], (COMMISSION_STATUS, COMPLETE))
        return got[-1][1]

    def test_basic_information_has_the_hosts_hardware_version(self):
        read = dict(endpoint=0, cluster=BASIC_INFORMATION)
        self.assertEqual(self.ok("read", attribute=HARDWARE_VERSION, **read)["value"], 7)
        self.assertEqual(self.ok("read", attribute=HARDWARE_VERSION_STRING, **read)["value"], HW_TEXT[:19].decode())

    def test_pase_fail_safe_and_completion(self):
        reply = self.device.controller("pase", passcode=self.identity.passcode)
        self.assertFalse(reply.get("ok"), "no window yet: %s" % reply)
        self.open_window()
        reply = self.device.controller("pase", passcode=self.identity.passcode + 1)
        self.assertFalse(reply.get("ok"), reply)
        # Nothing came of it: the barrier's frames are only its own answer.
        self.assertEqual(self.device.barrier(), [])

        self.ok("pase", passcode=self.identity.passcode)
        self.assertEqual(self.device.frames_until(COMMISSION_STATUS), [(COMMISSION_STATUS, STARTED)])
        self.ok("failsafe_arm", seconds=60)
        self.ok("failsafe_expire")
        self.assertEqual(self.device.frames_until(COMMISSION_STATUS), [(COMMISSION_STATUS, FAILED)])

        before = self.ok("state")["dnssd_restarts"]
        self.assertEqual(self.commission(), 1)
        state = self.ok("state")
        self.assertEqual(state["fabrics"], 1)
        self.assertGreaterEqual(state["dnssd_restarts"], before + 1)
        lines = [m for _, _, m in self.device.service_lines()]
        for line in ("PASE established", "Fail-safe expired", "Commissioning complete"):
            self.assertIn(line, lines)

    def test_reset_with_two_fabrics_reports_each_removal(self):
        self.assertEqual(self.commission(), 1)
        self.assertEqual(self.commission(), 2)
        before = self.ok("state")["dnssd_restarts"]
        self.device.send(frame(RESET))
        self.assertEqual(self.device.frames_until(FABRIC_COUNT), [(FABRIC_COUNT, 1)])
        self.assertEqual(self.device.frames_until(FABRIC_COUNT), [(FABRIC_COUNT, 0)])
        state = self.ok("state")
        self.assertEqual(state["fabrics"], 0)
        self.assertGreaterEqual(state["dnssd_restarts"], before + 2)

    def test_fabric_removed_by_the_controller(self):
        self.assertEqual(self.commission(), 1)
        self.ok("remove_fabric", index=1)
        self.assertEqual(self.device.frames_until(FABRIC_COUNT), [(FABRIC_COUNT, 0)])

    def test_on_off_commands_reach_the_host_only_on_a_change(self):
        light = False
        for command, echo in (("on", ON), ("on", None), ("toggle", OFF), ("off", None), ("toggle", ON),
                              ("off", OFF)):
            self.ok("onoff", command=command)
            self.assertEqual(self.device.barrier(), [] if echo is None else [(SWITCH_STATE, echo)], command)
            light = {"on": True, "off": False, "toggle": not light}[command]
            self.assertEqual(self.ok("state")["onoff"], light, command)

    def test_identify_blinks_amber_and_stops(self):
        self.device.daemon.control({"op": "lights_history", "clear": True})
        self.ok("identify_time", seconds=2)
        deadline = time.monotonic() + WAIT
        while True:
            history = self.device.daemon.control({"op": "lights_history"})
            colours = settled(history)
            amber = [t for t, c in colours if c == IDENTIFY_COLOUR]
            if amber and colours[-1][1] == (0, 0, 0) and history["now_ms"] - amber[0] > 2600:
                break
            self.assertLess(time.monotonic(), deadline, colours)
            time.sleep(0.1)
        # Amber and dark in turn (the blink), nothing else, and dark for good once the time ran out.
        self.assertTrue(set(c for _, c in colours) <= {IDENTIFY_COLOUR, (0, 0, 0)}, colours)
        self.assertGreaterEqual(len(amber), 2, colours)
        last_change = colours[-1][0]
        # Two ticks of the countdown, the first within a second of the write.
        self.assertGreaterEqual(last_change - amber[0], 1000, colours)
        self.assertLess(last_change - amber[0], 2600, colours)
        self.assertEqual(self.ok("state")["identify_time"], 0)


if __name__ == "__main__":
    unittest.main()
