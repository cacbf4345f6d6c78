"""The Wi-Fi station as the host drives it on the WifiControl channel, against scenario files: the MAC, scans,
connects and their refusals, disconnects, unasked state reports, beacon loss and recovery, a failed start of
the network processor, malformed requests; and kelu-sim's refusal of bad scenario files. Timings are read in
simulated time (the log's tick stamps, the call log's times)."""

import json
import os
import subprocess
import tempfile
import time
import unittest

from kelu_host import wifi_records as wr

from tests.blackbox.support.simulator import kelu_sim_path, log_record
from tests.blackbox.support.wifi_support import HOME_BSSID, MAC, PASSPHRASE, WAIT, WifiDevice, home_scenario, tick_of
from tests.blackbox.support.prerequisites import image_missing, requires

NOT_FOUND_MS = 400  # the simulated processor's answer to an unknown network
PAUSE_MS = 250


def forty_networks():
    return [{"ssid": "net-%02d" % i, "security": "wpa2" if i % 2 else "open", "passphrase": "x" * 8 if i % 2 else "",
             "channel": 1 + i % 11, "rssi": -50 - i} for i in range(40)]


@requires(image_missing())
class StationTest(unittest.TestCase):
    """One device for the requests that leave the station disconnected at the end."""

    @classmethod
    def setUpClass(cls):
        aps = [dict(ap, passphrase=ap["passphrase"]) if ap["passphrase"] else
               {k: v for k, v in ap.items() if k != "passphrase"} for ap in forty_networks()]
        cls.dev = WifiDevice(home_scenario(extra_aps=aps))

    @classmethod
    def tearDownClass(cls):
        status = cls.dev.close()
        if status != 0:
            raise AssertionError("kelu-sim ended with %d" % status)

    def tearDown(self):
        self.assertNotIn(b"[CRASH]", self.dev.sim.log)

    def test_mac_is_the_scenario_s(self):
        response = self.dev.ask(wr.request(wr.INIT))
        self.assertEqual(response.status, wr.OK)
        self.assertEqual(wr.format_mac(wr.mac(response)), MAC)
        self.assertEqual(response.body[6:], bytes(len(response.body) - 6))

    def test_a_scan_of_42_networks_gives_28_results(self):
        start = len(self.dev.sim.log)
        response = self.dev.ask(wr.request(wr.SCAN))
        self.assertEqual(response.status, wr.OK)
        results = wr.scan_results(response)
        self.assertEqual(len(results), 28)
        names = {r.ssid for r in results}
        self.assertIn(b"KeluHome", names)
        home = next(r for r in results if r.ssid == b"KeluHome")
        self.assertEqual((home.security, home.rssi), (2, 45))
        # Timed in simulated time: the scan's request to its answer.
        self.assertTrue(self.dev.sim.read_until(log_record("D", "Wifi", "Scan"), WAIT, start))
        scan_calls = self.dev.calls("sl_wifi_start_scan")
        read_calls = self.dev.calls("sl_wifi_get_stored_scan_results")
        self.assertGreaterEqual(read_calls[-1]["time_ms"] - scan_calls[-1]["time_ms"], 1500)
        self.assertLessEqual(read_calls[-1]["time_ms"] - scan_calls[-1]["time_ms"], 1600)

    def test_connect_refusals_and_a_good_connect_then_disconnect(self):
        cases = [
            ("wrong pass-phrase", wr.connect_request(b"KeluHome", b"not-the-key", 2), "AuthenticationFailed"),
            ("open request to a secured network", wr.connect_request(b"KeluHome", b"", 0), "AuthenticationFailed"),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                self.assertEqual(wr.status_name(self.dev.ask(request).status), status)
        self.dev.connect_home()
        report = self.dev.reports[-1]
        self.assertEqual((wr.format_mac(report.bssid), report.channel, report.rssi), (HOME_BSSID, 6, -45))
        response = self.dev.ask(wr.request(wr.DISCONNECT))
        self.assertEqual(response.status, wr.OK)
        self.assertEqual(response.body, bytes(len(response.body)))
        self.assertEqual(self.dev.next_report().state, wr.DISCONNECTED)
        # The pass-phrase never reaches the log port, nor the stand-ins' call log.
        self.assertNotIn(PASSPHRASE.encode(), self.dev.sim.log)
        reply = self.dev.control({"op": "call_log"})
        self.assertNotIn(PASSPHRASE, json.dumps(reply))

    def test_an_unknown_network_fails_after_three_tries_and_their_pauses(self):
        start = len(self.dev.sim.log)
        since = self.dev.control({"op": "call_log", "call": "sl_wifi_connect"})["next"]
        response = self.dev.ask(wr.connect_request(b"Elsewhere", b"whatever-key", 2))
        self.assertEqual(wr.status_name(response.status), "AccessPointNotFound")
        self.assertTrue(self.dev.sim.read_until(
            log_record("E", "Wifi", "Failed to bring Wifi interface UP: 10003"), WAIT, start))
        asked = tick_of(self.dev.sim.log, "D", "Connect", start)
        failed = tick_of(self.dev.sim.log, "E", "Failed to bring Wifi interface UP: 10003", start)
        self.assertGreaterEqual(failed - asked, 3 * (NOT_FOUND_MS + PAUSE_MS))
        self.assertLessEqual(failed - asked, 3 * (1000 + PAUSE_MS))
        tries = self.dev.calls("sl_wifi_connect", since)
        self.assertEqual([t["status"] for t in tries], [0x10003] * 3)
        for a, b in zip(tries, tries[1:]):
            self.assertGreaterEqual(b["time_ms"] - a["time_ms"], NOT_FOUND_MS + PAUSE_MS)
            self.assertLessEqual(b["time_ms"] - a["time_ms"], 1000 + PAUSE_MS)

    def test_malformed_requests_get_no_answer_and_the_next_request_does(self):
        good = wr.request(wr.INIT)
        cases = [
            ("99 bytes", good[:99], "Dropped request of 99 bytes"),
            ("101 bytes", good + b"\0", "Dropped request of 101 bytes"),
            ("type 4", wr.request(4), "Dropped request with unknown type 4"),
            ("type 5", wr.request(5), "Dropped request with unknown type 5"),
            ("security mode 8", wr.connect_request(b"KeluHome", PASSPHRASE.encode(), 8),
             "Dropped request with unknown security mode 8"),
        ]
        for name, bad, line in cases:
            with self.subTest(name):
                start = len(self.dev.sim.log)
                self.dev.send(bad)
                self.assertTrue(self.dev.sim.read_until(log_record("E", "Wifi", line), WAIT, start))
                # The next message on the channel is the valid request's answer.
                self.dev.send(good)
                response = self.dev.receive()
                self.assertEqual((response.type, response.status), (wr.INIT, wr.OK))


@requires(image_missing())
class ReportTest(unittest.TestCase):
    def setUp(self):
        self.dev = WifiDevice(home_scenario(), "--speed", "4")

    def tearDown(self):
        self.assertNotIn(b"[CRASH]", self.dev.sim.log)
        self.assertEqual(self.dev.close(), 0)

    def test_reports_every_15_s_then_beacon_loss_recovery_and_a_gone_access_point(self):
        self.dev.connect_home()
        since = self.dev.control({"op": "call_log"})["next"]
        for _ in range(2):
            report = self.dev.next_report(timeout=WAIT)
            self.assertEqual((report.status, report.state), (wr.OK, wr.CONNECTED))
            self.assertEqual((wr.format_mac(report.bssid), report.channel, report.rssi), (HOME_BSSID, 6, -45))
        # Each report reads the association once: its simulated times are the reports'.
        times = [c["time_ms"] for c in self.dev.calls("sl_wifi_get_wireless_info", since)]
        self.assertEqual(len(times), 2, times)
        # The period is fixed; each query comes a few milliseconds after its tick, so the gap varies both ways.
        self.assertGreaterEqual(times[1] - times[0], 14980)
        self.assertLessEqual(times[1] - times[0], 15020)

        # A signal change fired on demand shows in the next report.
        self.assertTrue(self.dev.control({"op": "fault", "kind": "event",
                                          "event": {"type": "rssi", "ssid": "KeluHome", "rssi": -71}})["ok"])
        self.assertEqual(self.dev.next_report(timeout=WAIT).rssi, -71)

        start = len(self.dev.sim.log)
        self.assertTrue(self.dev.control({"op": "fault", "kind": "event", "name": "off"})["ok"])
        lost = self.dev.next_report(timeout=WAIT)
        self.assertEqual((lost.state, lost.bssid, lost.channel, lost.rssi), (wr.RECONNECTING, bytes(6), 0, 0))
        # The report can reach the host before the log port has carried the line.
        no_response = log_record("D", "Wifi", "No response from AP, current state: 2")
        self.assertTrue(self.dev.sim.read_until(no_response, timeout=WAIT, start=start))
        first_loss = self.dev.sim.log.find(no_response, start)
        self.assertTrue(self.dev.control({"op": "fault", "kind": "event", "name": "on"})["ok"])
        self.assertEqual(self.dev.next_report(timeout=WAIT).state, wr.CONNECTED)

        self.assertTrue(self.dev.control({"op": "fault", "kind": "event", "name": "gone"})["ok"])
        states = [self.dev.next_report(timeout=WAIT).state for _ in range(2)]
        # A periodic report may come before the loss is noticed.
        while states[0] == wr.CONNECTED:
            states = states[1:] + [self.dev.next_report(timeout=WAIT).state]
        self.assertEqual(states, [wr.RECONNECTING, wr.DISCONNECTED])
        self.assertTrue(self.dev.sim.read_until(no_response, timeout=WAIT, start=first_loss + 1))


@requires(image_missing())
class StartFailureTest(unittest.TestCase):
    def test_a_failed_start_is_logged_the_services_go_on_and_requests_get_converted_errors(self):
        def fail_start(sim):
            reply = sim.control({"op": "fault", "kind": "fail", "call": "sl_net_init", "status": 0x21})
            self.assertTrue(reply["ok"], reply)

        dev = WifiDevice(home_scenario(), before_host=fail_start)
        try:
            self.assertTrue(dev.sim.read_until(log_record("E", "Wifi", "Failed to initialise Wifi: 21"), WAIT))
            # Record "wifi" exists: the object store, which waits for it, has gone on.
            self.assertTrue(dev.sim.read_until(b"][Nvm] ", WAIT))
            self.assertEqual(wr.status_name(dev.ask(wr.request(wr.INIT)).status), "Error")
            self.assertEqual(wr.status_name(dev.ask(wr.request(wr.SCAN)).status), "Error")
            connect = dev.ask(wr.connect_request(b"KeluHome", PASSPHRASE.encode(), 2))
            self.assertEqual(wr.status_name(connect.status), "Error")
            self.assertEqual(dev.calls("sl_wifi_connect"), [])
            injected = dev.calls("sl_net_init")
            self.assertEqual([(c["status"], c["injected"]) for c in injected], [(0x21, True)])
            self.assertNotIn(b"[CRASH]", dev.sim.log)
        finally:
            self.assertEqual(dev.close(), 0)


@requires(image_missing())
class FaultOperationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = WifiDevice(home_scenario())
        # A start-up hook reads the Wi-Fi MAC once the service has started the network processor; a fault
        # on that call injected before the read would hit the hook instead of the requests of the test.
        deadline = time.monotonic() + WAIT
        while not any(c["thread"] == "Hook thread" and c["status"] is not None
                      for c in cls.dev.calls("sl_wifi_get_mac_address")):
            if time.monotonic() > deadline:
                cls.dev.close()
                raise AssertionError("the start-up hook never read the Wi-Fi MAC")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()

    def test_refused_fault_requests_change_nothing(self):
        cases = [
            ({"op": "fault"}, "\"kind\" must be one of fail, stall, event, clear"),
            ({"op": "fault", "kind": "melt"}, "unknown kind \"melt\""),
            ({"op": "fault", "kind": "fail", "call": "sl_wifi_fly", "status": 1}, "unknown call \"sl_wifi_fly\""),
            ({"op": "fault", "kind": "fail", "call": "sl_wifi_connect"}, "missing argument \"status\""),
            ({"op": "fault", "kind": "fail", "call": "sl_wifi_connect", "status": -1}, "\"status\" must be"),
            ({"op": "fault", "kind": "fail", "call": "sl_wifi_connect", "status": 1, "count": 0}, "\"count\" must be"),
            ({"op": "fault", "kind": "stall", "call": "sl_wifi_connect", "status": 1}, "unexpected argument"),
            ({"op": "fault", "kind": "event", "name": "nope"}, "no scenario event named \"nope\""),
            ({"op": "fault", "kind": "event", "event": {"type": "rssi", "ssid": "Nowhere", "rssi": -3}},
             "no access point \"Nowhere\""),
            ({"op": "call_log", "since": "x"}, "\"since\" must be"),
        ]
        for request, reason in cases:
            with self.subTest(request=request):
                reply = self.dev.control(dict(request, id=7))
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["id"], 7)
                self.assertIn(reason, reply["error"])
        self.assertEqual(self.dev.control({"op": "fault", "kind": "clear"}), {"ok": True, "removed": 0})
        self.assertEqual(self.dev.ask(wr.request(wr.INIT)).status, wr.OK)

    def test_fail_the_second_and_third_call_then_stall_one(self):
        since = self.dev.control({"op": "call_log"})["next"]
        reply = self.dev.control({"op": "fault", "kind": "fail", "call": "sl_wifi_get_mac_address",
                                  "after": 1, "count": 2, "status": 0x10003})
        self.assertTrue(reply["ok"], reply)
        statuses = [wr.status_name(self.dev.ask(wr.request(wr.INIT)).status) for _ in range(4)]
        self.assertEqual(statuses, ["Ok", "AccessPointNotFound", "AccessPointNotFound", "Ok"])
        calls = self.dev.calls("sl_wifi_get_mac_address", since)
        self.assertEqual([(c["status"], c["injected"]) for c in calls],
                         [(0, False), (0x10003, True), (0x10003, True), (0, False)])
        self.assertEqual({c["thread"] for c in calls}, {"WifiSrv"})
        self.assertEqual({c["args"] for c in calls}, {"interface=1"})

        self.assertTrue(self.dev.control({"op": "fault", "kind": "stall", "call": "sl_wifi_get_mac_address",
                                          "ms": 700})["ok"])
        since = self.dev.control({"op": "call_log"})["next"]
        self.assertEqual(self.dev.ask(wr.request(wr.INIT)).status, wr.OK)
        self.assertEqual(self.dev.ask(wr.request(wr.INIT)).status, wr.OK)
        first, second = self.dev.calls("sl_wifi_get_mac_address", since)
        self.assertGreaterEqual(second["time_ms"] - first["time_ms"], 700)
        self.assertEqual(self.dev.control({"op": "fault", "kind": "clear", "call": "sl_wifi_get_mac_address"}),
                         {"ok": True, "removed": 2})


