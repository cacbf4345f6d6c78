"""The shell's `ble_test` over the link: its banner and start notifications, the direct test mode's
transmitter and receiver with the packet counts checked against what the simulated controller counted
(its packets sent in simulated time, a test transmitter's packets heard on the same channel and PHY), the
setters' refusals as a table, the controller's refusals by name, and the radio taken down at `exit`."""

import re
import unittest

from tests.blackbox.support.ble_tool_support import ToolChecks, notification
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import image_missing, requires

P = "ble_per"
SUB = b"\r\nble_per>: "
BANNER = (b"\r\n+----------------------------+\r\n| Welcome to BLE Test shell! |\r\n"
          b"+----------------------------+\r\n\r\nTests the BLE GAP peripheral role.\r\n")
NOTIFIED = b"\x1b[1Gble_per>: \x1b[0K\x1b[11G"  # a notification's end, on an empty line
RED = b"\x1b[31m%s\x1b[0m"
CHANNEL_USAGE = b"Usage: channel <0..39>\r\n  BLE channels 2402MHz to 2480MHz with 2MHz spacing\r\n"
PHY_USAGE = b"Usage: phy_rate <0..3>\r\n  PHY 0: 1Mbps, 1: 2Mbps, 2: 125Kbps, 3: 500Kbps\r\n"
LENGTH_USAGE = b"Usage: payload_len <1..251>\r\n  Payload length\r\n"
TYPE_USAGE = (b"Usage: payload_type <0..7>\r\n  Payload type\r\n  0: PRBS9, 1: 11110000, 2: 10101010, 3: PRBS15, "
              b"4: 11111111, 5: 00000000, 6: 00001111, 7: 01010101\r\n")
NUMERIC = b"\x1b[31mexpected numeric argument\r\n\x1b[0m"
INVALID = RED % b"Invalid state"


def n(text):
    return notification(P, text)


def bounds(low, high):
    return b"\x1b[31margument out of bounds; expected >= %d, <= %d\r\n\x1b[0m" % (low, high)


def tx_started(mhz, phy, length, payload):
    return b"Tx test mode started. Channel:%dMhz, Phy:%s, Payload_len:%d, Payload_type:%s" % (
        mhz, phy.encode(), length, payload.encode())


