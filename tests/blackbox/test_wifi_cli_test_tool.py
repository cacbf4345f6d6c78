"""The shell's `wifi_cli_test` over the link: its usage, the start in each operating mode as the network
processor was given it, the stop, and the scan with scripted results (none, a few, more than the tool
keeps, a failure, no answer at all, a refused start)."""

import unittest

from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.tool_session import ToolDaemon, ToolSession
from tests.blackbox.support.prerequisites import image_missing, requires

USAGE = (b"Usage:\r\nwifi_cli_test <cmd> <args>\r\nCmd list:\r\n"
         b"\twifi_init Init Wi-Fi interface \"ap-1\", \"apsta-2\", \"ble_coex\", \"client-0\", \"client_ipv6\", "
         b"\"eap-3\", \"transmit_test-6\"\r\n\twifi_deinit Deinit Wi-Fi interface\r\n"
         b"\twifi_scan Start Wi-Fi scanning\r\n")
UNSUPPORTED = b"Selected Wi-Fi mode is not supported. Try 'help'Failed to start Wi-Fi interface: 0xb36\r\n"
HEADER = b"\r\n   SSID                 SECURITY NETWORK"
COLUMNS = b"       BSSID      CHANNEL RSSI\r\n"
SCANNING = b"Scanning...\r\n"


def record(i):
    return {"ssid": "Net%02d" % i, "bssid": "aa:bb:cc:01:02:%02x" % i, "channel": 1 + i % 13,
            "security": i % 4, "rssi": 40 + i, "network_type": 1}


def row(r):
    return (b"%-24s %4u,  %4u, " % (r["ssid"].encode(), r["security"], r["network_type"]) +
            b"  %s, %4u,  -%u\r\n" % (r["bssid"].encode(), r["channel"], r["rssi"]))


