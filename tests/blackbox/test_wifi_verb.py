"""kelu-host wifi through the daemon on the product image with a scenario: readable output, the verb's own
refusals of what the record cannot carry, and non-zero exit statuses for refused or failed requests."""

import json
import socket
import subprocess
import sys
import time
import unittest

from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.wifi_support import (HOME_BSSID, MAC, PASSPHRASE, WAIT, home_scenario, wait_wifi_started,
                                                 write_scenario)
from tests.blackbox.support.prerequisites import image_missing, requires


class WifiDaemon(HostDaemon):
    """The daemon on the product image, up once the Wi-Fi channels are ready."""

    ready_channels = frozenset((1, 2))


@requires(image_missing(PRODUCT_IMAGE))
class WifiVerbTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scenario_folder, path = write_scenario(home_scenario(extra_aps=[
            {"ssid": "Weak", "security": "wpa3", "passphrase": "weak-key-1", "rssi": -88},
            {"ssid": "Strong", "security": "open", "rssi": -30}]))
        cls.daemon = WifiDaemon("--sim-arg=--scenario", "--sim-arg=" + path, image=PRODUCT_IMAGE)
        # The verbs may ask once the service has started the network processor.
        wait_wifi_started(cls.control, cls.daemon.log)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.scenario_folder.cleanup()

    @classmethod
    def control(cls, request):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(WAIT)
            sock.connect(str(cls.daemon.run_dir / "control.sock"))
            sock.sendall(json.dumps(request).encode() + b"\n")
            with sock.makefile("rb") as lines:
                for line in lines:
                    reply = json.loads(line)
                    if "event" not in reply:
                        return reply
        raise AssertionError("no reply to %r" % (request,))

    def wifi(self, *args, stdin=None):
        proc = subprocess.run([sys.executable, str(KELU_HOST), "wifi", *args], cwd=self.daemon.folder,
                              capture_output=True, text=True, timeout=120, env=host_env(), input=stdin)
        return proc.returncode, proc.stdout, proc.stderr

    def test_mac_and_scan_table_strongest_first(self):
        status, out, err = self.wifi("mac")
        self.assertEqual((status, out.strip()), (0, MAC), err)
        status, out, err = self.wifi("scan")
        self.assertEqual(status, 0, err)
        lines = out.strip().splitlines()
        self.assertEqual(lines[0].split(), ["SSID", "SECURITY", "SIGNAL"])
        self.assertEqual([l.split()[0] for l in lines[1:-1]], ["Strong", "KeluHome", "Cafe", "Weak"])
        self.assertIn("-45 dBm", lines[2])
        self.assertIn("WPA2", lines[2])
        self.assertEqual(lines[-1], "(4 networks)")

    def test_connect_status_disconnect(self):
        status, out, err = self.wifi("connect", "KeluHome", "--passphrase", "wrong-key")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn("kelu-host wifi connect: the device answered AuthenticationFailed", err)
        self.assertEqual(len(err.strip().splitlines()), 1)
        status, out, err = self.wifi("connect", "Nowhere", "--passphrase", "any-key-1")
        self.assertEqual(status, 1)
        self.assertIn("AccessPointNotFound", err)

        status, out, err = self.wifi("connect", "KeluHome", "--passphrase-stdin", stdin=PASSPHRASE + "\n")
        self.assertEqual((status, out.strip()), (0, "connected to KeluHome"), err)
        deadline = time.monotonic() + WAIT
        while True:
            status, out, err = self.wifi("status")
            if out.startswith("connected") or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.split(), ["connected", "bssid", HOME_BSSID, "channel", "6", "rssi", "-45", "dBm"])
        status, out, err = self.wifi("disconnect")
        self.assertEqual((status, out.strip()), (0, "disconnected"), err)
        self.assertNotIn(PASSPHRASE.encode(), self.daemon.log())

    def test_arguments_the_record_cannot_carry_are_refused_by_the_verb(self):
        cases = [
            (("connect", "s" * 33, "--passphrase", "x" * 8), "the SSID has 33 bytes; at most 32 fit"),
            (("connect", "KeluHome", "--passphrase", "p" * 65), "the pass-phrase has 65 bytes; at most 64 fit"),
            (("connect", "", "--passphrase", "x" * 8), "the SSID is empty"),
            (("connect", "KeluHome", "--security", "wpa2"), "security wpa2 needs a pass-phrase"),
        ]
        since = len(self.daemon.log())
        for args, reason in cases:
            with self.subTest(args=args[:2]):
                status, out, err = self.wifi(*args)
                self.assertEqual(status, 2, err)
                self.assertIn(reason, err)
        self.assertNotIn(b"[D][Wifi] \x1b[0mConnect", self.daemon.log()[since:])
        # 32 bytes and 64 bytes fit (the network does not exist: the device's refusal, not the verb's).
        status, out, err = self.wifi("connect", "s" * 32, "--passphrase", "p" * 64)
        self.assertEqual(status, 1)
        self.assertIn("AccessPointNotFound", err)


if __name__ == "__main__":
    unittest.main()
