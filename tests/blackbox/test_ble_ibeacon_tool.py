"""The shell's `ble_ibeacon` over the link: its banner and start as notifications, the advertising and
scan-response bytes a phone sees, connections reported with their RSSI, the start's and the loop's
failures, and the radio taken down at `exit`."""

import unittest

from tests.blackbox.support.ble_phone import PhoneError
from tests.blackbox.support.ble_tool_support import ToolDevice, notification
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_shell import PROMPT
from tests.blackbox.support.prerequisites import image_missing, requires

P = "ibeacon"
SUB = b"\r\nibeacon>: "
BANNER = (b"\r\n+-------------------------------+\r\n| Welcome to BLE iBeacon shell! |\r\n"
          b"+-------------------------------+\r\n\r\nThis application emulates an iBeacon beacon named "
          b"\"iBeaconHLX\" with the ability to connect to it\r\n")
ADV = bytes.fromhex("020102" "1aff4c000215" "fb0b57a2822844cd913a94a122ba1206" "1122" "3344" "33")
SCAN_RESPONSE = bytes.fromhex("020106" "0b09") + b"iBeaconHLX" + bytes(16)
ADVERTISING = "Start advertising ..."


def n(text):
    return notification(P, text)


@requires(image_missing(PRODUCT_IMAGE))
class BleIbeaconToolTest(unittest.TestCase):

    def setUp(self):
        self.d = ToolDevice()
        self.addCleanup(self.d.close)

    def start(self):
        """Types the command; the output up to the second "Start advertising ...", the worker's loop."""
        self.d.type("ble_ibeacon")
        out = self.d.wait_for(n(ADVERTISING))
        out += self.d.wait_for(n(ADVERTISING))
        self.assertTrue(out.startswith(b"ble_ibeacon\r\n" + BANNER + SUB), out)
        return out

    def leave(self):
        self.assertEqual(self.d.line("exit", timeout=30), b"")

    def test_start_advertises_the_beacon_and_exit_takes_the_radio_down(self):
        since = self.d.next_call()
        out = self.start()
        steps = [n("Wi-Fi coex mode initialization is successful"), n("Local name set to: iBeaconHLX"),
                 n(ADVERTISING), n("Set Advertise Data Success"), n("Set Scan Response Data Success"),
                 n(ADVERTISING)]
        at = 0
        for step in steps:
            at = out.index(step, at) + len(step)
        self.assertIn(b"Firmware version is: ", out)
        self.assertIn(b"Local device address ", out)
        phone = self.d.phone()
        seen = phone.wait_advertising()
        self.assertEqual(seen["data"], ADV)
        self.assertEqual(bytes.fromhex(seen["scan_response"]), SCAN_RESPONSE)
        self.assertTrue(seen["connectable"])
        self.assertEqual(self.d.calls("sl_wifi_init", since)[-1]["status"], 0)
        self.assertEqual(self.d.calls("rsi_bt_set_local_name", since)[-1]["args"], "name=iBeaconHLX")
        self.assertEqual(self.d.calls("rsi_ble_set_advertise_data", since)[-1]["args"], "length=30")
        self.assertEqual(self.d.calls("rsi_ble_set_scan_response_data", since)[-1]["args"], "length=31")
        self.assertEqual(self.d.calls("sl_wifi_deinit", since), [])
        self.leave()
        self.assertEqual(self.d.wait_call("sl_wifi_deinit", since)["status"], 0)
        self.assertTrue(self.d.sim.read_until(b"Worker Stop", 10))
        self.assertIn(b"Stopping", self.d.sim.log)
        # The main shell answers again.
        self.assertEqual(self.d.line("echo hi"), b"hi\r\n")

    def test_connections_are_reported_and_advertising_restarts(self):
        self.start()
        phone = self.d.phone()
        # (rssi the phone is measured at, its address); twice, so the restart is seen to work.
        for rssi, address in ((-55, "C0:11:22:33:44:55"), (-70, "C0:AA:BB:CC:DD:EE")):
            phone.wait_advertising()
            phone.request("connect", address=address, address_type="public", rssi=rssi)
            self.d.wait_for(n("Connected to address : %s RSSI : %d" % (address, rssi)))
            self.assertFalse(phone.scan()["advertising"])
            phone.disconnect()
            self.d.wait_for(n("Disconnected") + n(ADVERTISING))
            self.assertTrue(phone.wait_advertising()["advertising"])
        self.leave()

    def test_exit_while_connected(self):
        since = self.d.next_call()
        self.start()
        phone = self.d.phone()
        phone.connect()
        self.d.wait_for(n("Connected to address : %s RSSI : -55" % phone.identity))
        self.leave()
        self.assertEqual(self.d.wait_call("sl_wifi_deinit", since)["status"], 0)
        phone.wait_event("disconnected")

    def test_failures_end_the_worker_and_exit_still_returns(self):
        # (failed call, the text, whether the radio had come up and is taken down)
        cases = [
            ("sl_wifi_init", "Wi-Fi Initialization Failed, Error Code : 0x%X", False),
            ("rsi_bt_get_local_device_address", "Get local device address failed = %x", True),
            ("rsi_bt_set_local_name", "Failed to set local name, error code : %x", True),
            ("rsi_bt_get_local_name", "Failed to get local name, error code : %x", True),
            ("rsi_ble_set_scan_response_data", "Set Scan Response Data Failed, error code : %x", True),
        ]
        for call, text, deinit in cases:
            with self.subTest(call=call):
                since = self.d.next_call()
                self.d.fail(call, 0x4E55)
                self.d.type("ble_ibeacon")
                self.d.wait_for(n(text % 0x4E55))
                self.leave()
                self.assertTrue(self.d.sim.read_until(b"BLEiBeaconApp", 5))
                self.assertEqual(bool(self.d.calls("sl_wifi_deinit", since)), deinit)

    def test_the_last_advertising_start_failing_ends_the_worker(self):
        since = self.d.next_call()
        self.d.fail("rsi_ble_start_advertising", 0x4E0D)
        self.d.type("ble_ibeacon")
        self.d.wait_for(n("Failed to start advertising, error code : 4e0d"))
        self.assertEqual(self.d.wait_call("sl_wifi_deinit", since)["status"], 0)
        self.leave()

    def test_not_fatal_failures(self):
        self.d.fail("sl_wifi_get_firmware_version", 0x21)
        self.d.fail("rsi_ble_set_advertise_data", 0x4E55)
        out = self.start()
        self.assertIn(n("Firmware version Failed, Error Code : 0x21"), out)
        self.assertIn(n("Set Advertise Data Success"), out)
        self.leave()

    def test_rssi_and_device_state_failures_end_the_worker(self):
        for call, text, before in (("rsi_bt_get_rssi", "Get RSSI failed, error code : 4e55", False),
                                   ("rsi_ble_get_device_state", "Get device state failed, error code : 4e55",
                                    True)):
            with self.subTest(call=call):
                since = self.d.next_call()
                self.start()
                phone = self.d.phone()
                phone.wait_advertising()
                self.d.fail(call, 0x4E55)
                phone.connect()
                if before:
                    self.d.wait_for(n("Connected to address : %s RSSI : -55" % phone.identity))
                    phone.disconnect()
                self.d.wait_for(n(text))
                self.assertEqual(self.d.wait_call("sl_wifi_deinit", since)["status"], 0)
                self.leave()

    def test_advertising_restart_is_retried_a_bounded_number_of_times(self):
        since = self.d.next_call()
        self.start()
        phone = self.d.phone()
        phone.connect()
        self.d.wait_for(n("Connected to address : %s RSSI : -55" % phone.identity))
        self.d.fail("rsi_ble_start_advertising", 0x4E0D, count=2)
        phone.disconnect()
        self.d.wait_for(n("Disconnected") + n("Failed to start advertising, error code : 4e0d")
                        + n("Failed to start advertising, error code : 4e0d") + n(ADVERTISING))
        tries = self.d.calls("rsi_ble_start_advertising", since)[-3:]
        self.assertEqual([c["status"] for c in tries], [0x4E0D, 0x4E0D, 0])
        # Spaced, in simulated time.
        self.assertGreaterEqual(tries[2]["time_ms"] - tries[0]["time_ms"], 200)
        self.assertTrue(phone.wait_advertising()["advertising"])
        self.leave()