@requires(image_missing(PRODUCT_IMAGE))
class WifiCliTestToolTest(unittest.TestCase):

    def session(self, *args):
        daemon = ToolDaemon(*args)
        self.addCleanup(daemon.cleanup)
        return ToolSession(daemon)

    def test_usage_init_and_deinit(self):
        s = self.session()
        # (line, exact output, the operating mode the processor was started in or None)
        cases = [
            ("wifi_cli_test", USAGE, None),
            ("wifi_cli_test foo", USAGE, None),
            ("wifi_cli_test wifi_init 4", UNSUPPORTED, None),
            ("wifi_cli_test wifi_init 5", UNSUPPORTED, None),
            ("wifi_cli_test wifi_init 7", UNSUPPORTED, None),
            ("wifi_cli_test wifi_init 0", b"Started client mode", 0),
            ("wifi_cli_test wifi_init 1", b"Started AP mode", 6),
            ("wifi_cli_test wifi_init 2", b"Started STA + AP mode", 9),
            ("wifi_cli_test wifi_init 3", b"Started enterprise client mode", 2),
            ("wifi_cli_test wifi_init 6", b"Started Transmit Test mode", 8),
            ("wifi_cli_test wifi_init 0x6", b"Started Transmit Test mode", 8),
            ("wifi_cli_test wifi_init", b"Started STA + AP mode", 9),
            ("wifi_cli_test wifi_init x", b"wifi_cli_test wifi_init: illegal option -- x\r\nusage: wifi_cli_test "
             b"wifi_init wifi_init Init Wi-Fi interface \"ap-1\", \"apsta-2\", \"ble_coex\", \"client-0\", "
             b"\"client_ipv6\", \"eap-3\", \"transmit_test-6\"\r\nStarted STA + AP mode", 9),
        ]
        for line, expected, oper_mode in cases:
            with self.subTest(line=line):
                at = s.next_call()
                self.assertEqual(s.line(line), expected)
                init = s.calls(at, "sl_wifi_init")
                if oper_mode is None:
                    self.assertEqual(init, [])
                else:
                    self.assertEqual(init[0]["args"], "oper_mode=%d handler=set" % oper_mode)
                    self.assertEqual(s.radio()["oper_mode"], oper_mode)
        s.fail("sl_wifi_init", 0x21)
        self.assertEqual(s.line("wifi_cli_test wifi_init"), b"Failed to start Wi-Fi interface: 0x21\r\n")
        self.assertEqual(s.line("wifi_cli_test wifi_init 6"), b"Started Transmit Test mode")
        at = s.next_call()
        self.assertEqual(s.line("wifi_cli_test wifi_deinit"), b"")
        # The stop gives the radio back: the Wi-Fi service starts the processor with its own configuration.
        self.assertEqual([(c["call"], c["args"]) for c in s.calls(at) if c["call"] in ("sl_wifi_deinit", "sl_wifi_init")],
                         [("sl_wifi_deinit", ""), ("sl_wifi_init", "oper_mode=0 handler=set")])
        self.assertEqual(s.radio()["oper_mode"], 0)
        s.fail("sl_wifi_deinit", 0x11)
        self.assertEqual(s.line("wifi_cli_test wifi_deinit"), b"Failed to stop Wi-Fi interface: 0x11\r\n")
        self.assertEqual(s.line("wifi_cli_test wifi_init 0"), b"Started client mode")

    def test_scan(self):
        s = self.session("--sim-arg=--speed", "--sim-arg=4")
        three = [record(i) for i in range(3)]
        twenty = [record(i) for i in range(20)]
        escape = {"ssid": "\x1b[2Jnet\\", "bssid": "00:11:22:33:44:55", "channel": 11, "security": 2, "rssi": 70,
                  "network_type": 1}
        # (script, line, exact output)
        cases = [
            ({"records": []}, "wifi_cli_test wifi_scan", SCANNING + b"0 scan results:\r\n" + COLUMNS + b"End"),
            ({"records": three}, "wifi_cli_test wifi_scan", SCANNING + b"3 scan results:\r\n" + HEADER + COLUMNS +
             b"".join(row(r) for r in three) + b"End"),
            ({"records": twenty}, "wifi_cli_test wifi_scan extra", b"wifi_cli_test wifi_scan not used arg\r\n" +
             SCANNING + b"16 scan results:\r\n" + HEADER + COLUMNS + b"".join(row(r) for r in twenty[:16]) + b"End"),
            # A network's name cannot drive the operator's terminal: its control bytes are shown escaped.
            ({"records": [escape]}, "wifi_cli_test wifi_scan", SCANNING + b"1 scan results:\r\n" + HEADER + COLUMNS +
             b"%-24s" % b"\\x1b[2Jnet\\x5c" + row(escape)[24:] + b"End"),
            ({"fail": 0x123}, "wifi_cli_test wifi_scan", SCANNING + b"0 scan results:\r\n" + COLUMNS +
             b"EndFailed to scan Wi-Fi: 0x123\r\n"),
            ({"silent": True}, "wifi_cli_test wifi_scan", SCANNING + b"Failed to scan Wi-Fi: 0x7\r\n"),
        ]
        for script, line, expected in cases:
            with self.subTest(script=script):
                s.control(dict({"op": "fault", "kind": "scan_script"}, **script))
                at = s.next_call()
                self.assertEqual(s.line(line, timeout=60), expected)
                if "silent" in script:
                    calls = s.calls(at)
                    start = [c for c in calls if c["call"] == "sl_wifi_start_scan"][0]
                    after = [c for c in calls if c["call"] == "sl_wifi_set_callback"][-1]
                    self.assertGreaterEqual(after["time_ms"] - start["time_ms"], 10000)
        s.fail("sl_wifi_start_scan", 0x21)
        at = s.next_call()
        self.assertEqual(s.line("wifi_cli_test wifi_scan"), b"Failed to scan Wi-Fi: 0x21\r\n")
        # The tool leaves no callback pointing at its freed buffer, and the Wi-Fi service's callbacks (scan,
        # then statistics) are its own again. Other threads' calls (the health check's flash read) may come
        # in between.
        self.assertEqual([c["args"] for c in s.calls(at, "sl_wifi_set_callback")][-3:],
                         ["group=0 callback=none", "group=0 callback=set", "group=5 callback=set"])
