"""The shell's `ble_per_test` over the link: its banner and start, the PER records reaching the simulated
controller byte for byte, the status thread's statistics as notifications checked against what the
controller counted (a test transmitter's good and corrupted packets, a burst's packets in simulated time),
the setters as a table, the controller's refusals by name, the start's seven failures, and stop and exit
that never hang and leave the radio de-initialised."""

import re
import unittest

from tests.blackbox.support.ble_tool_support import ToolChecks, notification
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_shell import PROMPT
from tests.blackbox.support.prerequisites import image_missing, requires

P = "ble_per"
SUB = b"\r\nble_per>: "
BANNER = (b"\r\n+---------------------------+\r\n| Welcome to BLE PER shell! |\r\n"
          b"+---------------------------+\r\n\r\nTests the BLE PER peripheral role.\r\n")
NUMERIC = b"\x1b[31mexpected numeric argument\r\n\x1b[0m"
POWER_USAGE = (b"Usage: tx_power <1..10 | 127>\r\n  Transmit power\r\n  1..10: 1dBm..10dBm, 127: Max Power Supported "
               b"by Country region\r\n")
LENGTH_USAGE = b"Usage: payload_len <1..255>\r\n  Payload length\r\n"
MODE_USAGE = b"Usage: mode <0..2>\r\n  Transmit mode\r\n  0: Burst, 1: Continuous, 2: CW\r\n"
CHANNEL_USAGE = b"Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing\r\n"
HOPPING_USAGE = (b"Usage: hopping <0..2>\r\n  Frequency hopping\r\n  0: No hopping, 1: Fixed Hopping, 2: Random "
                 b"Hopping\r\n")
INVALID = b"\x1b[31mInvalid state\r\n\x1b[0m"

TX_LABELS = ["cmd id", "enable", "access_addr", "pkt_len", "phy_rate", "rx_chnl_num", "tx_chnl_num",
             "scrambler_seed", "payload_type", "le_chnl_type", "tx_power", "transmit_mode", "freq_hop_en",
             "ant_sel", "inter_pkt_gap", "pll_mode", "rf_type", "rf_chain"]
TX_DEFAULTS = ["0x13", 1, "0x71764129", 32, 2, 10, 10, 0, 0, 1, 127, 0, 0, 2, 0, 0, 1, 2]
RX_LABELS = ["cmd id", "enable", "access_addr", "ext_data_len_indication", "phy_rate", "rx_chnl_num",
             "tx_chnl_num", "scrambler_seed", "le_chnl_type", "loop_back_mode", "freq_hop_en", "ant_sel",
             "duty_cycling_en", "pll_mode", "rf_type", "rf_chain"]
RX_DEFAULTS = ["0x14", 1, "0x71764129", 1, 2, 10, 10, 0, 1, 0, 0, 2, 0, 0, 1, 2]
# The records as the controller got them: the access address and the lengths low byte first.
TX_RECORD = "13" "01" "29417671" "02" "0a" "0a" "00" "01" "00" "02" "00" "01" "02" "2000" "00" "7f" "00" "00" "00000000"
RX_RECORD = "14" "01" "29417671" "01" "02" "0a" "0a" "00" "01" "00" "00" "02" "00" "00" "01" "02"


def n(text):
    return notification(P, text)


def bounds(low, high):
    return b"\x1b[31margument out of bounds; expected >= %d, <= %d\r\n\x1b[0m" % (low, high)


def started(kind, labels, values):
    text = "BLE PER test %s started\r\n" % kind + "".join("%s: %s\r\n" % lv for lv in zip(labels, values))
    return text.encode()


def record(base, **bytes_at):
    """base with some bytes replaced ({offset: hex})."""
    data = bytearray.fromhex(base)
    for offset, value in bytes_at.items():
        new = bytes.fromhex(value)
        at = int(offset[1:])
        data[at:at + len(new)] = new
    return data.hex()


