"""BLE end to end on the product image: the host drives channel Ble, a scripted phone plays the central on
ble.sock. Advertising, discovery of the five built-in services, reads, writes answered only after the
host's acknowledgement, notifications and indications, pairing, the bond surviving a restart on the same
flash file (bonded advertising with a resolvable private address, the LTK reply, a foreign phone refused),
ForgetPairing's call sequence, renaming, and faults injected into the SDK's stand-ins. Timings are read
from the call log's and the log's tick stamps."""

import os
import socket
import tempfile
import unittest

from tests.blackbox.support import ble_channel as bc
from tests.blackbox.support.ble_phone import PhoneError, ad_elements, ah, is_rpa, make_rpa, resolves
from tests.blackbox.support.ble_support import BleDevice

PHONE = "C0:11:22:33:44:55"
STRANGER = "D0:99:88:77:66:55"
UART_RX, UART_TX, UART_TX_CCCD = 26, 28, 29
HM10_TX, HM10_TX_CCCD = 36, 37
NORDIC = "6e400001b5a3f393e0a9e50e24dcca9e"


class AhTest(unittest.TestCase):
    def test_core_sample(self):
        # Bluetooth Core 5.3 Vol 3 Part H Appendix D.7.
        irk = bytes.fromhex("ec0234a357c8ad05341010a60a397d9b")
        self.assertEqual(ah(irk, 0x708194), 0x0DFBAA)
        rpa = make_rpa(irk[::-1], 0x308194)
        self.assertTrue(is_rpa(rpa))
        self.assertTrue(resolves(irk[::-1], rpa))
        self.assertFalse(resolves(bytes(16), rpa))


class BleTestCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="kelu-ble-")
        self.flash = os.path.join(self.folder.name, "flash.bin")
        self.devices = []

    def tearDown(self):
        for d in self.devices:
            d.close()
        self.folder.cleanup()

    def device(self, **kwargs):
        d = BleDevice(self.flash, **kwargs)
        self.devices.append(d)
        return d

    def connected_device(self):
        """A started device and a phone connected to it."""
        d = self.device()
        d.start()
        phone = d.phone()
        phone.wait_advertising()
        phone.connect()
        return d, phone

    def restart(self, d):
        d.close()
        self.devices.remove(d)
        return self.device()


