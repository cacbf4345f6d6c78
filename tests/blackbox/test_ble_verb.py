"""kelu-host ble on the product image through the daemon, with the scripted phone on ble.sock: init,
enable, status, name, forget, disable, and `serve` playing the host's part while a phone writes to the
Nordic UART and reads the echo back as an indication."""

import subprocess
import sys
import time
import unittest

from tests.blackbox.support.ble_phone import Phone, ad_elements
from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env, kelu_host
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import image_missing, requires

UART_RX, UART_TX, UART_TX_CCCD = 26, 28, 29


class BleDaemon(HostDaemon):
    """The daemon on the product image, up once Ble is ready."""

    ready_channels = frozenset((5,))


@requires(image_missing(PRODUCT_IMAGE))
class BleVerbTest(unittest.TestCase):
    def setUp(self):
        self.daemon = BleDaemon(image=PRODUCT_IMAGE)
        self.addCleanup(self.daemon.cleanup)
        self.phone = Phone(str(self.daemon.run_dir))
        self.addCleanup(self.phone.close)

    def ble(self, *args):
        return kelu_host("ble", *args, cwd=self.daemon.folder)

    def test_verbs(self):
        status, out, err = self.ble("status")
        self.assertEqual((status, out.strip()), (0, "Reset"), err)
        status, _, err = self.ble("enable")
        self.assertEqual(status, 1)
        self.assertIn("no answer", err)  # no worker before the Init
        status, out, err = self.ble("init")
        self.assertEqual(status, 0, err)
        self.assertIn("BLE ready", out)
        status, out, err = self.ble("enable")
        self.assertEqual((status, out.strip()), (0, "advertising; status Advertising"), err)
        status, out, _ = self.ble("name", "Hall")
        self.assertEqual((status, out.strip()), (0, "renamed to Hall"))
        self.assertEqual(dict(ad_elements(self.phone.wait_advertising()["data"]))[0x09], b"Hall")
        status, _, err = self.ble("name", "x" * 300)
        self.assertEqual(status, 2)
        self.assertIn("at most 248", err)
        self.phone.connect()
        status, out, _ = self.ble("status")
        self.assertEqual((status, out.strip()), (0, "Advertising"))  # unpaired phones are not reported
        status, out, err = self.ble("forget")
        self.assertEqual((status, out), (0, "bond forgotten\n"), err)
        self.assertEqual(self.ble("disable")[:2], (0, "stopped\n"))
        self.phone.wait_event("disconnected")
        self.assertFalse(self.phone.scan()["advertising"])
        # The stop cleaned the connection up: the worker starts again from Idle.
        status, out, _ = self.ble("enable")
        self.assertEqual((status, out.strip()), (0, "advertising; status Advertising"))
        self.phone.wait_advertising()

    def test_serve_acknowledges_and_echoes(self):
        serve = subprocess.Popen([sys.executable, str(KELU_HOST), "ble", "serve", "--duration", "60"],
                                 cwd=self.daemon.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=host_env())
        self.addCleanup(serve.kill)
        self.assertIn("serving; status Advertising", serve.stdout.readline())
        self.phone.wait_advertising()
        self.phone.connect()
        self.assertEqual(self.phone.read(12), b"KELU-SIM-0001")
        self.assertEqual(self.phone.subscribe(UART_TX_CCCD, indicate=True), 0)
        self.assertEqual(self.phone.write(UART_RX, b"echo me"), 0)
        self.assertEqual(self.phone.wait_event("indication", handle=UART_TX)["value"], b"echo me".hex())
        self.phone.confirm()
        self.assertIn("Nordic UART Uart Rx: %s ('echo me')" % b"echo me".hex(), serve.stdout.readline())
        serve.kill()
        serve.wait()


    def test_init_and_serve_on_a_device_initialised_before(self):
        self.assertEqual(self.ble("init")[0], 0)
        status, out, err = self.ble("init")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.strip(),
                         "BLE already initialised (status Ready); new Device Information texts need a device restart")
        serve = subprocess.Popen([sys.executable, str(KELU_HOST), "ble", "serve", "--duration", "60"],
                                 cwd=self.daemon.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=host_env())
        self.addCleanup(serve.stderr.close)
        self.addCleanup(serve.stdout.close)
        self.addCleanup(serve.kill)
        self.assertIn("serving; status Advertising", serve.stdout.readline())
        self.phone.wait_advertising()
        self.phone.connect()
        # Its answers carry the device's numbers although this host never saw the Init answers.
        for value in (b"first", b"second"):
            self.assertEqual(self.phone.write(UART_RX, value), 0)
            self.assertIn("Nordic UART Uart Rx: %s" % value.hex(), serve.stdout.readline())
        serve.kill()
        serve.wait()

if __name__ == "__main__":
    unittest.main()