def run_sim_on_scenario(text):
    """kelu-sim started on a scenario file holding text: (exit status, standard error, the file's path)."""
    with tempfile.TemporaryDirectory(prefix="kelu-sim-") as run:
        path = os.path.join(run, "scenario.json")
        with open(path, "w") as f:
            f.write(text)
        proc = subprocess.run([str(kelu_sim_path()), "--run-dir", run, "--scenario", path],
                              capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stderr, path


@requires(image_missing())
class ScenarioFileTest(unittest.TestCase):
    def run_sim(self, text):
        return run_sim_on_scenario(text)

    def test_a_bad_file_ends_kelu_sim_with_status_2_and_one_line(self):
        ap = {"ssid": "A", "security": "wpa2", "passphrase": "12345678"}
        cases = [
            ("not JSON", "{", "bad JSON"),
            ("not an object", "[]", "a scenario is a JSON object"),
            ("unknown field", json.dumps({"aps": []}), "unknown field \"aps\""),
            ("unknown access point field", json.dumps({"access_points": [dict(ap, colour=1)]}),
             "access_points[0]: unknown field \"colour\""),
            ("SSID too long", json.dumps({"access_points": [dict(ap, ssid="s" * 33)]}), "access_points[0].ssid"),
            ("unknown security", json.dumps({"access_points": [dict(ap, security="wpa9")]}),
             "access_points[0].security"),
            ("secured without pass-phrase", json.dumps({"access_points": [{"ssid": "A"}]}), "needs a \"passphrase\""),
            ("bad BSSID", json.dumps({"access_points": [dict(ap, bssid="02:00")]}), "access_points[0].bssid"),
            ("event of no access point", json.dumps({"access_points": [ap], "events": [
                {"type": "appear", "ssid": "B"}]}), "events[0].ssid: no access point \"B\""),
            ("unknown event type", json.dumps({"access_points": [ap], "events": [
                {"type": "explode", "ssid": "A"}]}), "events[0].type"),
            ("negative time", json.dumps({"access_points": [ap], "events": [
                {"type": "appear", "ssid": "A", "at_ms": -5}]}), "events[0].at_ms"),
            ("name used twice", json.dumps({"access_points": [ap], "events": [
                {"name": "x", "type": "appear", "ssid": "A"}, {"name": "x", "type": "disappear", "ssid": "A"}]}),
             "events[1].name"),
            ("unknown event thread", json.dumps({"netproc": {"event_thread": "main"}}), "netproc.event_thread"),
            ("TAP name too long", json.dumps({"access_points": [dict(ap, tap="t" * 16)]}), "access_points[0].tap"),
            ("TAP name with a slash", json.dumps({"access_points": [dict(ap, tap="a/b")]}), "access_points[0].tap"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                status, stderr, path = self.run_sim(text)
                self.assertEqual(status, 2, stderr)
                self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
                self.assertIn("kelu-sim: bad --scenario: %s: " % path, stderr)
                self.assertIn(reason, stderr)

    def test_a_missing_file_is_a_bad_argument(self):
        proc = subprocess.run([str(kelu_sim_path()), "--run-dir", tempfile.gettempdir() + "/kelu-none",
                               "--scenario", "/nonexistent/scenario.json"], capture_output=True, text=True,
                              timeout=20)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("cannot read the file", proc.stderr)

    def test_the_example_scenario_is_valid(self):
        example = os.path.join(os.path.dirname(__file__), "..", "..", "sim", "scenarios", "home.json")
        dev = WifiDevice(json.load(open(example)))
        try:
            names = {r.ssid for r in wr.scan_results(dev.ask(wr.request(wr.SCAN)))}
            self.assertEqual(names, {b"KeluHome", b"Cafe", b"Neighbour"})
        finally:
            self.assertEqual(dev.close(), 0)


if __name__ == "__main__":
    unittest.main()
