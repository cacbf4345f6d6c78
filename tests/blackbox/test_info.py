"""The device-information report of the product image, seen through the daemon: the 26 pairs once after the
synchronisation, in order, with the build's version record, the scenario's addresses and boot-record bits;
and kelu-host info's table of them."""

import subprocess
import sys
import time
import unittest

from kelu_host.channels import ChannelId
from kelu_host.verbs.info import parse_frame
from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE, build_hash
from tests.blackbox.support.wifi_support import MAC, WAIT, home_scenario, write_scenario
from tests.blackbox.support.prerequisites import image_missing, requires

BLE_MAC = "88:6b:3e:39:4a:5c"

KEYS = [
    "sl_firmware_commit", "sl_firmware_commit_dirty", "sl_firmware_branch", "sl_firmware_version",
    "sl_firmware_builddate", "sl_firmware_target", "sl_firmware_api_major", "sl_firmware_api_minor",
    "sl_firmware_origin_fork", "sl_firmware_origin_git", "sl_wifi_mac", "sl_ble_mac", "sl_nwp_firmware",
    "sl_nwp_antirollback", "sl_nwp_signature", "sl_nwp_encrypt", "sl_nwp_secureboot", "sl_m4_antirollback",
    "sl_m4_signature", "sl_m4_encrypt", "sl_m4_secureboot", "sl_m4_encryptionmode", "sl_m4_accessfromtass",
    "sl_m4_debug", "sl_nwp_debug", "sl_mbr_variant",
]

# Boot-record bytes a provisioned chip could hold: secure boot and anti-roll-back on the network processor,
# signature checks on both cores, CTR firmware encryption on the M4 (mode 1), its JTAG off, variant 0x0a.
BOOT_RECORD = {"337": 0xC0, "338": 0x05, "345": 0x30, "354": 0x04, "357": 0x10, "404": 0x0A}
BOOT_VALUES = {
    "sl_nwp_antirollback": "true", "sl_nwp_signature": "true", "sl_nwp_encrypt": "none",
    "sl_nwp_secureboot": "true", "sl_m4_antirollback": "false", "sl_m4_signature": "true",
    "sl_m4_encrypt": "true", "sl_m4_secureboot": "true", "sl_m4_encryptionmode": "ctr",
    "sl_m4_accessfromtass": "true", "sl_m4_debug": "false", "sl_nwp_debug": "true", "sl_mbr_variant": "0a",
}


class InfoDaemon(HostDaemon):
    ready_channels = frozenset((1, 2))


@requires(image_missing(PRODUCT_IMAGE))
class DeviceInfoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        scenario = home_scenario()
        scenario["ble_mac"] = BLE_MAC
        scenario["boot_record"] = BOOT_RECORD
        cls.scenario_folder, path = write_scenario(scenario)
        cls.daemon = InfoDaemon("--sim-arg=--scenario", "--sim-arg=" + path, image=PRODUCT_IMAGE)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.scenario_folder.cleanup()

    def report(self):
        """The raw frames of the report: kept ones first, then those still coming, up to the flagged one."""
        frames = []
        with self.daemon.client() as c:
            kept = c.subscribe(ChannelId.SL_INFO)
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                msg = c.next_message(timeout=max(0.0, deadline - time.monotonic()))
                if msg is None:
                    break
                frames.append(msg.data)
                if len(frames) >= kept and parse_frame(msg.data) and parse_frame(msg.data)[2]:
                    break
            # Nothing more follows the flagged frame: the report is sent once.
            self.assertIsNone(c.next_message(timeout=1.0))
        return frames

    def test_the_26_pairs_arrive_once_in_order_with_their_values(self):
        frames = self.report()
        self.assertEqual([len(f) for f in frames], [259] * 26)
        parsed = [parse_frame(f) for f in frames]
        self.assertEqual([p[0] for p in parsed], KEYS)
        self.assertEqual([p[2] for p in parsed], [False] * 25 + [True])
        values = {k: v for k, v, _ in parsed}
        self.assertEqual(values["sl_firmware_commit"], build_hash())
        self.assertIn(values["sl_firmware_commit_dirty"], ("true", "false"))
        self.assertEqual(values["sl_firmware_target"], "65")
        self.assertEqual((values["sl_firmware_api_major"], values["sl_firmware_api_minor"]), ("0", "0"))
        self.assertEqual(values["sl_firmware_origin_fork"], "Official")
        self.assertEqual(values["sl_wifi_mac"], MAC)
        self.assertEqual(values["sl_ble_mac"], BLE_MAC)
        self.assertRegex(values["sl_nwp_firmware"], r"^[0-9a-f]+(\.\d+){6}$")
        self.assertEqual({k: values[k] for k in BOOT_VALUES}, BOOT_VALUES)
        # Every text field ends in its NUL inside its 129 bytes.
        for f in frames:
            self.assertIn(0, f[:129])
            self.assertIn(0, f[129:258])

    def test_kelu_host_info_prints_the_table(self):
        proc = subprocess.run([sys.executable, str(KELU_HOST), "info", "--run-dir",
                               str(self.daemon.folder / ".kelu-sim" / "current")],
                              capture_output=True, text=True, timeout=60, env=host_env())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["KEY", "VALUE"])
        self.assertEqual([l.split()[0] for l in lines[1:]], KEYS)
        row = dict(l.split(None, 1) for l in lines[1:])
        self.assertEqual(row["sl_ble_mac"], BLE_MAC)
        self.assertEqual(row["sl_m4_encryptionmode"], "ctr")
        width = len(max(KEYS, key=len))
        self.assertTrue(all(l[width:width + 2] == "  " for l in lines))


if __name__ == "__main__":
    unittest.main()