class GattTest(BleTestCase):
    def test_services_reads_writes_and_values(self):
        d = self.device()
        self.assertEqual(d.start({0: {0: b"SN-0001"}}), bc.ADVERTISING)
        phone = d.phone()
        found = phone.wait_advertising()
        self.assertEqual(found["address_type"], "public")
        self.assertEqual(found["filter"], 0)
        elements = dict(ad_elements(found["data"]))
        self.assertEqual(len(found["data"]), 26)
        self.assertEqual(elements[0x01], b"\x06")
        self.assertEqual(elements[0x19], b"\x80\x08")
        self.assertEqual(elements[0x02], b"\x8a\x30")
        self.assertEqual(elements[0x09], b"KELU Pane")

        phone.connect()
        phone.exchange_mtu(100)
        services = phone.discover()
        expected = {
            "180a": (10, {"2a25": (2, 12), "2a27": (2, 14), "2a26": (2, 16)}),
            "180f": (17, {"2a19": (0x12, 19), "2bed": (0x12, 22)}),
            NORDIC: (24, {"6e400002b5a3f393e0a9e50e24dcca9e": (0x08, 26),
                          "6e400003b5a3f393e0a9e50e24dcca9e": (0x22, 28),
                          "6e400004b5a3f393e0a9e50e24dcca9e": (0x0A, 31)}),
            "0000ffe000001000800000805f9b34fb": (32, {"0000ffe200001000800000805f9b34fb": (0x0A, 34),
                                                      "0000ffe100001000800000805f9b34fb": (0x12, 36)}),
            "af569d00716a452dbe6466e465766c29": (38, {"af569d01716a452dbe6466e465766c29": (0x22, 40)}),
        }
        for uuid, (start, chars) in expected.items():
            self.assertIn(uuid, services)
            self.assertEqual(services[uuid]["start"], start, uuid)
            got = {u: (c["properties"], c["handle"]) for u, c in services[uuid]["chars"].items()}
            self.assertEqual(got, chars, uuid)
        self.assertEqual(phone.read(5), b"\xc0\x00")  # the GAP appearance the worker set
        self.assertEqual(phone.read(12), b"SN-0001")

        # A write reaches the host as a Run frame; the phone hears back only after the host's answer.
        nordic = d.services[bc.NORDIC_UART]
        phone.request("write", handle=UART_RX, value=b"hello".hex(), response=True)
        run = d.wait_service_frame(bc.NORDIC_UART)
        self.assertEqual(nordic.received(run), {0: b"hello"})
        self.assertFalse(phone.has_event("write_response"))
        d.link.send(5, nordic.update(acknowledge=[0]), timeout=20)
        nordic.acknowledged([0])
        self.assertEqual(phone.wait_event("write_response", handle=UART_RX)["error"], 0)

        # A Write Request and a Write Command back to back: both reach the worker in order, and the
        # request is still answered once the host has acknowledged it.
        reply = phone.request("batch", requests=[
            {"op": "write", "handle": 31, "value": "31323334", "response": True},
            {"op": "write", "handle": 34, "value": "ff", "response": False}])
        self.assertTrue(all(r["ok"] for r in reply["replies"]))
        self.assertEqual(nordic.received(d.wait_service_frame(bc.NORDIC_UART)), {2: b"1234"})
        d.wait_log("CMD event")
        d.link.send(5, nordic.update(acknowledge=[2]), timeout=20)
        nordic.acknowledged([2])
        self.assertEqual(phone.wait_event("write_response", handle=31)["error"], 0)
        self.assertEqual(phone.read(31), b"1234")

        # Refused writes get their ATT error and never reach the host.
        cases = (
            (12, b"x", 0x03),  # read-only Serial Number: write not permitted
            (3, b"x", 0x03),  # the controller's own Device Name, read-only: the controller refuses it
            (31, b"12345", 0x0D),  # Uart Cnt holds 4 bytes
        )
        for handle, value, error in cases:
            with self.subTest(handle=handle):
                self.assertEqual(phone.write(handle, value), error)
        with self.assertRaisesRegex(PhoneError, "no attribute"):
            phone.write(500, b"x")

        # A notification to a subscribed phone.
        hm10 = d.services[bc.HM10_UART]
        self.assertEqual(phone.subscribe(HM10_TX_CCCD, notify=True), 0)
        d.link.send(5, hm10.update({1: b"note"}), timeout=20)
        self.assertEqual(phone.wait_event("notification", handle=HM10_TX)["value"], b"note".hex())
        hm10.received(d.wait_service_frame(bc.HM10_UART))  # the host's value is delivered

        # An indication confirmed late, then one never confirmed: that one ends by the 1000 ms time-out.
        self.assertEqual(phone.subscribe(UART_TX_CCCD, indicate=True), 0)
        since = d.calls()[-1]["seq"] + 1
        d.link.send(5, nordic.update({1: b"ping"}), timeout=20)
        self.assertEqual(phone.wait_event("indication", handle=UART_TX)["value"], b"ping".hex())
        phone.confirm()
        nordic.received(d.wait_service_frame(bc.NORDIC_UART))
        d.link.send(5, nordic.update({1: b"lost"}), timeout=20)
        phone.wait_event("indication", handle=UART_TX)
        d.wait_log("Indicate timeout expired")
        d.wait_log("Tx terminated!")
        sent = [c["time_ms"] for c in d.calls("rsi_ble_indicate_value", since)]
        self.assertEqual(len(sent), 2)
        timeout_tick = d.log_ticks("Indicate timeout expired")[-1]
        self.assertGreaterEqual(timeout_tick - sent[1], 1000)
        self.assertLess(timeout_tick - sent[1], 1100)

        # The phone leaves: subscriptions end, the host hears Advertising with no address.
        phone.disconnect()
        self.assertEqual(d.wait_push(), (bc.ADVERTISING, ""))
        phone.wait_advertising()
        phone.connect()
        self.assertEqual(phone.read(HM10_TX_CCCD), b"\x00\x00")


    def test_a_write_left_outstanding_by_a_disconnection_does_not_hold_up_the_next_phone(self):
        d, phone = self.connected_device()
        nordic = d.services[bc.NORDIC_UART]
        phone.request("write", handle=UART_RX, value=b"one".hex(), response=True)
        self.assertEqual(nordic.received(d.wait_service_frame(bc.NORDIC_UART)), {0: b"one"})
        phone.disconnect()
        d.wait_log("Rx confirm not sent!")
        phone.wait_advertising()
        phone.connect()
        # The new write reaches the host at once, although the old one was never answered.
        phone.request("write", handle=UART_RX, value=b"two".hex(), response=True)
        run = d.wait_service_frame(bc.NORDIC_UART)
        self.assertEqual(nordic.received(run), {0: b"two"})
        # The host's answer to the old write comes only now: it answers nothing.
        d.link.send(5, nordic.update(acknowledge=[0]), timeout=20)
        nordic.acknowledged([0])
        d.wait_log("No pending write for %04X" % UART_RX)
        self.assertFalse(phone.has_event("write_response"))
        # The answer to the new write: the phone hears of its own write.
        d.link.send(5, nordic.update(acknowledge=[0]), timeout=20)
        nordic.acknowledged([0])
        self.assertEqual(phone.wait_event("write_response", handle=UART_RX)["error"], 0)
        self.assertEqual(phone.read(UART_RX), b"two")
        self.assertNotIn("char is locked", d.sim.log_text())

