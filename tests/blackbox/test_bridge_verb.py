"""kelu-host bridge between two network namespaces the test makes and removes: the daemon and kelu-sim run in
"ap", whose TAP is the access point's network; the bridge runs in "host", whose TAP carries the WifiData
channel. An IPv4 ping from the host namespace to the access point's gets its replies through the firmware
(ARP and ICMP across the link and the radio both ways), while the air's IPv6 stays in the device. Without
root, or with a name already taken, the verb fails with one line. Skipped where TAP devices cannot be made."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.netns import Namespace, tap_unavailable
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import (first, image_missing, machine_lacks, program_missing, require_now,
                                                 requires)
from tests.blackbox.support.wifi_support import MAC, PASSPHRASE, WAIT, home_scenario, write_scenario

AP_TAP, HOST_TAP = "kelu0", "kbr0"
AP_IP, HOST_IP = "192.0.2.1", "192.0.2.2"
DEVICE_LINK_LOCAL = "fe80::4b:45ff:fe4c:5542"
ETHERTYPES = {0x0800: "IPv4", 0x0806: "ARP", 0x86DD: "IPv6"}
MISSING = first(image_missing(PRODUCT_IMAGE), program_missing("ip", "iproute2"))
# Probing for a namespace needs both: without them the missing one is the reason, not the machine.
UNAVAILABLE = None if MISSING else tap_unavailable()


class WifiDaemon(HostDaemon):
    ready_channels = frozenset((1, 2))


def bridge_command(*args):
    return [sys.executable, str(KELU_HOST), "bridge", *args]


@requires(MISSING)
@machine_lacks(UNAVAILABLE)
class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.ap = Namespace("kelu-ap")
        self.addCleanup(self.ap.close)
        self.host = Namespace("kelu-host")
        self.addCleanup(self.host.close)
        scenario = home_scenario()
        scenario["access_points"][0]["tap"] = AP_TAP
        folder, path = write_scenario(scenario)
        self.addCleanup(folder.cleanup)
        self.daemon = WifiDaemon("--sim-arg=--scenario", "--sim-arg=" + path, image=PRODUCT_IMAGE,
                                 prefix=self.ap.prefix)
        self.addCleanup(self.daemon.finish)

    def verb(self, *args, namespace=None):
        command = [sys.executable, str(KELU_HOST), *args]
        if namespace is not None:
            command = namespace.prefix + command
        proc = subprocess.run(command, cwd=self.daemon.folder, capture_output=True, text=True, timeout=120,
                              env=host_env())
        return proc.returncode, proc.stdout, proc.stderr

    def start_bridge(self):
        proc = self.host.popen(*bridge_command("--tap", HOST_TAP), cwd=self.daemon.folder, env=host_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        ready = threading.Event()

        def read():
            for line in proc.stdout:
                lines.append(line)
                ready.set()

        proc.reader = threading.Thread(target=read, daemon=True)
        proc.reader.start()
        self.assertTrue(ready.wait(WAIT), "the bridge never started")
        self.assertIn("bridge: %s (mtu 1005, %s)" % (HOST_TAP, MAC), lines[0])
        return proc, lines

    def test_ipv4_crosses_the_device_both_ways_and_the_air_s_ipv6_stays_in_it(self):
        bridge, lines = self.start_bridge()
        shown = self.host.ip("link", "show", HOST_TAP)
        self.assertIn("mtu 1005", shown)
        self.assertIn("link/ether %s" % MAC, shown)
        self.ap.ip("addr", "add", AP_IP + "/24", "dev", AP_TAP)
        self.host.ip("addr", "add", HOST_IP + "/24", "dev", HOST_TAP)
        status, out, err = self.verb("wifi", "connect", "KeluHome", "--passphrase", PASSPHRASE)
        self.assertEqual(status, 0, err)
        self.assertTrue(self.daemon.wait_log(b"IPv6 link-local addr: ", WAIT))
        capture = self.host.capture(HOST_TAP)

        status, output = self.host.ping(AP_IP, count=3)
        self.assertEqual(status, 0, output)
        self.assertEqual(output.count("reply seq="), 3, output)
        # The air's IPv6 ends in the device: its own address answers, and nothing IPv6 reaches the host.
        status, output = self.ap.ping("%s%%%s" % (DEVICE_LINK_LOCAL, AP_TAP), count=2)
        self.assertEqual(status, 0, output)
        status, output = self.ap.ping("ff02::1%" + AP_TAP, count=1, wait=1.0)  # every node on the air
        kinds = {ETHERTYPES.get(int.from_bytes(f[12:14], "big"), "other") for d, f in capture.snapshot()
                 if d == "in"}
        self.assertEqual(kinds, {"IPv4", "ARP"})

        bridge.terminate()
        self.assertEqual(bridge.wait(WAIT), 0, "".join(lines))
        bridge.reader.join(WAIT)  # the summary may still be in the pipe when the process has ended
        summary = lines[-1]
        self.assertIn("bridge: %s stopped:" % HOST_TAP, summary)
        self.assertIn("dropped: 0 longer than 1019 bytes, 0 pieces", summary)

    def test_a_taken_name_and_a_user_without_root_get_one_line(self):
        status, out, err = self.verb("bridge", "--tap", "lo", namespace=self.host)
        self.assertEqual((status, err.strip()),
                         (1, "kelu-host bridge: the name lo is taken by another network device"))
        require_now(self, program_missing("setpriv", "util-linux"))
        # The other user may not enter the folder the tree lies in: it runs a copy of the tool from a folder
        # anyone may read.
        tools = tempfile.mkdtemp(prefix="kelu-host-", dir="/tmp")
        self.addCleanup(shutil.rmtree, tools)
        os.chmod(tools, 0o755)
        shutil.copy(KELU_HOST, tools)
        shutil.copytree(KELU_HOST.parent / "kelu_host", os.path.join(tools, "kelu_host"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        command = self.host.prefix + ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      sys.executable, os.path.join(tools, KELU_HOST.name), "bridge", "--tap",
                                      HOST_TAP]
        env = {k: v for k, v in host_env().items() if k != "PYTHONPATH"}
        proc = subprocess.run(command, cwd="/", capture_output=True, text=True, timeout=60, env=dict(env, HOME="/"))
        self.assertEqual(proc.returncode, 1, proc.stderr)
        # Where the device is not open to all, the open fails; otherwise the kernel refuses the device itself.
        refusal = "kelu-host bridge: making a TAP device needs root (or CAP_NET_ADMIN)"
        if os.stat("/dev/net/tun").st_mode & 0o006 != 0o006:
            refusal += ": /dev/net/tun: permission denied"
        self.assertEqual(proc.stderr.strip().splitlines(), [refusal])


if __name__ == "__main__":
    unittest.main()