@requires(image_missing(PRODUCT_IMAGE))
class BlePerTestToolTest(ToolChecks, unittest.TestCase):

    TOOL = "ble_per_test"

    def start(self):
        self.d.type("ble_per_test")
        out = self.d.wait_for(n("start_app: 1"))
        self.assertTrue(out.startswith(b"ble_per_test\r\n" + BANNER), out)
        return out

    def sub(self, text):
        """A sub-command while nothing notifies: its output."""
        return self.d.line(text, prompt=SUB)

    def run_while_notifying(self, text, expected):
        """Types a sub-command while the status thread notifies (its echo may be split by a
        notification); waits for its output and the prompt after it."""
        self.d.type(text)
        self.d.wait_for(expected + SUB)

    def stats(self, since):
        return [c for c in self.d.calls("rsi_bt_per_stats", since) if c["status"] is not None]

    def leave(self, since, radio_up=True):
        self.d.type("exit")
        self.d.wait_for(PROMPT)
        deinit = self.tool_call("sl_wifi_deinit", since)
        if radio_up:
            self.assertEqual(deinit["status"], 0)
        self.assertTrue(self.d.sim.read_until(b"Wi-Fi deinit status: 0x%08X" % deinit["status"], 10))
        self.assertFalse(self.phone.test_state().get("running", False))

    def test_receiver_statistics(self):
        since = self.d.next_call()
        out = self.start()
        steps = [n("Wireless Initialization Success"), n("Set Region Success"), n("Disable WLAN radio success"),
                 b"Firmware version is: ", b"Local device address : ", n("Local name set to: BLE_PERIPHERAL"),
                 n("start_app: 1")]
        at = 0
        for step in steps:
            at = out.index(step, at) + len(step)
        self.assertEqual(self.d.calls("sl_si91x_set_device_region", since)[-1]["args"], "mode=0 band=1 region=1")
        self.assertEqual(self.d.calls("rsi_bt_set_local_name", since)[-1]["args"], "name=BLE_PERIPHERAL")

        self.assertEqual(self.sub("rx"), started("Rx", RX_LABELS, RX_DEFAULTS))
        state = self.phone.test_state()
        self.assertEqual((state["kind"], state["record"]), ("per_rx", RX_RECORD))
        self.assertTrue(self.phone.peer_tx(10, "2M", packets=900, crc_errors=100, rssi=-60))
        self.d.wait_for(n("Rx Stats\r\ncrc_fail_cnt: 100\r\ncrc_pass_cnt: 900\r\nrssi: -60"))
        self.assertTrue(self.phone.peer_tx(10, "2M", packets=1, crc_errors=2, rssi=-71))
        self.d.wait_for(n("Rx Stats\r\ncrc_fail_cnt: 102\r\ncrc_pass_cnt: 901\r\nrssi: -71"))
        # Another channel or PHY is not heard.
        self.assertFalse(self.phone.peer_tx(11, "2M", packets=5))
        self.assertFalse(self.phone.peer_tx(10, "1M", packets=5))
        # Every 500 ms of simulated time after the previous notification, which waits for the shell at most
        # its 1 s time-out.
        times = [c["time_ms"] for c in self.stats(since)]
        self.assertGreaterEqual(len(times), 2)
        for a, b in zip(times, times[1:]):
            self.assertTrue(500 <= b - a <= 1600, times)

        self.run_while_notifying("stop", b"BLE PER test Rx stopped\r\n")
        stop = self.d.calls("rsi_ble_per_receive", since)[-1]
        self.assertEqual((stop["args"], stop["status"]), ("enable=0 channel=10 phy_rate=2 hopping=0", 0))
        state = self.phone.test_state()
        self.assertEqual((state["running"], state["crc_pass"], state["crc_fail"], state["rssi"]),
                         (False, 901, 102, -71))
        # The status thread has ended with the stop.
        self.assertEqual(self.sub("stop"), b"Invalid state\r\n")
        self.assertEqual([c for c in self.stats(stop["seq"])], [])
        self.leave(since)

    def test_burst_and_continuous_transmitters(self):
        since = self.d.next_call()
        self.start()
        self.assertEqual(self.sub("payload_len 255"), b"Payload length set to 255")
        values = list(TX_DEFAULTS)
        values[TX_LABELS.index("pkt_len")] = 255
        self.assertEqual(self.sub("tx"), started("Tx", TX_LABELS, values))
        state = self.phone.test_state()
        self.assertEqual((state["kind"], state["record"]), ("per_tx", record(TX_RECORD, b16="ff00")))
        seen = []
        for _ in range(2):
            out = self.d.wait_for(b"\x1b[96m[ble_per]\x1b[0m tx_dones: ")
            out += self.d.wait_for(b"\x1b[0m")
            seen.append(int(re.search(rb"tx_dones: (\d+)", out).group(1)))
        self.assertLess(seen[0], seen[1])
        self.run_while_notifying("tx", INVALID)
        self.run_while_notifying("stop", b"BLE PER test Tx stopped\r\n")
        state = self.phone.test_state()
        # 255 bytes at 2 Mb/s are 1064 us on the air: one packet each 1875 us.
        self.assertEqual(state["interval_us"], 1875)
        self.assertFalse(state["running"])
        self.assertEqual(state["sent"], (state["end_tick"] - state["start_tick"]) * 1000 // 1875)
        self.assertLessEqual(seen[1], state["sent"])
        self.assertEqual(self.d.calls("rsi_ble_per_transmit", since)[-1]["args"].split()[0], "enable=0")

        # Continuous and CW transmissions send no packets and run no status thread.
        for mode in (1, 2):
            with self.subTest(mode=mode):
                self.assertEqual(self.sub("mode %d" % mode), b"Transmit mode set to %d" % mode)
                values[TX_LABELS.index("transmit_mode")] = mode
                mark = self.d.next_call()
                self.assertEqual(self.sub("tx"), started("Tx", TX_LABELS, values))
                self.assertEqual(self.sub("stop"), b"BLE PER test Tx stopped\r\n")
                self.assertEqual(self.stats(mark), [])
                state = self.phone.test_state()
                self.assertEqual((state["mode"], state["sent"]), (mode, 0))
        self.leave(since)

    def test_setters(self):
        since = self.d.next_call()
        self.start()
        # (line, what it prints)
        cases = [
            ("tx_power 10", b"Tx power set to 10"),
            ("tx_power 127", b"Tx power set to 127"),
            ("tx_power 11", POWER_USAGE),
            ("tx_power 126", POWER_USAGE),
            ("tx_power 0", bounds(1, 127) + POWER_USAGE),
            ("tx_power 128", bounds(1, 127) + POWER_USAGE),
            ("tx_power", NUMERIC + POWER_USAGE),
            ("tx_power 1", b"Tx power set to 1"),
            ("payload_len 256", bounds(1, 255) + LENGTH_USAGE),
            ("payload_len 0", bounds(1, 255) + LENGTH_USAGE),
            ("payload_len 200", b"Payload length set to 200"),
            ("mode 3", bounds(0, 2) + MODE_USAGE),
            ("mode 2", b"Transmit mode set to 2"),
            ("channel 40", bounds(0, 39) + CHANNEL_USAGE),
            ("channel 39", b"BLE channel set to 39"),
            ("phy_rate 4", bounds(0, 3) + b"Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, "
                                          b"3: 500Kbps\r\n"),
            ("phy_rate 2", b"PHY rate set to 2"),
            ("payload_type 8", bounds(0, 7) + b"Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: "
                                              b"11110000, 2: 10101010, 3: PRBS15, 4: 11111111, 5: 00000000, 6: "
                                              b"00001111, 7: 01010101\r\n"),
            ("payload_type 5", b"Payload type set to 5"),
            ("hopping 3", bounds(0, 2) + HOPPING_USAGE),
            ("hopping 2", b"Hopping set to 2\r\n"),
            ("stop", b"Invalid state\r\n"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.sub(line), expected)
        # Both records carry the channel, the PHY's value (4 for the coded 125 kb/s) and the hopping.
        self.sub("tx")
        self.assertEqual(self.phone.test_state()["record"],
                         record(TX_RECORD, b6="042727", b11="02", b16="c800", b18="05", b19="01", b20="02"))
        state = "\x1b[31minvalid state 1; expected to be in state 0\r\n\x1b[0m".encode()
        self.assertEqual(self.sub("channel 3"), state + CHANNEL_USAGE)
        self.assertEqual(self.sub("tx"), INVALID)
        self.assertEqual(self.sub("rx"), INVALID)
        self.assertEqual(self.sub("stop"), b"BLE PER test Tx stopped\r\n")
        self.run_while_notifying("rx", b"rf_chain: 2\r\n")
        self.assertEqual(self.phone.test_state()["record"], record(RX_RECORD, b7="042727", b13="02"))
        self.run_while_notifying("stop", b"BLE PER test Rx stopped\r\n")
        self.leave(since)

    def test_controller_refusals(self):
        since = self.d.next_call()
        self.start()
        # A refused start keeps the tool idle.
        self.d.fail("rsi_ble_per_transmit", 0x4E0C)
        self.assertEqual(self.sub("tx"), b"\x1b[31mFailed to start BLE PER TX test, error code: 0x00004E0C\x1b[0m")
        self.d.fail("rsi_ble_per_receive", 0x4E0C)
        self.assertEqual(self.sub("rx"),
                         b"\x1b[31mFailed to start BLE PER RX test, error code: 0x00004E0C\r\n\x1b[0m")
        self.assertEqual(self.sub("channel 3"), b"BLE channel set to 3")
        self.assertEqual(self.stats(since), [])
        # A refused stop keeps the test and its statistics; another stop ends it.
        for command, call, kind in (("rx", "rsi_ble_per_receive", b"RX"), ("tx", "rsi_ble_per_transmit", b"TX")):
            with self.subTest(command=command):
                self.run_while_notifying(command, b"rf_chain: 2\r\n")
                self.d.fail(call, 0x4E55)
                self.run_while_notifying(
                    "stop", b"\x1b[31mFailed to stop BLE PER %s test, error code: 0x00004E55\r\n\x1b[0m" % kind)
                self.assertTrue(self.phone.test_state()["running"])
                # The statistics go on.
                refused = self.d.calls(call, since)[-1]
                self.assertEqual(refused["status"], 0x4E55)
                self.d.wait_call("rsi_bt_per_stats", refused["seq"])
                self.d.wait_for(b"\x1b[96m[ble_per]\x1b[0m %s Stats" % kind.capitalize())
                self.run_while_notifying("channel 4", b"invalid state %d; expected to be in state 0\r\n\x1b[0m"
                                         % (2 if command == "rx" else 1) + CHANNEL_USAGE)
                self.run_while_notifying("stop", b"BLE PER test %s stopped\r\n" % kind.capitalize())
                self.assertFalse(self.phone.test_state()["running"])
        self.leave(since)

    def test_start_failures(self):
        cases = [
            ("sl_wifi_init", "Wireless initialization failed, error code: 0x00004E55"),
            ("sl_si91x_set_device_region", "Failed to set region, error code: 0x00004E55"),
            ("sl_si91x_disable_radio", "Failed to disable WLAN radio, error code: 0x00004E55"),
            ("sl_wifi_get_firmware_version", "Failed to fetch firmware version, error code: 0x00004E55"),
            ("rsi_bt_get_local_device_address", "Failed to get local device address, error code: 0x00004E55"),
            ("rsi_bt_set_local_name", "Failed to set local name, error code: 0x00004E55"),
            ("rsi_bt_get_local_name", "Failed to get local name, error code: 0x00004E55"),
        ]
        for call, text in cases:
            with self.subTest(call=call):
                since = self.d.next_call()
                self.d.fail(call, 0x4E55)
                self.d.type("ble_per_test")
                self.d.wait_for(n(text) + n("Failed to start BLE PER test"))
                self.assertEqual(self.sub("tx"), b"\x1b[31mcould not find command `tx`, try `help`\x1b[0m")
                # After a failed start the radio is de-initialised twice, the second time with nothing to end.
                self.leave(since, radio_up=False)

    def test_exit_while_a_test_runs(self):
        for command, kind in (("rx", "per_rx"), ("tx", "per_tx")):
            with self.subTest(command=command):
                since = self.d.next_call()
                self.start()
                self.run_while_notifying(command, b"rf_chain: 2\r\n")
                self.d.wait_for(b"Stats")
                self.assertEqual(self.phone.test_state()["kind"], kind)
                # The status thread ends, the radio is de-initialised and the test with it.
                self.leave(since)
                self.assertEqual(self.d.line("echo hi"), b"hi\r\n")
                self.check_given_back(since)


if __name__ == "__main__":
    unittest.main()
