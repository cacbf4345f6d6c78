"""The shell's `ble_usart_echo` over the link: its banner and start, the GATT service a phone discovers,
the echo of written data as notifications over a range of lengths, the connection tuning by the phone's
feature bits, re-advertising after a disconnection, the failures, and the radio taken down at `exit`."""

import unittest

from tests.blackbox.support.ble_tool_support import ToolDevice, notification
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import image_missing, requires

P = "ble_usart"
SUB = b"\r\nble_usart>: "
BANNER = (b"\r\n+-----------------------------+\r\n| Welcome to BLE USART shell! |\r\n"
          b"+-----------------------------+\r\n\r\nThis application emulates an BLE USART named "
          b"\"HLX_Usart_Echo\" with the ability to connect to it.\r\n")
ADV = bytes.fromhex("020106" "0f09") + b"HLX_Usart_Echo"
SERVICE = "6e400001b5a3f393e0a9e50e24dcca9e"
RX = "6e400002b5a3f393e0a9e50e24dcca9e"
TX = "6e400003b5a3f393e0a9e50e24dcca9e"
ADVERTISING = "Start advertising ... Local Name : HLX_Usart_Echo"
RED = "\x1b[31m%s\x1b[0m"


def n(text):
    return notification(P, text)


@requires(image_missing(PRODUCT_IMAGE))
class BleUsartEchoToolTest(unittest.TestCase):

    def setUp(self):
        self.d = ToolDevice()
        self.addCleanup(self.d.close)

    def start(self):
        self.since = self.d.next_call()
        self.d.type("ble_usart_echo")
        out = self.d.wait_for(n(ADVERTISING))
        self.assertTrue(out.startswith(b"ble_usart_echo\r\n" + BANNER + SUB), out)
        self.assertTrue(self.d.sim.read_until(b"Worker Start", 10))
        return out

    def leave(self):
        self.assertEqual(self.d.line("exit", timeout=30), b"")

    def connect(self, phone, features=None):
        phone.wait_advertising()
        phone.connect()
        self.d.wait_for(n("Connected, str_remote_address : %s" % phone.identity))
        phone.wait_event("mtu")
        self.d.wait_for(n("MTU size received from remote device(%s) is 240" % phone.identity))

    def test_start_service_and_exit(self):
        out = self.start()
        self.assertIn(n("Wireless Initialization Success"), out)
        self.assertIn(b"Local device address ", out)
        phone = self.d.phone()
        self.assertEqual(phone.wait_advertising()["data"], ADV)
        phone.connect()
        attributes = phone.request("discover")["attributes"]
        s = [a for a in attributes if a.get("uuid") == SERVICE and a["type"] == "2800"][0]["handle"]
        mine = {a["handle"] - s: a for a in attributes if s <= a["handle"] <= s + 5}
        self.assertEqual(sorted(mine), list(range(6)))
        self.assertEqual((mine[1]["type"], mine[1]["properties"], mine[1]["value_handle"], mine[1]["uuid"]),
                         ("2803", 0x0A, s + 2, RX))
        self.assertEqual((mine[3]["type"], mine[3]["properties"], mine[3]["value_handle"], mine[3]["uuid"]),
                         ("2803", 0x12, s + 4, TX))
        self.assertEqual(mine[5]["type"], "2902")
        initial = b"hlx_ble_sampletest".ljust(240, b"\0")
        self.assertEqual(phone.read(s + 2), initial)
        self.assertEqual(phone.read(s + 4), initial)
        adds = self.d.calls("rsi_ble_add_attribute", self.since)
        self.assertEqual([a["args"].split(" bitmap=")[1] for a in adds], ["0x00", "0x01", "0x00", "0x00",
                                                                          "0x00"])
        self.leave()
        self.assertEqual(self.d.wait_call("sl_wifi_deinit", self.since)["status"], 0)
        self.assertTrue(self.d.sim.read_until(b"Worker Stop", 10))
        self.assertEqual(self.d.line("echo back"), b"back\r\n")

    def service(self, phone):
        services = phone.discover()
        chars = services[SERVICE]["chars"]
        return chars[RX]["handle"], chars[TX]["handle"], chars[TX]["cccd"]

    def test_echo_round_trip_over_lengths(self):
        self.start()
        phone = self.d.phone()
        self.connect(phone)
        rx, tx, cccd = self.service(phone)
        self.assertEqual((tx, cccd), (rx + 2, rx + 3))
        # Up to ATT_MTU - 3 = 237 bytes after the exchange to 240.
        for length in (1, 5, 20, 100, 237):
            with self.subTest(length=length):
                data = bytes((0x41 + i % 26) for i in range(length))
                self.assertEqual(phone.write(rx, data), 0)
                self.assertEqual(phone.wait_event("notification", handle=tx)["value"], data.hex())
                self.d.wait_for(n("Received packet type = 2") + n("Received data: %s" % data.decode()))
        # A write command is echoed too.
        phone.write(rx, b"cmd", response=False)
        self.assertEqual(phone.wait_event("notification", handle=tx)["value"], b"cmd".hex())
        self.leave()

    def test_written_control_bytes_are_shown_escaped(self):
        self.start()
        phone = self.d.phone()
        self.connect(phone)
        rx, tx, _ = self.service(phone)
        data = b"\x1b[2Jok\r\n\\"
        self.assertEqual(phone.write(rx, data), 0)
        self.assertEqual(phone.wait_event("notification", handle=tx)["value"], data.hex())
        self.d.wait_for(n("Received data: \\x1B[2Jok\\x0D\\x0A\\x5C"))
        self.leave()

    def test_writes_elsewhere_get_only_the_response(self):
        self.start()
        phone = self.d.phone()
        self.connect(phone)
        rx, tx, cccd = self.service(phone)
        for handle, value in ((cccd, b"\x01\x00"), (tx, b"xyz")):
            with self.subTest(handle=handle):
                self.assertEqual(phone.write(handle, value), 0)
                self.d.wait_for(n("Received packet type = 2"))
        self.assertFalse(phone.has_event("notification"))
        self.leave()

    def test_connection_tuning_by_feature_bits(self):
        # (data length extension, 2M PHY, the calls that follow the features)
        cases = [(True, True, ["rsi_ble_set_data_len", "rsi_ble_setphy"]),
                 (False, True, ["rsi_ble_setphy"]),
                 (False, False, [])]
        self.start()
        phone = self.d.phone()
        for dle, phy_2m, expected in cases:
            with self.subTest(dle=dle, phy_2m=phy_2m):
                self.connect(phone)
                params = self.d.wait_call("rsi_ble_conn_params_update", self.since)
                self.assertTrue(params["args"].endswith("min=8 max=8 latency=0 timeout=2000"), params)
                self.d.wait_for(n("Connection parameters update completed \r\n Connection interval = 8, "
                                  "Latency = 0, Supervision Timeout = 2000"))
                since = self.d.next_call()
                phone.features(dle=dle, phy_2m=phy_2m)
                self.d.wait_for(n("Feature received is 0x%x" % (0x20 if dle else 0)))
                if dle:
                    self.d.wait_for(n("Max_tx_octets: 251\r\nMax_tx_time: 17040\r\nMax_rx_octets: 251\r\n"
                                      "Max_rx_time: 17040"))
                if phy_2m:
                    self.d.wait_for(n("Tx Phy rate = 0x2  and Rx Phy rate = 0x2"))
                calls = [c for c in self.d.calls(since=since)
                         if c["call"] in ("rsi_ble_set_data_len", "rsi_ble_setphy")]
                self.assertEqual([c["call"] for c in calls], expected)
                if dle:
                    self.assertTrue(calls[0]["args"].endswith("octets=251 time=17040"))
                    # The PHY request waits 500 ms of simulated time after the data length change.
                    self.assertGreaterEqual(calls[1]["time_ms"] - calls[0]["time_ms"], 500)
                if phy_2m:
                    self.assertTrue(calls[-1]["args"].endswith("tx=2 rx=2 coded=0"))
                self.since = self.d.next_call()
                phone.disconnect()
                self.d.wait_for(n("Disconnected, str_remote_address : %s" % phone.identity) + n(ADVERTISING))
        self.leave()

    def test_refused_tuning_is_retried_a_bounded_number_of_times(self):
        self.start()
        phone = self.d.phone()
        self.connect(phone)
        self.d.fail("rsi_ble_set_data_len", 0x4E55, count=100)
        phone.features(dle=True, phy_2m=False)
        text = n(RED % "Failed to set data length, error code : 0x00004e55")
        self.d.wait_for(text * 3)
        self.assertEqual(len(self.d.calls("rsi_ble_set_data_len", self.since)), 3)
        # A busy peer's PHY refusal is only reported.
        self.d.fail("rsi_ble_setphy", 0x4E0C)
        phone.features(dle=False, phy_2m=True)
        self.d.wait_for(n(RED % "Failed to set phy, error code : 0x00004e0c"))
        # The echo still works.
        rx, tx, _ = self.service(phone)
        self.assertEqual(phone.write(rx, b"still"), 0)
        self.assertEqual(phone.wait_event("notification", handle=tx)["value"], b"still".hex())
        self.leave()

    def test_refused_parameter_update_ends_the_worker(self):
        self.start()
        phone = self.d.phone()
        self.d.fail("rsi_ble_conn_params_update", 0x4E55)
        phone.wait_advertising()
        phone.connect()
        self.d.wait_for(n(RED % "Failed to update connection parameters, error code : 0x00004e55"))
        self.assertEqual(self.d.wait_call("sl_wifi_deinit", self.since)["status"], 0)
        self.leave()

    def test_start_failures(self):
        cases = [("sl_wifi_init", "Wi-Fi Initialization Failed, Error Code : 0x0x%08x", False),
                 ("rsi_bt_get_local_device_address", "Get local device address failed = 0x%08x", True),
                 ("rsi_bt_set_local_name", "Failed to set local name, error code : 0x%08x", True)]
        for call, text, deinit in cases:
            with self.subTest(call=call):
                since = self.d.next_call()
                self.d.fail(call, 0x4E55)
                self.d.type("ble_usart_echo")
                self.d.wait_for(n(RED % (text % 0x4E55)))
                self.leave()
                self.assertEqual(bool(self.d.calls("sl_wifi_deinit", since)), deinit)
