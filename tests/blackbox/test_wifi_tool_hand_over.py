"""The radio hand-over between the Wi-Fi service and the radio tools, end to end over the link: a device with
a TLS identity, connected to its access point, runs a radio tool from the remote shell and leaves it. The host
sees the station go Reconnecting when the tool takes the radio and Connected again once the tool has given it
back; the device signs with its key again, and 15 s of simulated time later it has not been stopped by its
supervisor (which never counted the tool's use of the processor as a failed health check)."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from kelu_host import wifi_records as wr
from kelu_host.channels import ChannelId

from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE, log_record
from tests.blackbox.support.provisioning import make_chain, tls_identity_image, write_flash
from tests.blackbox.support.tool_session import ToolSession, notification
from tests.blackbox.support.wifi_support import PASSPHRASE, home_scenario, wait_wifi_started, write_scenario
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

WAIT = 60.0
SETTLE_MS = 15000


class HandOverDaemon(HostDaemon):
    """The product image, up once the Wi-Fi channels, the shell and TlsCrypto are ready."""

    ready_channels = frozenset((ChannelId.WIFI_CONTROL, ChannelId.WIFI_DATA, ChannelId.CLI, ChannelId.TLS_CRYPTO))


class Reports:
    """Every Wi-Fi report the device sends from now on, in order, read by a thread of its own."""

    def __init__(self, daemon):
        self.client = daemon.client()
        kept = self.client.subscribe(ChannelId.WIFI_CONTROL)
        for _ in range(kept):
            self.client.next_message(timeout=5.0)
        self.states = []
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            try:
                msg = self.client.next_message(timeout=0.2)
            except Exception:
                return
            if msg is not None and wr.is_report(msg.data):
                with self._lock:
                    self.states.append(wr.report(wr.parse_response(msg.data)).state)

    def since(self, start):
        with self._lock:
            return list(self.states[start:])

    def count(self):
        with self._lock:
            return len(self.states)

    def wait_for(self, states, start, timeout=WAIT):
        """Until the reports from start hold states as a subsequence; the reports seen."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.since(start)
            it = iter(seen)
            if all(s in it for s in states):
                return seen
            if time.monotonic() > deadline:
                raise AssertionError("reports %r, not %r" % (seen, states))
            time.sleep(0.05)

    def close(self):
        self._stop = True
        self._thread.join(5.0)
        self.client.close()


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class WifiToolHandOverTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-hand-over-")
        self.addCleanup(tmp.cleanup)
        self.folder = tmp.name
        self.chain = make_chain(self.folder)
        flash = write_flash(os.path.join(self.folder, "flash.bin"), tls_identity_image(self.chain))
        scenario_folder, scenario = write_scenario(home_scenario())
        self.addCleanup(scenario_folder.cleanup)
        # The clock at four times host speed: the waits below are simulated seconds.
        self.daemon = HandOverDaemon("--flash", flash, "--sim-arg=--scenario", "--sim-arg=" + scenario,
                                     "--sim-arg=--speed", "--sim-arg=4", image=PRODUCT_IMAGE)
        self.addCleanup(self.daemon.cleanup)
        wait_wifi_started(self.daemon.control, self.daemon.log)
        self.reports = Reports(self.daemon)
        self.addCleanup(self.reports.close)

    def host(self, *args, stdin=None):
        proc = subprocess.run([sys.executable, str(KELU_HOST), *args], cwd=self.daemon.folder, capture_output=True,
                              timeout=120, env=host_env(), input=stdin)
        return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")

    def now_ms(self):
        return self.daemon.control({"op": "lights_history"})["now_ms"]

    def sign_and_verify(self, name):
        message = Path(self.folder, name + ".bin")
        message.write_bytes(b"handshake transcript after the radio tool " + name.encode())
        signature = os.path.join(self.folder, name + ".sig")
        status, _, err = self.host("tls", "sign", str(message), "--out", signature)
        self.assertEqual(status, 0, err)
        check = subprocess.run(["openssl", "dgst", "-sha256", "-verify", "device.pub", "-signature", signature,
                                str(message)], cwd=self.folder, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def run_tool(self, session, command, prompt, started, times):
        """Starts the tool, waits for the last notification of its start and leaves it; the simulated time
        of the exit."""
        session.peer.type(command.encode() + b"\r")
        for _ in range(times):
            session.wait_for(notification(prompt, started), timeout=WAIT)
        exit_ms = self.now_ms()
        self.assertEqual(session.line("exit", timeout=WAIT), b"")
        return exit_ms

    def test_station_and_signing_come_back_after_each_radio_tool(self):
        subprocess.run(["openssl", "x509", "-in", "device.pem", "-pubkey", "-noout", "-out", "device.pub"],
                       cwd=self.folder, check=True)
        status, out, err = self.host("wifi", "connect", "KeluHome", "--passphrase-stdin",
                                     stdin=(PASSPHRASE + "\n").encode())
        self.assertEqual(status, 0, err)
        self.reports.wait_for([wr.CONNECTED], 0)
        self.sign_and_verify("before")
        session = ToolSession(self.daemon)
        self.addCleanup(session.close)
        # (command, its prompt, the notification that ends its start, how many times it comes)
        tools = [("wifi_rf_test", "wifi_rf_test", "start_app: 1", 1),
                 ("wifi_calibration", "wifi_calibration", "Transmit test started", 1),
                 ("ble_ibeacon", "ibeacon", "Start advertising ...", 2)]
        for command, prompt, started, times in tools:
            with self.subTest(tool=command):
                start = self.reports.count()
                exit_ms = self.run_tool(session, command, prompt, started, times)
                # Lost while the tool had the radio, then associated again: as a beacon loss looks to the host.
                seen = self.reports.wait_for([wr.RECONNECTING, wr.CONNECTED], start)
                self.assertEqual(seen[-1], wr.CONNECTED, seen)
                self.sign_and_verify(command)
                while self.now_ms() < exit_ms + SETTLE_MS:
                    time.sleep(0.2)
                self.assertIsNone(self.daemon.proc.poll(), self.daemon.output())
                self.assertEqual(self.reports.since(start)[-1], wr.CONNECTED)
        log = self.daemon.log()
        self.assertNotIn(b"Error threshold exceeded", log)
        self.assertNotIn(log_record("W", "Supervisor", "Health check failed: TlsCrypto"), log)
        self.assertEqual(log.count(log_record("I", "Wifi", "Radio taken back")), len(tools))
        # The wifi verb still works on the station it got back.
        status, out, err = self.host("wifi", "status")
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith(b"connected"), out)

    def test_requests_while_a_tool_holds_the_radio_are_refused_and_a_disconnect_sticks(self):
        status, _, err = self.host("wifi", "connect", "KeluHome", "--passphrase-stdin",
                                   stdin=(PASSPHRASE + "\n").encode())
        self.assertEqual(status, 0, err)
        self.reports.wait_for([wr.CONNECTED], 0)
        session = ToolSession(self.daemon)
        self.addCleanup(session.close)
        start = self.reports.count()
        session.peer.type(b"wifi_rf_test\r")
        session.wait_for(notification("wifi_rf_test", "start_app: 1"), timeout=WAIT)
        self.reports.wait_for([wr.RECONNECTING], start)
        status, _, err = self.host("wifi", "scan")
        self.assertNotEqual(status, 0)
        self.assertIn("ScanNotPossible", err)
        status, _, err = self.host("wifi", "connect", "Cafe", "--security", "open")
        self.assertNotEqual(status, 0)
        # A disconnect is kept: the station does not come back after the tool.
        status, out, err = self.host("wifi", "disconnect")
        self.assertEqual((status, out.strip()), (0, b"disconnected"), err)
        self.assertEqual(session.line("exit", timeout=WAIT), b"")
        self.assertTrue(self.daemon.wait_log(log_record("I", "Wifi", "Radio taken back"), WAIT))
        exit_ms = self.now_ms()
        while self.now_ms() < exit_ms + 3000:
            time.sleep(0.2)
        self.assertNotIn(wr.CONNECTED, self.reports.since(start))
        status, out, err = self.host("wifi", "status")
        self.assertTrue(out.startswith(b"disconnected"), out)
        log = self.daemon.log()
        self.assertIn(log_record("W", "Wifi", "Scan refused: the radio is lent to a tool"), log)
        self.assertIn(log_record("W", "Wifi", "Connect refused: the radio is lent to a tool"), log)
        self.assertNotIn(PASSPHRASE.encode(), log)


if __name__ == "__main__":
    unittest.main()