class BondTest(BleTestCase):
    def test_bond_survives_restart_and_forget(self):
        d = self.device()
        d.start()
        phone = d.phone(identity=PHONE)
        phone.wait_advertising()
        phone.connect()
        since = d.calls()[-1]["seq"] + 1
        phone.features(dle=True, phy_2m=True)
        phone.request("data_length", tx_octets=251, tx_time=2120)
        self.assertEqual(phone.wait_event("phy")["tx"], 2)
        self.assertEqual(d.calls("rsi_ble_setphy", since)[0]["args"], "peer=%s tx=2 rx=2 coded=0" % PHONE)
        phone.exchange_mtu(247)

        keys = phone.pair(secure_connections=True)
        self.assertEqual(d.wait_push(), (bc.CONNECTED, PHONE))
        d.wait_log("Security keys saved")
        self.assertEqual(len(d.log_ticks("Security data saved")), 0)
        with open(self.flash, "rb") as f:
            self.assertIn(bytes.fromhex(keys["ltk"]), f.read())  # the bond record is in the object store
        log = d.sim.log_text().lower()
        for secret in (keys["ltk"], keys["irk"], bytes(phone.irk).hex()):
            self.assertNotIn(secret, log)
            self.assertNotIn(bytes.fromhex(secret)[::-1].hex(), log)
        phone.disconnect()
        self.assertEqual(d.wait_push(), (bc.CONNECTABLE, ""))

        # A restart on the same flash file: bonded advertising, private address, the bonded phone only.
        phone.close()
        d = self.restart(d)
        self.assertEqual(d.start(), bc.CONNECTABLE)
        phone = d.phone(identity=PHONE)
        phone.keys = keys
        found = phone.wait_advertising()
        self.assertEqual((found["address_type"], found["filter"]), ("random", 3))
        self.assertTrue(is_rpa(found["address"]))
        self.assertTrue(resolves(bytes.fromhex(keys["irk"]), found["address"]))
        stranger = d.phone(identity=STRANGER, irk=bytes(range(16, 32)))
        with self.assertRaisesRegex(PhoneError, "filter policy"):
            stranger.connect()
        with self.assertRaisesRegex(PhoneError, "filter policy"):
            stranger.connect_private()

        phone.connect_private()
        self.assertEqual(phone.encrypt()["event"], "encrypted")
        self.assertEqual(d.wait_push(), (bc.CONNECTED, PHONE))
        # The tuning waits for this phone's features: data length first, then the 2M PHY.
        since = d.calls()[-1]["seq"] + 1
        phone.features(dle=True, phy_2m=True)
        phone.wait_event("data_length")
        self.assertEqual(phone.wait_event("phy")["tx"], 2)
        names = [c["call"] for c in d.calls(since=since) if c["call"] in ("rsi_ble_set_data_len", "rsi_ble_setphy")]
        self.assertEqual(names, ["rsi_ble_set_data_len", "rsi_ble_setphy"])
        phone.disconnect()
        self.assertEqual(d.wait_push(), (bc.CONNECTABLE, ""))

        # A wrong key never makes the link the bonded phone's.
        phone.wait_advertising()
        phone.connect_private()
        self.assertEqual(phone.encrypt(ltk="00" * 16)["event"], "encryption_failed")
        self.assertEqual(d.wait_push(), (bc.CONNECTABLE, ""))
        self.assertEqual(d.pushes, [])

        # A rename keeps the bonded mode.
        self.assertEqual(d.system(bc.SET_DEVICE_NAME, b"Porch").result, 1)
        found = phone.wait_advertising()
        self.assertEqual((found["filter"], dict(ad_elements(found["data"]))[0x09]), (3, b"Porch"))

        # ForgetPairing: the exact sequence on the controller, then open advertising.
        phone.wait_advertising()
        since = d.calls()[-1]["seq"] + 1
        self.assertEqual(d.system(bc.FORGET_PAIRING).result, 1)
        sequence = [(c["call"], c["args"]) for c in d.calls(since=since) if c["call"].startswith("rsi_")]
        self.assertEqual([name for name, _ in sequence], [
            "rsi_ble_stop_advertising", "rsi_ble_set_addr_resolution_enable", "rsi_ble_resolvlist",
            "rsi_ble_set_local_irk_value", "rsi_ble_clear_acceptlist", "rsi_ble_set_advertise_data",
            "rsi_ble_start_advertising_with_values"])
        self.assertEqual(sequence[1][1], "enable=0 timeout=900")
        self.assertTrue(sequence[2][1].startswith("op=3 "))
        self.assertIn("filter=0 own=0", sequence[6][1])
        found = phone.scan()
        self.assertEqual((found["address_type"], found["filter"]), ("public", 0))
        self.assertEqual(d.system(bc.GET_STATUS).state(), (bc.ADVERTISING, ""))

        # Renaming: the advertised name changes, a long one is cut with "..." on a character boundary.
        for name, shown in ((b"Kitchen", b"Kitchen"), (b"Living room pane", b"Living room...")):
            with self.subTest(name=name):
                self.assertEqual(d.system(bc.SET_DEVICE_NAME, name).result, 1)
                self.assertEqual(dict(ad_elements(phone.scan()["data"]))[0x09], shown)
        self.assertEqual(d.system(bc.SET_DEVICE_NAME, b"x" * 300).result, 0)