@requires(image_missing(PRODUCT_IMAGE))
class BleTestToolTest(ToolChecks, unittest.TestCase):

    TOOL = "ble_test"

    def start(self):
        """Types the command; the output up to the end of its last start notification."""
        self.d.type("ble_test")
        out = self.d.wait_for(b"Local device address ")
        out += self.d.wait_for(NOTIFIED)
        self.assertTrue(out.startswith(b"ble_test\r\n" + BANNER + SUB), out)
        return out

    def sub(self, text):
        return self.d.line(text, prompt=SUB)

    def leave(self, since, radio_up=True):
        """exit: the radio is de-initialised (also after a start that failed to bring it up)."""
        self.assertEqual(self.d.line("exit"), b"")
        deinit = self.tool_call("sl_wifi_deinit", since)
        if radio_up:
            self.assertEqual(deinit["status"], 0)

    def check_sent(self, state):
        """A transmitter's count is one packet each interval of the simulated time it ran."""
        self.assertFalse(state["running"])
        elapsed_us = (state["end_tick"] - state["start_tick"]) * 1000
        self.assertGreater(elapsed_us, 0)
        self.assertEqual(state["sent"], elapsed_us // state["interval_us"])

    def test_transmitter_and_receiver_with_their_counts(self):
        since = self.d.next_call()
        out = self.start()
        steps = [n("Wi-Fi initialization is successful"), b"Firmware version is: ", b"Local device address "]
        at = 0
        for step in steps:
            at = out.index(step, at) + len(step)
        address = re.search(rb"Local device address ([0-9A-F]{2}(:[0-9A-F]{2}){5})\x1b", out)
        self.assertIsNotNone(address, out)
        init = self.d.calls("sl_wifi_init", since)[-1]
        self.assertEqual(init["status"], 0)

        # The defaults; a second start is refused while the first runs.
        self.assertEqual(self.sub("tx"), tx_started(2434, "1Mbps", 32, "PRBS9"))
        self.assertEqual(self.d.calls("rsi_ble_tx_test_mode", since)[-1]["args"],
                         "channel=16 phy=1 length=32 payload=0")
        self.assertEqual(self.sub("tx"), INVALID)
        self.assertEqual(self.sub("rx"), INVALID)
        self.assertTrue(self.phone.test_state()["running"])
        self.assertEqual(self.sub("stop"), b"Tx mode stopped")
        state = self.phone.test_state()
        self.assertEqual((state["kind"], state["channel"], state["phy"], state["length"]), ("dtm_tx", 16, "1M", 32))
        # 32 bytes at 1 Mb/s are 336 us on the air: one packet each 625 us.
        self.assertEqual(state["interval_us"], 625)
        self.check_sent(state)

        # A receiver counts what a test transmitter sends on its channel and PHY with a good CRC.
        self.assertEqual(self.sub("phy_rate 3"), b"")
        self.assertEqual(self.sub("channel 39"), b"")
        self.assertEqual(self.sub("rx"), b"Rx test mode started. Channel:2480Mhz, Phy:500Kbps")
        self.assertEqual(self.d.calls("rsi_ble_rx_test_mode", since)[-1]["args"], "channel=39 phy=4 modulation=0")
        self.assertTrue(self.phone.peer_tx(39, "500K", packets=1200, crc_errors=9))
        self.assertTrue(self.phone.peer_tx(39, "500K", packets=34))
        # Another channel, PHY or access address is not heard.
        self.assertFalse(self.phone.peer_tx(38, "500K", packets=50))
        self.assertFalse(self.phone.peer_tx(39, "1M", packets=50))
        self.assertFalse(self.phone.peer_tx(39, "500K", packets=50, access_address=0x12345678))
        self.assertEqual(self.sub("stop"), b"Rx mode stopped, number of packets: 1234")
        state = self.phone.test_state()
        self.assertEqual((state["kind"], state["crc_pass"], state["crc_fail"]), ("dtm_rx", 1234, 9))
        self.assertEqual(self.sub("stop"), INVALID)

        # Other PHYs and lengths: the interval the controller timed the packets by.
        for phy, index, length, interval in ((b"2Mbps", 1, 251, 1875), (b"125Kbps", 2, 1, 1250),
                                             (b"1Mbps", 0, 251, 2500)):
            with self.subTest(phy=phy, length=length):
                self.assertEqual(self.sub("phy_rate %d" % index), b"")
                self.assertEqual(self.sub("payload_len %d" % length), b"")
                self.assertEqual(self.sub("payload_type 7"), b"")
                self.assertEqual(self.sub("tx"), tx_started(2480, phy.decode(), length, "Alt Zero Alt One"))
                self.assertEqual(self.sub("stop"), b"Tx mode stopped")
                state = self.phone.test_state()
                self.assertEqual((state["payload"], state["interval_us"]), (7, interval))
                self.check_sent(state)

        self.leave(since)
        self.assertTrue(self.d.sim.read_until(b"Stopping", 10))
        self.assertEqual(self.d.line("echo hi"), b"hi\r\n")
        self.check_given_back(since)

    def test_keys_typed_ahead_wait_for_the_start_step(self):
        # The tool's shell takes its first key only once the start step has added the sub-commands.
        since = self.d.next_call()
        self.d.peer.type(b"ble_test\rchannel 10\rtx\r")
        out = self.d.wait_for(tx_started(2422, "1Mbps", 32, "PRBS9") + SUB)
        self.assertNotIn(b"could not find", out)
        self.assertLess(out.index(b"Local device address "), out.index(b"channel 10\r\n"))
        self.assertEqual(self.sub("stop"), b"Tx mode stopped")
        self.leave(since)

    def test_setter_refusals(self):
        since = self.d.next_call()
        self.start()
        # (line, what it prints); a refusal is the guard's text, then the command's usage.
        cases = [
            ("channel 40", bounds(0, 39) + CHANNEL_USAGE),
            ("channel", NUMERIC + CHANNEL_USAGE),
            ("channel x", NUMERIC + CHANNEL_USAGE),
            ("channel -1", bounds(0, 39) + CHANNEL_USAGE),
            ("channel  5", NUMERIC + CHANNEL_USAGE),
            ("channel 99999999999", NUMERIC + CHANNEL_USAGE),
            ("channel 12abc", NUMERIC + CHANNEL_USAGE),
            ("phy_rate 4", bounds(0, 3) + PHY_USAGE),
            ("payload_len 0", bounds(1, 251) + LENGTH_USAGE),
            ("payload_len 252", bounds(1, 251) + LENGTH_USAGE),
            ("payload_type 8", bounds(0, 7) + TYPE_USAGE),
            ("payload_type", NUMERIC + TYPE_USAGE),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.sub(line), expected)
        # Nothing refused changed a setting.
        self.assertEqual(self.sub("tx"), tx_started(2434, "1Mbps", 32, "PRBS9"))
        state = "\x1b[31minvalid state 1; expected to be in state 0\r\n\x1b[0m".encode()
        for line, usage in (("channel 3", CHANNEL_USAGE), ("phy_rate 1", PHY_USAGE),
                            ("payload_len 10", LENGTH_USAGE), ("payload_type 1", TYPE_USAGE)):
            with self.subTest(line=line):
                self.assertEqual(self.sub(line), state + usage)
        self.assertEqual(self.sub("stop"), b"Tx mode stopped")
        self.assertEqual(self.sub("payload_len 251"), b"")
        self.assertEqual(self.sub("phy_rate 1"), b"")
        self.assertEqual(self.sub("tx"), tx_started(2434, "2Mbps", 251, "PRBS9"))
        self.assertEqual(self.d.calls("rsi_ble_tx_test_mode", since)[-1]["args"],
                         "channel=16 phy=2 length=251 payload=0")
        self.leave(since)

    def test_controller_refusals(self):
        since = self.d.next_call()
        self.start()
        # A refused start leaves the tool idle: the setters work and there is nothing to stop.
        for command, call, text in (("tx", "rsi_ble_tx_test_mode", b"Failed to start Tx test mode"),
                                    ("rx", "rsi_ble_rx_test_mode", b"Failed to start Rx test mode")):
            with self.subTest(command=command):
                self.d.fail(call, 0x4E0C)
                self.assertEqual(self.sub(command), RED % text)
                self.assertEqual(self.sub("channel 5"), b"")
                self.assertEqual(self.sub("stop"), INVALID)
        self.assertEqual(self.d.calls("rsi_ble_end_test_mode", since), [])
        # A refused end keeps the test, which another stop ends.
        self.assertEqual(self.sub("rx"), b"Rx test mode started. Channel:2412Mhz, Phy:1Mbps")
        self.assertTrue(self.phone.peer_tx(5, "1M", packets=7))
        self.d.fail("rsi_ble_end_test_mode", 0x4E55)
        self.assertEqual(self.sub("stop"), RED % b"Failed to stop test mode")
        self.assertTrue(self.phone.test_state()["running"])
        self.assertTrue(self.sub("channel 6").startswith(b"\x1b[31minvalid state 2;"))
        self.assertEqual(self.sub("stop"), b"Rx mode stopped, number of packets: 7")
        self.leave(since)

    def test_start_failures_and_exit_during_a_test(self):
        # (failed call, its text, whether the start goes on)
        cases = [
            ("sl_wifi_init", "Wi-Fi Initialization Failed, Error Code : 0x4E55", False),
            ("rsi_bt_get_local_device_address", "Get local device address failed = 4e55", False),
            ("sl_wifi_get_firmware_version", "Firmware version Failed, Error Code : 0x4E55", True),
        ]
        for call, text, goes_on in cases:
            with self.subTest(call=call):
                since = self.d.next_call()
                self.d.fail(call, 0x4E55)
                self.d.type("ble_test")
                self.d.wait_for(n(text))
                if goes_on:
                    self.d.wait_for(b"Local device address ")
                    self.d.wait_for(NOTIFIED)
                    self.assertEqual(self.sub("tx"), tx_started(2434, "1Mbps", 32, "PRBS9"))
                else:
                    # Only the built-ins answer.
                    self.assertEqual(self.sub("tx"), b"\x1b[31mcould not find command `tx`, try `help`\x1b[0m")
                # After a failed start the radio is de-initialised twice, the second time with nothing to end.
                self.leave(since, radio_up=goes_on)
                # A test left running ends with the radio.
                self.assertFalse(self.phone.test_state().get("running", False))


if __name__ == "__main__":
    unittest.main()
