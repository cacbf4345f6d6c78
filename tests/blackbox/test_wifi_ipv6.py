"""The device's own IPv6 interface seen from a scripted peer on the air's socket: after a connect the device
joins its solicited-node group and probes its link-local address (fe80:: with the EUI-64 of its MAC), the
address is ready about a second later, and a ping from the peer gets lwIP's echo replies; a peer that claims
the address gets the duplicate warning and the connect is still reported; an address that is not ready
within 5000 ms is logged and the station goes on. Timings are the log's tick stamps."""

import re
import time
import unittest

from kelu_host import wifi_records as wr
from kelu_host.channels import ChannelId

from tests.blackbox.support.ipv6_peer import (MLD_REPORT, NEIGHBOUR_ADVERTISEMENT, NEIGHBOUR_SOLICITATION, UNSPECIFIED,
                                              Ipv6Peer, link_local, multicast_mac, ns_target, solicited_node)
from tests.blackbox.support.simulator import log_record
from tests.blackbox.support.wifi_support import MAC, PASSPHRASE, WAIT, WifiDevice, home_scenario, tick_of
from tests.blackbox.support.prerequisites import image_missing, requires

DEVICE_MAC = bytes.fromhex(MAC.replace(":", ""))
DEVICE_ADDRESS = link_local(DEVICE_MAC)
# The status callback's first line: written as "LwipWorker" sets the interface up, right before the wait.
UP_LINE = "Netif ipv6 addr status changed: 0x00"
READY_LINE = "IPv6 address is valid"
TIMEOUT_LINE = "IPv6 configuration failed in 5000 ms, continuing anyway"
DUPLICATE_LINE = "Duplicate IPv6 address detected (possible false positive)"


def address_line(log):
    """The tick and the address of the "IPv6 link-local addr" line, or None."""
    m = re.search(rb"(\d+) \x1b\[[0-9;]*m\[I\]\[Wifi\] \x1b\[0mIPv6 link-local addr: ([0-9A-Fa-f:]+)\r\n", log)
    return (int(m.group(1)), m.group(2).decode().lower()) if m else None


