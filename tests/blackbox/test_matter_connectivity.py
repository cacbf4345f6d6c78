"""The Matter platform's view of the Wi-Fi station on the running device, through the simulator's test
controller: the station connecting and losing its access point reach the connectivity manager (each change
restarts DNS-SD), and General Diagnostics answers from the device (uptime in seconds since boot, the reboot
count, the station's interface)."""

import time
import unittest
from pathlib import Path

from kelu_host import wifi_records as wr

from tests.blackbox.support.matter_host import WAIT, MatterDevice, matter_flash, temporary_folder
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.matter_records import MatterIdentity
from tests.blackbox.support.wifi_support import PASSPHRASE, home_scenario, write_scenario
from tests.blackbox.support.prerequisites import image_missing, requires

CONTROLLER_CLIENT = Path(__file__).parent / "support" / "matter_controller.py"
CONTROLLER = None if CONTROLLER_CLIENT.exists() else "no Matter test controller"
GENERAL_DIAGNOSTICS = 0x0033
NETWORK_INTERFACES, REBOOT_COUNT, UP_TIME = 0x0000, 0x0001, 0x0002


@requires(image_missing(PRODUCT_IMAGE), CONTROLLER)
class MatterConnectivityTest(unittest.TestCase):

    def setUp(self):
        self.folder = temporary_folder()
        self.addCleanup(self.folder.cleanup)
        scenario_folder, scenario = write_scenario(home_scenario())
        self.addCleanup(scenario_folder.cleanup)
        self.device = MatterDevice(matter_flash(self.folder.name, MatterIdentity()), "--sim-arg=--scenario",
                                   "--sim-arg=" + scenario)
        self.addCleanup(self.device.close)
        self.device.start()
        self.wifi = self.device.daemon.client()
        self.addCleanup(self.wifi.close)
        self.wifi.own("Wifi")
        self.wifi.subscribe("Wifi")

    def ok(self, op, **args):
        reply = self.device.controller(op, **args)
        self.assertTrue(reply.get("ok"), (op, args, reply))
        return reply

    def report(self, state):
        """Waits for the station's report of the state."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            msg = self.wifi.next_message(timeout=max(0.1, deadline - time.monotonic()))
            if msg is not None and wr.is_report(msg.data):
                if wr.report(wr.parse_response(msg.data)).state == state:
                    return
        raise AssertionError("no report of state %d\n%s" % (state, self.device.log_tail()))

    def restarts_reach(self, count):
        deadline = time.monotonic() + WAIT
        while self.ok("state")["dnssd_restarts"] < count:
            if time.monotonic() > deadline:
                raise AssertionError("DNS-SD restarts stayed at %d, not %d\n%s"
                                     % (self.ok("state")["dnssd_restarts"], count, self.device.log_tail()))
            time.sleep(0.05)

    def diagnostics(self, attribute):
        return self.ok("read", endpoint=0, cluster=GENERAL_DIAGNOSTICS, attribute=attribute)["value"]

    def test_station_changes_reach_the_connectivity_manager(self):
        before = self.ok("state")["dnssd_restarts"]
        self.wifi.send("Wifi", wr.connect_request(b"KeluHome", PASSPHRASE.encode(), 2))
        self.report(wr.CONNECTED)
        self.device.wait_log("ConnectivityManagerImpl::WifiEvent(1)")
        self.restarts_reach(before + 1)
        # One interface: the station's netif "WL" with its number, as the stack names it.
        self.assertEqual(self.diagnostics(NETWORK_INTERFACES), "WL0")

        self.assertTrue(self.device.daemon.control({"op": "fault", "kind": "event", "name": "gone"})["ok"])
        self.report(wr.RECONNECTING)
        self.device.wait_log("ConnectivityManagerImpl::WifiEvent(2)")
        self.restarts_reach(before + 2)

    def test_general_diagnostics_answer_from_the_device(self):
        self.assertEqual(self.diagnostics(REBOOT_COUNT), 1)
        # Whole seconds: 3 s of simulated time between the reads move the count by at least 2.
        first = self.diagnostics(UP_TIME)
        self.device.wait_simulated(3000)
        self.assertGreaterEqual(self.diagnostics(UP_TIME), first + 2)


if __name__ == "__main__":
    unittest.main()