class ChunkTest(BleTestCase):
    def test_indications_in_chunks_of_the_mtu(self):
        d = self.device()
        d.start()
        phone = d.phone()
        nordic = d.services[bc.NORDIC_UART]
        value = bytes(range(200)) + b"x" * 37  # 237 bytes, the largest value
        # Before any MTU exchange ATT's 23 leaves 20 bytes a chunk; after an exchange of 100, 97.
        for mtu, sizes in ((None, [20] * 11 + [17]), (100, [97, 97, 43])):
            with self.subTest(mtu=mtu):
                phone.wait_advertising()
                phone.connect()
                if mtu is not None:
                    phone.exchange_mtu(mtu)
                    phone.wait_event("mtu")
                self.assertEqual(phone.subscribe(UART_TX_CCCD, indicate=True), 0)
                start = len(d.sim.log)
                d.link.send(5, nordic.update({1: value}), timeout=20)
                got = b""
                for size in sizes:
                    chunk = bytes.fromhex(phone.wait_event("indication", handle=UART_TX)["value"])
                    self.assertEqual(len(chunk), size)
                    got += chunk
                    phone.confirm()
                self.assertEqual(got, value)
                nordic.received(d.wait_service_frame(bc.NORDIC_UART))
                # The first value of a connection is logged once, by handle and size only.
                d.wait_log("H[001C] C[0] S[237]", start=start)
                self.assertNotIn(value[:16].hex(), d.sim.log_text().lower())
                phone.disconnect()
                d.wait_push()
        self.assertEqual(len(d.log_ticks("H[001C] C[0] S[237]")), 2)


