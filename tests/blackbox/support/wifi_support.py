"""A kelu-sim with a Wi-Fi scenario and the host's side of the WifiControl channel over the link library, for
the Wi-Fi black-box tests. Timings are read from the log's tick stamps and the call log's simulated times."""

import json
import os
import re
import tempfile
import time

from kelu_host import wifi_records as wr
from kelu_host.channels import ChannelId

from tests.blackbox.support.simulator import Simulator, log_record

WAIT = 20.0
PASSPHRASE = "Kelu-Secret-Phrase-7"
HOME_BSSID = "02:00:00:00:00:01"
MAC = "02:4b:45:4c:55:42"


def home_scenario(extra_aps=(), thread="async_rx"):
    return {
        "mac": MAC,
        "netproc": {"event_thread": thread},
        "access_points": [
            {"ssid": "KeluHome", "security": "wpa2", "passphrase": PASSPHRASE, "bssid": HOME_BSSID, "channel": 6,
             "rssi": -45},
            {"ssid": "Cafe", "security": "open", "channel": 11, "rssi": -70},
            *extra_aps,
        ],
        "events": [
            {"name": "off", "type": "beacons_stop", "ssid": "KeluHome"},
            {"name": "on", "type": "beacons_resume", "ssid": "KeluHome"},
            {"name": "gone", "type": "disappear", "ssid": "KeluHome"},
        ],
    }


def write_scenario(scenario):
    """A scenario file in a temporary folder; the folder object (keep it while the file is used)."""
    folder = tempfile.TemporaryDirectory(prefix="kelu-scenario-")
    path = os.path.join(folder.name, "scenario.json")
    with open(path, "w") as f:
        json.dump(scenario, f)
    return folder, path


def tick_of(log, level, message, start=0):
    """The tick stamp of the first record `message` (exact) at level under tag Wifi at or after start, or None."""
    at = log.find(log_record(level, "Wifi", message), start)
    if at < 0:
        return None
    line = log.rfind(b"\n", 0, at) + 1
    return int(re.match(rb"\d+", log[line:at]).group(0))


def wait_wifi_started(control, log):
    """Until the Wi-Fi service has made its start of the network processor (its channels open before):
    control(request) is the board's control socket, log() the log port so far."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if b"Failed to initialise Wifi" in log():
            return
        reply = control({"op": "call_log", "call": "sl_wifi_get_mac_address"})
        if any(c["args"] == "interface=5" and c["status"] is not None for c in reply.get("calls", [])):
            return
        time.sleep(0.05)
    raise AssertionError("the Wi-Fi service never started the network processor:\n%s"
                         % log()[-3000:].decode(errors="replace"))


class WifiDevice:
    """kelu-sim with the scenario, the host's link announcing both Wi-Fi channels."""

    def __init__(self, scenario, *sim_args, before_host=None, prefix=()):
        self._folder, self.scenario_path = write_scenario(scenario)
        self.sim = Simulator("--wait-for-host", "--scenario", self.scenario_path, *sim_args, follow=True,
                             prefix=prefix)
        self.link = None
        try:
            if before_host is not None:
                before_host(self.sim)
            self.link = self.sim.connect_host(announce=(ChannelId.WIFI_CONTROL, ChannelId.WIFI_DATA))
            if not self.link.wait_synced(WAIT):
                raise AssertionError("no sync: %s" % self.link.error)
            if not self.link.wait_fw_ready(ChannelId.WIFI_CONTROL, WAIT):
                raise AssertionError("WifiControl never announced:\n%s" % self.sim.log_text()[-3000:])
            self._wait_started()
        except BaseException:
            self.close()
            raise
        self.reports = []  # unasked reports received so far, as wr.Report

    def _wait_started(self):
        wait_wifi_started(self.control, lambda: self.sim.log)

    def close(self):
        if self.link is not None:
            self.link.close()
        status = self.sim.stop()
        self._folder.cleanup()
        return status

    def send(self, data):
        self.link.send(ChannelId.WIFI_CONTROL, data, timeout=WAIT)

    def receive(self, timeout=WAIT):
        """The next WifiControl message as a wr.Response (reports are also kept in self.reports)."""
        data = self.link.recv_message(ChannelId.WIFI_CONTROL, wr.RESPONSE_SIZE, timeout=timeout)
        response = wr.parse_response(data)
        if response.type == wr.BACKEND_INFO:
            self.reports.append(wr.report(response))
        return response

    def ask(self, data, timeout=WAIT):
        """Sends a request and returns the answer of its type; reports that pass are kept."""
        self.send(data)
        while True:
            response = self.receive(timeout)
            if response.type == data[0]:
                return response

    def next_report(self, timeout=WAIT):
        while True:
            response = self.receive(timeout)
            if response.type == wr.BACKEND_INFO:
                return self.reports[-1]

    def connect_home(self):
        response = self.ask(wr.connect_request(b"KeluHome", PASSPHRASE.encode(), 2))
        assert response.status == wr.OK, wr.status_name(response.status)
        report = self.next_report()
        assert report.state == wr.CONNECTED, report

    def control(self, request):
        return self.sim.control(request)

    def calls(self, call, since=0):
        reply = self.control({"op": "call_log", "call": call, "since": since})
        assert reply["ok"], reply
        return reply["calls"]
