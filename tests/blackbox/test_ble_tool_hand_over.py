"""The radio hand-over between the BLE service and the radio tools, end to end: the host runs its BLE services
on channel Ble, a phone pairs and stays connected; a radio tool started from the remote shell takes the radio
(the phone loses its link, the host is told Ready) and, once the tool has ended, the service sets the radio up
as it had it: the same attribute database, bonded advertising, and the phone reconnects with its stored keys
and encrypts. Calls that need the radio meanwhile are refused."""

import unittest

from kelu_host.channels import ChannelId

from tests.blackbox.support import ble_channel as bc
from tests.blackbox.support.ble_phone import Phone, is_rpa
from tests.blackbox.support.host_daemon import HostDaemon
from tests.blackbox.support.simulator import PRODUCT_IMAGE, log_record
from tests.blackbox.support.tool_session import ToolSession, notification
from tests.blackbox.support.wifi_support import wait_wifi_started
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 60.0
PHONE = "C0:11:22:33:44:55"


class BleHandOverDaemon(HostDaemon):
    """The product image, up once the shell and channel Ble are ready."""

    ready_channels = frozenset((ChannelId.CLI, ChannelId.BLE))


class BleHost:
    """The host's end of channel Ble on a daemon client: answers in order, status pushes kept apart."""

    def __init__(self, daemon):
        self.client = daemon.client()
        self.client.own(ChannelId.BLE)
        self.client.subscribe(ChannelId.BLE)
        self.pushes = []

    def close(self):
        self.client.close()

    def _next(self, timeout):
        msg = self.client.next_message(timeout=timeout)
        if msg is None:
            raise AssertionError("nothing on channel Ble")
        return bc.Frame.decode(bytes(msg.data))

    def ask(self, data, timeout=WAIT):
        self.client.send(ChannelId.BLE, data)
        while True:
            frame = self._next(timeout)
            if frame.is_status_push():
                self.pushes.append(frame.state())
            elif frame.source == bc.SOURCE_SYSTEM or frame.frame_type == bc.RESPONSE:
                return frame

    def system(self, command, data=b""):
        return self.ask(bc.system(command, data))

    def wait_push(self, timeout=WAIT):
        if self.pushes:
            return self.pushes.pop(0)
        while True:
            frame = self._next(timeout)
            if frame.is_status_push():
                return frame.state()


@requires(image_missing(PRODUCT_IMAGE))
class BleToolHandOverTest(unittest.TestCase):
    def setUp(self):
        self.daemon = BleHandOverDaemon(image=PRODUCT_IMAGE)
        self.addCleanup(self.daemon.cleanup)
        # The radio is the network processor's, which the Wi-Fi service starts.
        wait_wifi_started(self.daemon.control, self.daemon.log)
        self.host = BleHost(self.daemon)
        self.addCleanup(self.host.close)
        self.session = ToolSession(self.daemon)
        self.addCleanup(self.session.close)
        self.phone = Phone(str(self.daemon.run_dir), identity=PHONE)
        self.addCleanup(self.phone.close)

    def start_ble(self):
        self.assertEqual(self.host.system(bc.INIT).result, 1)
        for service in (bc.Service(i) for i in range(5)):
            self.assertEqual(self.host.ask(service.init()).result, 1)
        enable = self.host.system(bc.ENABLE)
        self.assertEqual((enable.result, enable.data[0]), (1, bc.ADVERTISING))

    def pair(self):
        self.phone.wait_advertising()
        self.phone.connect()
        self.phone.pair(secure_connections=True)
        self.assertEqual(self.host.wait_push(), (bc.CONNECTED, PHONE))
        self.assertTrue(self.daemon.wait_log(b"Security keys saved", WAIT))
        self.phone.disconnect()
        self.assertEqual(self.host.wait_push(), (bc.CONNECTABLE, ""))

    def reconnect_encrypted(self):
        found = self.phone.wait_advertising()
        self.assertEqual((found["address_type"], found["filter"]), ("random", 3))
        self.assertTrue(is_rpa(found["address"]))
        self.phone.connect_private()
        self.assertEqual(self.phone.encrypt()["event"], "encrypted")
        self.assertEqual(self.host.wait_push(), (bc.CONNECTED, PHONE))

    def test_bonded_phone_reconnects_encrypted_after_the_beacon_tool(self):
        self.start_ble()
        self.phone.wait_advertising()
        self.pair()
        self.reconnect_encrypted()
        database = self.phone.discover()

        while self.phone.has_event("disconnected"):  # the phone's own disconnection after pairing
            self.phone.wait_event("disconnected")
        # The tool takes the radio: the phone's link goes, the host hears Ready.
        self.session.peer.type(b"ble_ibeacon\r")
        self.assertEqual(self.host.wait_push(), (bc.READY, ""))
        for _ in range(2):
            self.session.wait_for(notification("ibeacon", "Start advertising ..."), timeout=WAIT)
        self.phone.wait_event("disconnected")
        beacon = self.phone.wait_advertising()
        self.assertIn(b"iBeaconHLX", bytes.fromhex(beacon["scan_response"]))
        # Meanwhile the host's requests that need the radio are answered as failed.
        self.assertEqual(self.host.system(bc.SET_DEVICE_NAME, b"Porch").result, 0)
        enable = self.host.system(bc.ENABLE)
        self.assertEqual((enable.result, enable.data[0]), (0, bc.READY))
        status = self.host.system(bc.GET_STATUS)
        self.assertEqual(status.data[0], bc.READY)

        self.assertEqual(self.session.line("exit", timeout=WAIT), b"")
        # The service's own radio again: bonded advertising, the database as before, the stored keys.
        self.assertEqual(self.host.wait_push(), (bc.CONNECTABLE, ""))
        self.reconnect_encrypted()
        self.assertEqual(self.phone.discover(), database)
        log = self.daemon.log()
        self.assertIn(log_record("I", "BLE", "Radio taken back"), log)
        self.assertNotIn(b"Error threshold exceeded", log)

    def test_a_disable_while_lent_keeps_the_radio_quiet_afterwards(self):
        self.start_ble()
        self.session.peer.type(b"ble_ibeacon\r")
        self.assertEqual(self.host.wait_push(), (bc.READY, ""))
        for _ in range(2):
            self.session.wait_for(notification("ibeacon", "Start advertising ..."), timeout=WAIT)
        self.assertEqual(self.host.system(bc.DISABLE).result, 1)
        self.assertEqual(self.session.line("exit", timeout=WAIT), b"")
        self.assertTrue(self.daemon.wait_log(log_record("I", "BLE", "Radio taken back"), WAIT))
        self.assertFalse(self.phone.scan()["advertising"])
        self.assertEqual(self.host.system(bc.GET_STATUS).data[0], bc.READY)
        # Enable works again on the service's radio.
        enable = self.host.system(bc.ENABLE)
        self.assertEqual((enable.result, enable.data[0]), (1, bc.ADVERTISING))
        self.phone.wait_advertising()


if __name__ == "__main__":
    unittest.main()
