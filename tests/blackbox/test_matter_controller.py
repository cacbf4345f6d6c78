"""The Matter test controller (matter.sock) from outside: the test image's Matter service starts the server
with the Matter test identity's setup data and an open commissioning window; the controller commissions it
as a commissioner would (PASE with the real SPAKE2+ exchange against the stored verifier, fail-safe,
complete), removes fabrics, switches the light, writes IdentifyTime and reads attributes. Timings are read
from the log's tick stamps."""

import os
import re
import unittest

from tests.blackbox.support.matter_controller import ControllerError, MatterController
from tests.blackbox.support.simulator import PRODUCT_IMAGE, TEST_IMAGE, Simulator

PASSCODE = 20202021
WAIT = 60.0


def stamped(log, message):
    """The tick stamps of the test service's log lines `message`."""
    return [int(m.group(1)) for m in
            re.finditer(rb"(\d+) \x1b\[[0-9;]*m\[I\]\[TestMatterApp\] \x1b\[0m" + re.escape(message), log)]


class MatterControllerTest(unittest.TestCase):
    def setUp(self):
        os.environ["KELU_TEST_MATTER_APP"] = "1"
        self.sim = Simulator(image=TEST_IMAGE, follow=True)
        self.addCleanup(self.sim.stop)
        self.assertTrue(self.sim.read_until(b"server running", WAIT), self.sim.log_text())
        self.ctl = MatterController(self.sim.run_dir.name)
        self.addCleanup(self.ctl.close)

    def refused(self, reason, op, **args):
        with self.assertRaises(ControllerError) as caught:
            self.ctl.request(op, **args)
        self.assertEqual(str(caught.exception), reason)

    def test_commissioning_then_fabric_removal(self):
        state = self.ctl.wait_running()
        self.assertEqual(state, dict(fabrics=0, window_open=True, dnssd_restarts=0, onoff=False, identify_time=0))
        # Nothing to arm or complete before a passcode session.
        self.refused("no PASE session", "failsafe_arm", seconds=60)
        self.refused("no PASE session", "complete")
        # A wrong passcode fails the device's check and leaves the window open.
        self.refused("PASE failed: wrong passcode", "pase", passcode=PASSCODE + 1)
        self.assertTrue(self.ctl.state()["window_open"])
        self.ctl.pase(PASSCODE)
        self.assertFalse(self.ctl.state()["window_open"])
        self.refused("commissioning window not open", "pase", passcode=PASSCODE)
        self.refused("fail-safe not armed", "complete")
        self.refused("fail-safe not armed", "failsafe_expire")
        self.ctl.failsafe_arm(60)
        self.assertEqual(self.ctl.complete(), 1)
        self.assertEqual(self.ctl.state()["fabrics"], 1)
        self.assertEqual(self.ctl.read(0, 0x003E, 0x0003), 1)  # CommissionedFabrics
        self.assertEqual(self.ctl.read(0, 0x003E, 0x0001), [1])
        self.refused("no such fabric", "remove_fabric", index=2)
        self.ctl.remove_fabric(1)
        self.assertEqual(self.ctl.state()["fabrics"], 0)

    def test_failsafe_expiry_ends_the_session(self):
        self.ctl.wait_running()
        self.ctl.pase(PASSCODE)
        self.ctl.failsafe_arm(60)
        self.ctl.failsafe_expire()
        self.refused("no PASE session", "complete")

    def test_light_identify_reads_and_dnssd(self):
        self.ctl.wait_running()
        self.ctl.onoff("on")
        self.assertTrue(self.ctl.state()["onoff"])
        self.ctl.onoff("toggle")
        self.assertFalse(self.ctl.read(1, 0x0006, 0x0000))
        self.assertEqual(self.ctl.read(1, 0x0006, 0xFFFD), 6)
        self.assertIsNone(self.ctl.read(1, 0x0006, 0x4003))  # StartUpOnOff never set
        self.assertEqual(self.ctl.read(0, 0x001D, 0x0003), [1])  # PartsList
        # DeviceTypeList: [device type, revision] structs, Root Node and On/Off Light, revision 1 each.
        self.assertEqual(self.ctl.read(0, 0x001D, 0x0000), [[22, 1]])
        self.assertEqual(self.ctl.read(1, 0x001D, 0x0000), [[256, 1]])
        self.assertEqual(self.ctl.read(1, 0x001D, 0x0001), [3, 4, 6, 29])  # ServerList, a plain list
        self.assertEqual(self.ctl.read(0, 0x0028, 0x0000), 17)  # DataModelRevision
        self.refused("unsupported attribute", "read", endpoint=0, cluster=0x0028, attribute=0x0011)
        self.refused("unsupported cluster", "read", endpoint=0, cluster=0x0031, attribute=0)
        self.refused("unsupported endpoint", "read", endpoint=2, cluster=0x0006, attribute=0)

        self.ctl.identify_time(3)
        self.assertTrue(self.sim.read_until(b"identify stop", WAIT), self.sim.log_text())
        start, stop = stamped(self.sim.log, b"identify start")[0], stamped(self.sim.log, b"identify stop")[0]
        # Three 1 s steps (the log's stamps may lag a line by a few ticks).
        self.assertAlmostEqual(stop - start, 3000, delta=100)
        self.assertEqual(self.ctl.state()["identify_time"], 0)

        self.ctl.dnssd_restart()
        self.assertEqual(self.ctl.state()["dnssd_restarts"], 1)

    def test_bad_requests_are_refused_whole(self):
        self.ctl.wait_running()
        cases = [
            (b"not json\n", "bad JSON: parse error at line 1, column 2: syntax error while parsing value - invalid "
                            "literal; last read: 'no'"),
            (b"[1]\n", "a request is a JSON object"),
            (b'{"passcode": 1}\n', 'missing argument "op"'),
            (b'{"op": "fly"}\n', 'unknown op "fly"; ops: pase, failsafe_arm, failsafe_expire, complete, state, '
                                 'dnssd_restart, identify_time, remove_fabric, onoff, read'),
            (b'{"op": "state", "x": 1}\n', 'unexpected argument "x" for "state"'),
            (b'{"op": "pase"}\n', 'missing argument "passcode"'),
            (b'{"op": "pase", "passcode": -1}\n', '"passcode" must be an integer in 0..4294967295'),
            (b'{"op": "pase", "passcode": "20202021"}\n', '"passcode" must be an integer in 0..4294967295'),
            (b'{"op": "failsafe_arm", "seconds": 901}\n', '"seconds" must be an integer in 0..900'),
            (b'{"op": "identify_time", "seconds": 65536}\n', '"seconds" must be an integer in 0..65535'),
            (b'{"op": "remove_fabric", "index": 0}\n', '"index" must be an integer in 1..254'),
            (b'{"op": "onoff", "command": "dim"}\n', '"command" must be "on", "off" or "toggle"'),
            (b'{"op": "read", "endpoint": 1, "cluster": 6}\n', 'missing argument "attribute"'),
        ]
        for line, reason in cases:
            with self.subTest(line=line):
                self.assertEqual(self.ctl.raw(line), {"ok": False, "error": reason})
        self.assertEqual(self.ctl.raw(b"x" * 70000 + b"\n"), {"ok": False, "error": "request line longer than 65536 bytes"})


class MatterNotRunningTest(unittest.TestCase):
    def test_product_image_without_the_server(self):
        sim = Simulator(image=PRODUCT_IMAGE, follow=True)
        self.addCleanup(sim.stop)
        with MatterController(sim.run_dir.name) as ctl:
            self.assertEqual(ctl.raw(b'{"op": "state"}\n'), {"ok": False, "error": "matter not running"})
            # Parse errors come first.
            self.assertRegex(ctl.raw(b'{"op": "fly"}\n')["error"], '^unknown op "fly"; ops: ')


if __name__ == "__main__":
    unittest.main()
