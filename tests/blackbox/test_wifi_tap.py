"""An access point whose network is a TAP device, with the Linux stack of a network namespace as the real
peer: kelu-sim runs inside a namespace the test makes (and removes), so the device and every frame stay
there. After a connect, Linux sees the device's MLD report and DAD probe and pings its link-local address;
a Linux host that already holds that address defends it, and the device reports the duplicate and stays
connected. Skipped, with the reason, where TAP devices cannot be made."""

import json
import os
import tempfile
import time
import unittest

from tests.blackbox.support.ipv6_peer import (MLD_REPORT, NEIGHBOUR_SOLICITATION, UNSPECIFIED, link_local, ns_target,
                                              parse, solicited_node)
from tests.blackbox.support.netns import Namespace, tap_unavailable
from tests.blackbox.support.simulator import kelu_sim_path, log_record
from tests.blackbox.support.prerequisites import first, image_missing, machine_lacks, program_missing, requires
from tests.blackbox.support.wifi_support import MAC, WAIT, WifiDevice, home_scenario

TAP = "kelu0"
DEVICE_MAC = bytes.fromhex(MAC.replace(":", ""))
DEVICE_ADDRESS = "fe80::4b:45ff:fe4c:5542"
MISSING = first(image_missing(), program_missing("ip", "iproute2"))
# Probing for a namespace needs both: without them the missing one is the reason, not the machine.
UNAVAILABLE = None if MISSING else tap_unavailable()


def tap_scenario():
    scenario = home_scenario()
    scenario["access_points"][0]["tap"] = TAP
    return scenario


@requires(MISSING)
@machine_lacks(UNAVAILABLE)
class TapNetworkTest(unittest.TestCase):
    def setUp(self):
        self.ns = Namespace("kelu-ap")
        self.addCleanup(self.ns.close)
        self.dev = WifiDevice(tap_scenario(), prefix=self.ns.prefix)
        self.addCleanup(self.finish_device)
        self.ns.wait_link(TAP)

    def finish_device(self):
        status = self.dev.close()
        self.assertNotIn(b"[CRASH]", self.dev.sim.log)
        self.assertEqual(status, 0)

    def wait_log(self, level, message):
        if not self.dev.sim.read_until(log_record(level, "Wifi", message), WAIT):
            self.fail("no %r:\n%s" % (message, self.dev.sim.log_text()[-3000:]))

    def wait_linux_address(self):
        """Until the namespace's own link-local address on the TAP has passed its DAD."""
        deadline = time.monotonic() + WAIT
        while True:
            shown = self.ns.ip("-6", "addr", "show", "dev", TAP)
            if "fe80::" in shown and "tentative" not in shown:
                return
            if time.monotonic() > deadline:
                self.fail("the namespace's address on %s stayed tentative:\n%s" % (TAP, shown))
            time.sleep(0.1)

    def test_linux_sees_mld_and_dad_and_pings_the_device_s_link_local_address(self):
        capture = self.ns.capture(TAP)
        self.wait_linux_address()
        self.dev.connect_home()
        self.dev.sim.read_until(b"IPv6 link-local addr: ", WAIT)
        status, output = self.ns.ping("%s%%%s" % (DEVICE_ADDRESS, TAP), count=3)
        self.assertEqual(status, 0, output)
        self.assertEqual(output.count("reply seq="), 3, output)

        def from_device(kind):
            def match(direction, frame):
                m = parse(frame)
                return direction == "in" and m is not None and m.src_mac == DEVICE_MAC and m.kind == kind
            return match

        group = solicited_node(link_local(DEVICE_MAC))
        report = parse(capture.wait_for(from_device(MLD_REPORT))[1])
        self.assertEqual(report.body[4:20], group)
        probe = parse(capture.wait_for(from_device(NEIGHBOUR_SOLICITATION))[1])
        self.assertEqual((probe.source, ns_target(probe), probe.checksum_ok),
                         (UNSPECIFIED, link_local(DEVICE_MAC), True))

    def test_a_linux_host_holding_the_address_makes_the_device_report_a_duplicate(self):
        self.ns.ip("-6", "addr", "add", DEVICE_ADDRESS + "/64", "dev", TAP, "nodad")
        self.dev.connect_home()  # reported Connected all the same
        self.wait_log("W", "Duplicate IPv6 address detected (possible false positive)")
        self.assertNotIn(b"IPv6 configuration failed", self.dev.sim.log)


@requires(MISSING)
@machine_lacks(UNAVAILABLE)
class TapRefusedTest(unittest.TestCase):
    def test_a_name_taken_by_another_device_ends_kelu_sim_with_one_line(self):
        with Namespace("kelu-ap") as ns, tempfile.TemporaryDirectory(prefix="kelu-sim-") as run:
            ns.ip("tuntap", "add", "dev", TAP, "mode", "tun")  # a TUN device: not a TAP to attach to
            path = os.path.join(run, "scenario.json")
            with open(path, "w") as f:
                json.dump(tap_scenario(), f)
            proc = ns.run(str(kelu_sim_path()), "--run-dir", run, "--scenario", path, check=False)
            self.assertEqual(proc.returncode, 1, proc.stderr)
            self.assertEqual(proc.stderr.strip().splitlines(),
                             ["kelu-sim: cannot make TAP %s: Invalid argument (is the name taken?)" % TAP])


if __name__ == "__main__":
    unittest.main()