@requires(image_missing())
class Ipv6PeerTest(unittest.TestCase):
    def setUp(self):
        self.dev = WifiDevice(home_scenario())
        self.peer = None

    def tearDown(self):
        if self.peer is not None:
            self.peer.close()
        status = self.dev.close()
        self.assertNotIn(b"[CRASH]", self.dev.sim.log)
        self.assertEqual(status, 0)

    def wait_line(self, level, message):
        if not self.dev.sim.read_until(log_record(level, "Wifi", message), WAIT):
            self.fail("no %r:\n%s" % (message, self.dev.sim.log_text()[-3000:]))
        return tick_of(self.dev.sim.log, level, message)

    def wait_address_line(self):
        self.assertTrue(self.dev.sim.read_until(b"IPv6 link-local addr: ", WAIT), self.dev.sim.log_text()[-3000:])
        self.dev.sim.read_until(b"\r\n", 5.0, self.dev.sim.log.find(b"IPv6 link-local addr: "))
        line = address_line(self.dev.sim.log)
        self.assertEqual(line[1], "fe80::4b:45ff:fe4c:5542")
        return line[0]

    def test_after_dad_and_mld_the_peer_s_ping_gets_lwip_s_echo_replies(self):
        self.peer = Ipv6Peer(self.dev.sim.run_dir.name)
        self.dev.connect_home()
        up = self.wait_line("D", UP_LINE)
        ready = self.wait_line("D", READY_LINE)
        # One probe, then the ND timer's second: ready about 1-2 s after up.
        self.assertGreaterEqual(ready - up, 1000)
        self.assertLessEqual(ready - up, 2100)
        self.assertGreaterEqual(self.wait_address_line(), ready)

        group = solicited_node(DEVICE_ADDRESS)
        report = self.peer.wait_for(lambda m: m.kind == MLD_REPORT and m.src_mac == DEVICE_MAC)
        self.assertEqual((report.body[4:20], report.destination, report.dst_mac, report.hop_limit),
                         (group, group, multicast_mac(group), 1))
        probe = self.peer.wait_for(lambda m: m.kind == NEIGHBOUR_SOLICITATION and m.source == UNSPECIFIED)
        self.assertEqual((ns_target(probe), probe.destination, probe.dst_mac, probe.src_mac, probe.hop_limit),
                         (DEVICE_ADDRESS, group, multicast_mac(group), DEVICE_MAC, 255))
        self.assertLess(self.peer.received.index(report), self.peer.received.index(probe))
        for m in (report, probe):
            self.assertTrue(m.checksum_ok)

        replies = self.peer.ping(DEVICE_ADDRESS, count=3)
        for r in replies:
            self.assertTrue(r.checksum_ok)
            self.assertEqual((r.source, r.src_mac, r.dst_mac), (DEVICE_ADDRESS, DEVICE_MAC, self.peer.mac))
        # The device answered our solicitation for its address, as the owner, solicited.
        answer = self.peer.wait_for(lambda m: m.kind == NEIGHBOUR_ADVERTISEMENT and m.src_mac == DEVICE_MAC)
        self.assertEqual((ns_target(answer), answer.body[0] & 0x40), (DEVICE_ADDRESS, 0x40))
        # None of this is the host's: IPv6 from the air ends in the device.
        with self.assertRaises(TimeoutError):
            self.dev.link.recv(ChannelId.WIFI_DATA, 1.0)

    def test_a_peer_claiming_the_address_gets_the_duplicate_warning_and_the_connect_still_succeeds(self):
        self.peer = Ipv6Peer(self.dev.sim.run_dir.name, claim=True)
        self.dev.connect_home()  # reported Connected all the same
        up = self.wait_line("D", UP_LINE)
        duplicate = self.wait_line("W", DUPLICATE_LINE)
        self.assertLess(duplicate - up, 1000)  # the claim, not the DAD timer, ended the wait
        self.assertGreaterEqual(self.wait_address_line(), duplicate)
        self.assertNotIn(TIMEOUT_LINE.encode(), self.dev.sim.log)
        self.assertNotIn(READY_LINE.encode(), self.dev.sim.log)

    def test_an_address_not_ready_in_5000_ms_is_logged_and_the_interface_stays_up(self):
        # DAD's one probe goes out on "LwipWorker" at its ND timer's first tick after up, behind the MLD report
        # joining the probe's group; the address is ready one tick (1000 ms) after the probe has gone. Holding
        # both frames in the radio until 4500 ms after up puts that past the 5000 ms wait, while the stack
        # (and its lock, which the wait's end takes) is free again before the wait ends.
        first = {"op": "fault", "kind": "stall", "call": "sl_wifi_send_raw_data_frame", "ms": 3000}
        self.assertTrue(self.dev.control(first)["ok"])
        self.dev.send(wr.connect_request(b"KeluHome", PASSPHRASE.encode(), 2))
        up = self.wait_line("D", UP_LINE)
        report = self.first_call_running()
        self.assertEqual(report["thread"], "LwipWorker")
        rest = up + 4500 - (report["time_ms"] + 3000)
        self.assertGreaterEqual(rest, 100, "the ND timer's first tick came %d ms after up" % (report["time_ms"] - up))
        second = {"op": "fault", "kind": "stall", "call": "sl_wifi_send_raw_data_frame", "ms": rest}
        self.assertTrue(self.dev.control(second)["ok"])

        timed_out = self.wait_line("W", TIMEOUT_LINE)
        self.assertGreaterEqual(timed_out - up, 5000)
        self.assertLessEqual(timed_out - up, 5100)  # before the ready tick at 5500
        self.assertGreaterEqual(self.wait_address_line(), timed_out)
        response = self.dev.receive()
        while response.type != wr.CONNECT:
            response = self.dev.receive()
        self.assertEqual(response.status, wr.OK)
        self.assertEqual(self.dev.next_report().state, wr.CONNECTED)
        self.assertNotIn(READY_LINE.encode(), self.dev.sim.log)
        # The probe went behind the held report, on the same thread and in the same tick's sending, not at
        # the ND timer's next tick 1000 ms on: as the report's call ends, or a few ms later where a loaded
        # host kept the thread from its next call.
        probe = self.dev.calls("sl_wifi_send_raw_data_frame")[1]
        self.assertEqual(probe["thread"], "LwipWorker")
        self.assertGreaterEqual(probe["time_ms"], report["time_ms"] + 3000)
        self.assertLess(probe["time_ms"], report["time_ms"] + 3000 + 1000)
        # Still up: DAD ends a tick later, and the address answers.
        self.peer = Ipv6Peer(self.dev.sim.run_dir.name)
        self.assertEqual(len(self.peer.ping(DEVICE_ADDRESS, count=1)), 1)

    def first_call_running(self):
        """The radio's first frame since power-on, once its call has begun."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            calls = self.dev.calls("sl_wifi_send_raw_data_frame")
            if calls:
                return calls[0]
            time.sleep(0.02)
        self.fail("the interface sent nothing")

if __name__ == "__main__":
    unittest.main()
