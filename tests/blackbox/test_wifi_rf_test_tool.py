"""The shell's `wifi_rf_test` over the link: its banner and start, the argument guards' refusals, the
transmit state machine as the radio test engine saw it, the reception over scripted statistics reports,
and the start's failures."""

import unittest

from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_shell import PROMPT
from tests.blackbox.support.tool_session import ToolDaemon, ToolSession, notification
from tests.blackbox.support.prerequisites import image_missing, requires

P = "wifi_rf_test"
SUB = b"\r\nwifi_rf_test>: "
BANNER = (b"\r\n+---------------------------------+\r\n| Welcome to Wi-Fi RF test shell! |\r\n"
          b"+---------------------------------+\r\n\r\nRead the manual: ")
RED = "\x1b[31m%s\r\n\x1b[0m"
NOTE = (b"NOTE: Receive stats testing should be done in a controlled environment "
        b"(RF shield box or chamber).")
RATES = ["1", "2", "5.5", "11", "6", "9", "12", "18", "24", "36", "48", "54"] + \
    ["MCS%d" % i for i in range(8)] + ["MCS7_SG", "802.11b_1", "802.11b_5.5", "802.11g", "802.11n"]
MODES = ["burst", "continuous", "cw", "cw_low", "cw_high"]


def variants(names):
    return b"available variants:\r\n" + "".join("  " + n for n in names).encode() + b"\r\n"


def red(text):
    return (RED % text).encode()


