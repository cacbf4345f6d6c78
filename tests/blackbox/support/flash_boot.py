"""A boot of the test image on a given flash file, for the tests of what a store keeps across restarts and
power cuts: kelu-sim-test held in reset until a fault is armed, then powered on; the lines its store service
logs under its tag.

    boot = Boot(flash, "TestKeyStore", {"op": "fault", "kind": "flash_power_off", "after": 3})
    try:
        boot.sim.read_until(b"appends done", 30.0)
    finally:
        boot.close()
    lines = boot.lines()
"""

import re
import socket

from tests.blackbox.support.simulator import TEST_IMAGE, Simulator


class Boot:
    """kelu-sim-test on a given flash file, held in reset until a fault is armed, then powered on."""

    def __init__(self, flash, tag, fault=None):
        self.tag = tag
        self.sim = Simulator("--flash", flash, "--wait-for-host", image=TEST_IMAGE, follow=True)
        if fault is not None:
            reply = self.sim.control(fault)
            assert reply.get("ok"), reply
        # Any client on the link lets the chip out of reset; the stores' services do not need the link's
        # handshake.
        self.link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.link.connect(self.sim.wait_for_link_socket())

    def close(self):
        self.link.close()
        return self.sim.stop()

    def lines(self):
        """The texts of the lines logged under the tag, in order."""
        return re.findall(r"\[" + re.escape(self.tag) + r"\] \x1b\[0m([^\r]*)\r\n", self.sim.log_text())
