"""`kelu-host wifi connect` on a station that holds a network already: the device refuses the request, and
the verb says that the device is connected (from the station's last report, which the daemon keeps) and
how to let go of the network, rather than the bare status."""

import subprocess
import sys
import time
import unittest

from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.wifi_support import (HOME_BSSID, PASSPHRASE, WAIT, home_scenario, wait_wifi_started,
                                                 write_scenario)
from tests.blackbox.support.prerequisites import image_missing, requires


class WifiDaemon(HostDaemon):
    ready_channels = frozenset((1, 2))


@requires(image_missing(PRODUCT_IMAGE))
class WifiConnectWhileConnectedTest(unittest.TestCase):

    def setUp(self):
        scenario_folder, path = write_scenario(home_scenario())
        self.addCleanup(scenario_folder.cleanup)
        self.daemon = WifiDaemon("--scenario", path, image=PRODUCT_IMAGE)
        self.addCleanup(self.daemon.cleanup)
        wait_wifi_started(self.daemon.control, self.daemon.log)

    def wifi(self, *args, stdin=None):
        proc = subprocess.run([sys.executable, str(KELU_HOST), "wifi", *args], cwd=self.daemon.folder,
                              capture_output=True, text=True, timeout=400, env=host_env(), input=stdin)
        return proc.returncode, proc.stdout, proc.stderr

    def test_a_second_connect_says_the_device_is_connected(self):
        status, out, err = self.wifi("connect", "KeluHome", "--passphrase-stdin", stdin=PASSPHRASE + "\n")
        self.assertEqual((status, out.strip()), (0, "connected to KeluHome"), err)
        # The unasked report that the daemon keeps follows the answer.
        deadline = time.monotonic() + WAIT
        while not self.wifi("status")[1].startswith("connected") and time.monotonic() < deadline:
            time.sleep(0.1)
        for args in (("KeluHome", "--passphrase-stdin"), ("Cafe",)):
            with self.subTest(args=args):
                status, out, err = self.wifi("connect", *args, stdin=PASSPHRASE + "\n")
                self.assertEqual((status, out), (1, ""), err)
                self.assertRegex(err, r"^kelu-host wifi connect: the device answered \w+: it is connected  bssid %s"
                                 % HOME_BSSID)
                self.assertIn("`kelu-host wifi disconnect` first", err)
                self.assertEqual(len(err.splitlines()), 1, err)


if __name__ == "__main__":
    unittest.main()