@requires(image_missing(PRODUCT_IMAGE))
class WifiRfTestToolTest(unittest.TestCase):

    def setUp(self):
        self.daemon = ToolDaemon()
        self.addCleanup(self.daemon.cleanup)
        self.s = ToolSession(self.daemon)

    def start(self):
        self.since = self.s.next_call()
        self.s.peer.type(P.encode() + b"\r")
        out = self.s.wait_for(notification(P, "start_app: 1"))
        self.assertTrue(out.startswith(P.encode() + b"\r\n" + BANNER), out)
        self.assertTrue(out.endswith(SUB + notification(P, "Wi-Fi initialization successful")
                                     + notification(P, "start_app: 1")), out)

    def sub(self, text, timeout=30.0):
        return self.s.line(text, SUB, timeout)

    def leave(self):
        self.assertEqual(self.s.line("exit"), b"")

    def test_start_guards_and_exit(self):
        self.start()
        self.assertEqual(self.s.radio()["oper_mode"], 8)
        init = self.s.calls(self.since, "sl_wifi_init")
        self.assertEqual(init[-1]["args"], "oper_mode=8 handler=set")
        self.assertIn(b"rx                            set_channel", self.sub("help"))
        out_of = red("argument out of bounds; expected >= %d, <= %d")
        # (line, exact output)
        cases = [
            ("set_power 18", b"Power set to 18\r\n"),
            ("set_power 127", b"Power set to 127\r\n"),
            ("set_power 2", b"Power set to 2\r\n"),
            ("set_power 19", red("argument out of bounds; expected >= 2, <= 18, or 127")),
            ("set_power 126", red("argument out of bounds; expected >= 2, <= 18, or 127")),
            ("set_power 1", out_of % (2, 127)),
            ("set_power 128", out_of % (2, 127)),
            ("set_power -1", out_of % (2, 127)),
            ("set_power", red("expected numeric argument")),
            ("set_power x", red("expected numeric argument")),
            ("set_channel 1", b"Channel set: 2412 MHz\r\n"),
            ("set_channel 13", b"Channel set: 2472 MHz\r\n"),
            ("set_channel 14", b"Channel set: 2484 MHz\r\n"),
            ("set_channel 15", out_of % (1, 14)),
            ("set_rate 802.11g", b"Rate set\r\n"),
            ("set_rate mcs0", red("unrecognized variant") + variants(RATES)),
            ("set_rate", red("expected string argument") + variants(RATES)),
            ("set_mode cw_high", b"Mode set\r\n"),
            ("set_mode", red("expected string argument") + variants(MODES)),
            ("set_mode CW", red("unrecognized variant") + variants(MODES)),
            ("set_mode burst", b"Mode set\r\n"),
            ("tx_stop", b"Transmit test not started\r\n"),
            ("tx_start", b"Transmit test start Success\r\n"),
        ]
        # Nothing is set while a test transmits (state 2) or receives (state 1): no variant list either.
        for state in (2, 1):
            for line in ("set_power 5", "set_channel 3", "set_mode cw", "set_rate 54"):
                cases.append((line, red("invalid state %d; expected to be in state 0" % state)))
            if state == 2:
                # Receive without a report: the argument is refused, the state stays.
                cases.append(("rx abc", b"Transmit test stop Success\r\n" + red("invalid argument") + NOTE))
        cases += [
            ("rx", b"Receive test already enabled\r\n"),
            ("tx_start", b"Transmit test start Success\r\n"),
            ("tx_stop", b"Transmit test stop Success\r\n"),
            ("set_power 5", b"Power set to 5\r\n"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.sub(line), expected)
        radio = self.s.radio()
        self.assertEqual(radio["tx"], {"enable": 1, "power": 2, "rate": 0x8B, "length": 100, "mode": 0,
                                       "channel": 14})
        self.assertFalse(radio["transmitting"])
        self.assertEqual(self.s.calls(self.since, "sl_wifi_start_statistic_report"), [])
        at = self.s.next_call()
        self.leave()
        # The tool's de-initialisation, then the Wi-Fi service starts the processor again as its own.
        self.assertEqual([c["call"] for c in self.s.calls(at) if c["call"].startswith("sl_net")],
                         ["sl_net_deinit", "sl_net_init"])

    def test_transmit_transitions(self):
        self.start()
        self.assertEqual(self.sub("set_mode cw"), b"Mode set\r\n")
        at = self.s.next_call()
        self.assertEqual(self.sub("tx_start"), b"Transmit test start Success\r\n")
        calls = [c for c in self.s.calls(at) if c["call"].startswith("sl_si91x_transmit_test")]
        self.assertEqual([(c["call"], c["args"].split(" mode=")[-1].split()[0] if "mode=" in c["args"] else "")
                          for c in calls],
                         [("sl_si91x_transmit_test_start", "1"), ("sl_si91x_transmit_test_stop", ""),
                          ("sl_si91x_transmit_test_start", "2")])
        self.assertGreaterEqual(calls[1]["time_ms"] - calls[0]["time_ms"], 200)
        self.assertTrue(self.s.radio()["transmitting"])
        self.assertEqual(self.sub("tx_stop"), b"Transmit test stop Success\r\n")
        # A start the radio refuses still leaves the tool in Transmit, and tx_stop gets it out.
        self.s.fail("sl_si91x_transmit_test_start", 0x21)
        self.assertEqual(self.sub("tx_start"), red("Transmit test start failed 0x21"))
        self.assertEqual(self.sub("set_power 5"), red("invalid state 2; expected to be in state 0"))
        self.s.fail("sl_si91x_transmit_test_stop", 0x22)
        self.assertEqual(self.sub("tx_stop"), red("Transmit test stop failed 0x22"))
        self.assertEqual(self.sub("set_power 5"), b"Power set to 5\r\n")
        self.leave()

    def test_reception(self):
        self.start()
        reports = [{"crc_pass": 7, "crc_fail": 7, "rssi": 1},  # counts from before the start: skipped
                   {"crc_pass": 90, "crc_fail": 10, "rssi": 40},
                   {"crc_pass": 0, "crc_fail": 0, "rssi": 41},  # nothing received: adds 0 to both
                   {"crc_pass": 95, "crc_fail": 5, "rssi": 42}]
        self.s.control({"op": "fault", "kind": "stats_reports", "reports": reports, "period_ms": 500})
        self.assertEqual(self.sub("set_channel 6"), b"Channel set: 2437 MHz\r\n")
        self.assertEqual(self.sub("rx 3"), b"Receive Statistics...\r\n" + NOTE)
        report = "WIFI STATS Recieved packet# %d\r\nRx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: -%d"
        expected = (notification(P, report % (1, 10, 90, 40)) + notification(P, report % (2, 0, 0, 41)) +
                    notification(P, report % (3, 5, 95, 42) +
                                 "\r\nCRC Average pass%% = %.6f,         CRC Average fail%% = %.6f\r\n"
                                 % ((90 + 95) / 3, (10 + 5) / 3) +
                                 "Total : total_crc_pass 185, total_crc_fail 15") +
                    notification(P, "Stop Statistics Report"))
        self.assertEqual(self.s.wait_for(notification(P, "Stop Statistics Report")), expected)
        start = self.s.calls(self.since, "sl_wifi_start_statistic_report")
        self.assertEqual(start[-1]["args"], "interface=1 channel=6 band=0 bandwidth=0")
        self.assertEqual(start[-1]["status"], 5)
        self.assertEqual(len(self.s.calls(self.since, "sl_wifi_stop_statistic_report")), 1)
        self.assertFalse(self.s.radio()["statistics"])
        self.assertEqual(self.sub("set_power 5"), b"Power set to 5\r\n")
        # Counts the 8-bit report counter cannot reach are refused; a report the radio does not start
        # says so and leaves the tool in Idle.
        for line in ("rx 0", "rx 255", "rx 3x"):
            with self.subTest(line=line):
                self.assertEqual(self.sub(line), red("invalid argument") + NOTE)
                self.assertEqual(self.sub("tx_start"), b"Transmit test start Success\r\n")
                self.assertEqual(self.sub("tx_stop"), b"Transmit test stop Success\r\n")
        self.s.fail("sl_wifi_start_statistic_report", 0x21)
        self.assertEqual(self.sub("rx"), red("Receive statistics start failed 0x21") + NOTE)
        self.assertEqual(self.sub("set_power 6"), b"Power set to 6\r\n")
        # A reception cut short by tx_start ends its report and its thread; the next counts afresh.
        self.s.control({"op": "fault", "kind": "stats_reports", "reports": reports, "period_ms": 500})
        self.assertEqual(self.sub("rx 1"), b"Receive Statistics...\r\n" + NOTE)
        self.assertEqual(self.sub("tx_start"), b"Transmit test start Success\r\n")
        self.assertFalse(self.s.radio()["statistics"])
        self.assertEqual(self.sub("rx 1"), b"Transmit test stop Success\r\nReceive Statistics...\r\n" + NOTE)
        self.s.wait_for(notification(P, report % (1, 10, 90, 40) +
                                     "\r\nCRC Average pass%% = %.6f,         CRC Average fail%% = %.6f\r\n"
                                     % (90.0, 10.0) + "Total : total_crc_pass 90, total_crc_fail 10"))
        self.s.wait_for(notification(P, "Stop Statistics Report"))
        # Leaving during a reception stops the report and the status thread.
        self.assertEqual(self.sub("rx 100"), b"Receive Statistics...\r\n" + NOTE)
        at = self.s.next_call()
        self.leave()
        names = [c["call"] for c in self.s.calls(at)]
        self.assertLess(names.index("sl_wifi_stop_statistic_report"), names.index("sl_net_deinit"))
        self.assertFalse(self.s.radio()["statistics"])

    def test_start_failures(self):
        rows = [("sl_net_init", "\x1b[31mFailed to start Wi-Fi client interface: 0x21\x1b[0m"),
                ("sl_wifi_set_callback", "\x1b[31mFailed to set stats callback: 0x21\x1b[0m"),
                ("sl_wifi_set_antenna", "\x1b[31mFailed to start set Antenna: 0x21\x1b[0m")]
        for call, text in rows:
            with self.subTest(call=call):
                self.s.fail(call, 0x21)
                at = self.s.next_call()
                self.s.peer.type(P.encode() + b"\r")
                out = self.s.wait_for(notification(P, text))
                self.assertNotIn(b"start_app: 1", out)
                self.assertEqual(self.sub("set_power 5"),
                                 b"\x1b[31mcould not find command `set_power`, try `help`\x1b[0m")
                self.assertEqual(self.s.line("exit"), b"")
                # Stopped at once, and again on leaving.
                self.assertEqual(len(self.s.calls(at, "sl_net_deinit")), 2)