class FaultTest(BleTestCase):
    def test_indication_retries_and_phy_retry(self):
        d, phone = self.connected_device()
        nordic = d.services[bc.NORDIC_UART]
        self.assertEqual(phone.subscribe(UART_TX_CCCD, indicate=True), 0)
        # -39 (the previous indication still in progress): tried up to four times, 100 ms apart.
        for busy, delivered in ((2, True), (4, False)):
            with self.subTest(busy=busy):
                d.fault(kind="fail", call="rsi_ble_indicate_value", status=(1 << 32) - 39, count=busy)
                since = d.calls()[-1]["seq"] + 1
                d.link.send(5, nordic.update({1: b"retry"}), timeout=20)
                if delivered:
                    phone.wait_event("indication", handle=UART_TX)
                    phone.confirm()
                    nordic.received(d.wait_service_frame(bc.NORDIC_UART))
                else:
                    d.wait_log("Indication failed: FFFFFFD9")
                    d.wait_log("Tx terminated!")
                tries = d.calls("rsi_ble_indicate_value", since)
                self.assertEqual([c["injected"] for c in tries], [True] * busy + ([False] if delivered else []))
                for a, b in zip(tries, tries[1:]):
                    self.assertGreaterEqual(b["time_ms"] - a["time_ms"], 100)
                    self.assertLess(b["time_ms"] - a["time_ms"], 110)
                d.fault(kind="clear", call="rsi_ble_indicate_value")

        d.fault(kind="fail", call="rsi_ble_setphy", status=0x4E0C, count=1)
        since = d.calls()[-1]["seq"] + 1
        phone.features(dle=False, phy_2m=True)
        phone.request("data_length", tx_octets=27, tx_time=328)
        self.assertEqual(phone.wait_event("phy")["tx"], 2)
        tries = d.calls("rsi_ble_setphy", since)
        self.assertEqual([c["injected"] for c in tries], [True, False])
        self.assertGreaterEqual(tries[1]["time_ms"] - tries[0]["time_ms"], 500)
        self.assertLess(tries[1]["time_ms"] - tries[0]["time_ms"], 520)
        d.wait_log("Retry setphy")

    def test_address_read_failure_leaves_ble_in_error(self):
        d = self.device()
        # Every read fails (the device information report reads the address too).
        d.fault(kind="fail", call="rsi_bt_get_local_device_address", status=0x4E01, count=1000)
        self.assertEqual(d.system(bc.INIT).result, 0)
        d.wait_log("Get local device address failed = 0x00004e01")
        self.assertEqual(d.system(bc.GET_STATUS).state()[0], bc.ERROR)
        self.assertIsNone(d.sim.proc.poll())
        self.assertTrue(d.sim.control({"op": "call_log", "call": "rsi_bt_get_local_device_address"})["calls"])
        self.assertNotIn("Fatal Error", d.sim.log_text())


class SocketTest(BleTestCase):
    def test_malformed_requests_are_refused_with_a_reason(self):
        d = self.device()
        phone = d.phone()
        cases = (
            (b"not json\n", "bad JSON"),
            (b"[1]\n", "a request is a JSON object"),
            (b"{}\n", "missing argument \"op\""),
            (b'{"op": "fly"}\n', "unknown op"),
            (b'{"op": "connect"}\n', "missing argument \"address\""),
            (b'{"op": "connect", "address": "zz"}\n', "must be an address"),
            (b'{"op": "connect", "address": "C0:11:22:33:44:55", "address_type": 3}\n', "\"public\" or"),
            (b'{"op": "write", "handle": 0, "value": ""}\n', "\"handle\" must be an integer"),
            (b'{"op": "write", "handle": 3, "value": "abc"}\n', "must be hex"),
            (b'{"op": "mtu", "mtu": -1}\n', "\"mtu\" must be an integer"),
            (b'{"op": "batch", "requests": []}\n', "\"requests\" must be a list"),
            (b'{"op": "read", "handle": 3}\n', "the radio is off|not connected"),
        )
        for line, reason in cases:
            with self.subTest(line=line):
                reply = phone.raw(line)
                self.assertFalse(reply["ok"])
                self.assertRegex(reply["error"], reason)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(phone.path)
            sock.sendall(b"x" * (70 * 1024))
            self.assertIn(b"longer than", sock.recv(4096))


if __name__ == "__main__":
    unittest.main()
