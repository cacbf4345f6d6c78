"""scripts/bridge-peer, the bridge's recipe, run inside a network namespace the test makes (the script's "host"
side) and removes: it makes the peer's namespace with the device and its access point's TAP, joins the
device to it, starts `kelu-host bridge` with --bridge, and an IPv4 ping from the host side reaches the peer
through the link and the radio; SIGTERM removes the peer's namespace. Skipped where TAP devices cannot be
made."""

import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from tests.blackbox.support.host_daemon import SOURCE_DIR, host_env, process_ended
from tests.blackbox.support.netns import Namespace, namespace_names as namespaces, tap_unavailable
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import (first, image_missing, machine_lacks, program_missing, require_now,
                                                 requires)

WAIT = 120.0  # generous: a boot and a join on a loaded machine
# Far below what listing a /8's 16 million addresses takes, far above the script's and the tool's needs.
MEMORY_KIB = 1 << 20


def end_sleep(pid):
    """Ends the test's own `sleep` pid should one have outlived its run."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if f.read().split(b"\0")[:2] == [b"sleep", b"600"]:
                os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def own_lines(stderr):
    """The script's own lines of its standard error, without what `ip` may add."""
    return [line for line in stderr.splitlines() if line.startswith("bridge-peer: ")]
SCRIPT = SOURCE_DIR / "scripts" / "bridge-peer"
MISSING = first(image_missing(PRODUCT_IMAGE), program_missing("ip", "iproute2"))
# Probing for a namespace needs both: without them the missing one is the reason, not the machine.
UNAVAILABLE = None if MISSING else tap_unavailable()


@requires(MISSING)
@machine_lacks(UNAVAILABLE)
class BridgePeerTest(unittest.TestCase):
    def setUp(self):
        self.host = Namespace("kelu-bph")
        self.addCleanup(self.host.close)
        base = tempfile.TemporaryDirectory(prefix="kelu-bridge-peer-")
        self.addCleanup(base.cleanup)
        self.base = Path(base.name)
        self.peer = "kelu-bpp-%d-%s" % (os.getpid(), secrets.token_hex(3))
        # Whatever the script leaves behind goes, also when the test fails.
        self.addCleanup(lambda: self.peer in namespaces() and subprocess.run(["ip", "netns", "del", self.peer]))

    def run_script(self, *args, memory_kib=None):
        """The script run to its end on this side (its address space bound to memory_kib when given)."""
        env = ["%s=%s" % (k, v) for k, v in host_env().items() if k.startswith("KELU_")]
        bound = ("sh", "-c", 'ulimit -v %d && exec "$@"' % memory_kib, "sh") if memory_kib else ()
        return self.host.run(*bound, "env", *env, "KELU_RUN_BASE=%s" % self.base, str(SCRIPT), "--netns", self.peer,
                             *args, timeout=WAIT, check=False)

    def namespace_made_inside_another(self):
        """A namespace made from inside another, as a bridge test that runs the script in its own namespace
        leaves one while it runs: `ip netns list` then prints "Peer netns reference is invalid" for it."""
        outer = Namespace("kelu-bpo")
        self.addCleanup(outer.close)
        inner = "kelu-bpi-%d-%s" % (os.getpid(), secrets.token_hex(3))
        outer.run("ip", "netns", "add", inner)
        self.addCleanup(lambda: inner in namespaces() and subprocess.run(["ip", "netns", "del", inner],
                                                                         capture_output=True))
        noise = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=WAIT).stderr
        self.assertIn("Peer netns reference is invalid", noise, "this ip no longer says it: the case shows nothing")

    def bridge_and_ping(self, peer, host, *args):
        """The script with --bridge: its ready line names `peer` to ping and `host` on kelu0, the ping
        answers, `--address` names the peer while it is up, and SIGTERM removes the peer's namespace."""
        env = dict(host_env(), KELU_RUN_BASE=str(self.base))
        script = self.host.popen(str(SCRIPT), "--netns", self.peer, "--bridge", *args, cwd="/", env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        ready = threading.Event()

        def read():
            for line in script.stdout:
                lines.append(line)
                if "bridge-peer: ready:" in line or "bridge-peer: the" in line and "did not" in line:
                    ready.set()
            ready.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.assertTrue(ready.wait(WAIT), "".join(lines))
        self.assertIn("bridge-peer: ready: kelu0 carries the device's WifiData with %s/24: ping %s\n" % (host, peer),
                      lines, "".join(lines))
        self.assertIn(self.peer, namespaces())
        self.assertIn("%s/24" % host, self.host.ip("addr", "show", "kelu0"))
        address = self.run_script("--address")
        self.assertEqual((address.returncode, address.stdout), (0, peer + "\n"), address.stderr)

        status, output = self.host.ping(peer, count=3)
        self.assertEqual(status, 0, output)
        self.assertEqual(output.count("reply seq="), 3, output)

        script.terminate()
        self.assertEqual(script.wait(WAIT), 0, "".join(lines))
        reader.join(WAIT)
        self.assertEqual(lines[-1], "bridge-peer: removed the namespace %s\n" % self.peer)
        self.assertNotIn(self.peer, namespaces())
        # The bridge's TAP went with the bridge, and the device with its daemon.
        self.assertNotEqual(self.host.run("ip", "link", "show", "kelu0", check=False).returncode, 0)
        address = self.run_script("--address")
        self.assertEqual(address.returncode, 1, address.stdout)
        self.assertIn("has ended", address.stderr)
        return lines

    def test_the_peer_answers_through_the_bridge_and_goes_on_sigterm(self):
        self.bridge_and_ping("192.0.2.1", "192.0.2.2")

    def test_a_subnet_this_side_uses_is_refused_or_passed_over(self):
        # This side's own network in the default range, its gateway at .1, as on a machine that uses it.
        self.host.add_network("eth9", "192.0.2.2/24", "192.0.2.1")
        cases = [
            (("--subnet", "192.0.2.0/24"),
             "bridge-peer: --subnet 192.0.2.0/24 clashes with 192.0.2.2/24 on eth9 in this namespace: choose another"),
            (("--subnet", "192.0.0.0/16"),
             "bridge-peer: --subnet 192.0.0.0/16 clashes with 192.0.2.2/24 on eth9 in this namespace: choose another"),
            (("--subnet", "192.0.2.7/24"),
             "bridge-peer: --subnet 192.0.2.7/24 is no IPv4 subnet such as 198.51.100.0/24"),
            (("--subnet", "10.1.2.0/31"), "bridge-peer: --subnet 10.1.2.0/31 is no IPv4 subnet of /8 to /30"),
            (("--subnet", "224.0.0.0/24"), "bridge-peer: --subnet 224.0.0.0/24 lies in 224.0.0.0/4, which is "
                                           "multicast: choose a unicast subnet such as 198.51.100.0/24"),
            (("--subnet", "0.0.0.0/8"), 'bridge-peer: --subnet 0.0.0.0/8 lies in 0.0.0.0/8, which is "this network": '
                                        "choose a unicast subnet such as 198.51.100.0/24"),
            (("--subnet", "127.0.0.0/8"), "bridge-peer: --subnet 127.0.0.0/8 lies in 127.0.0.0/8, which is loopback: "
                                          "choose a unicast subnet such as 198.51.100.0/24"),
            (("--subnet", "255.255.255.252/30"),
             "bridge-peer: --subnet 255.255.255.252/30 lies in 240.0.0.0/4, which is reserved (and the broadcast "
             "address): choose a unicast subnet such as 198.51.100.0/24"),
            (("--subnet=",), "bridge-peer: --subnet needs a subnet, such as 198.51.100.0/24"),
            (("--subnet",), "bridge-peer: --subnet needs a subnet, such as 198.51.100.0/24"),
        ]
        # Refused in the script's own words, without ip's noise about a namespace it cannot place.
        self.namespace_made_inside_another()
        for args, line in cases:
            with self.subTest(args=args):
                proc = self.run_script(*args)
                self.assertEqual((proc.returncode, proc.stdout, own_lines(proc.stderr)), (1, "", [line]),
                                 proc.stderr)
                self.assertNotIn("Peer netns reference is invalid", proc.stderr)
                self.assertNotIn(self.peer, namespaces())
        lines = self.bridge_and_ping("198.51.100.1", "198.51.100.2")
        self.assertIn("bridge-peer: 192.0.2.0/24 is in use here (192.0.2.2/24 on eth9); taking 198.51.100.0/24\n",
                      lines)
        # This side's own network kept its route: nothing was added beside it.
        self.assertEqual(self.host.ip("-4", "route", "show", "192.0.2.0/24").split()[:3],
                         ["192.0.2.0/24", "dev", "eth9"])

    def test_a_wide_subnet_is_taken_without_listing_its_addresses(self):
        # The device is not to come up (kelu-host run refuses the option): the script got past its choice.
        proc = self.run_script("--subnet", "10.0.0.0/8", "--no-such-option", memory_kib=MEMORY_KIB)
        self.assertIn("bridge-peer: booting the device", proc.stdout, proc.stderr)
        self.assertEqual((proc.returncode, own_lines(proc.stderr)[-1:]), (1, ["bridge-peer: the device did not come up"]),
                         proc.stderr)
        self.assertNotIn(self.peer, namespaces())

    def test_a_run_that_reaches_its_give_up_ends_everything_it_started(self):
        # A stand-in for a script stuck before its refusal, with a daemon of its own in the background.
        pids = self.base / "pids"
        started = []
        # Given longer each time that a loaded machine had not started both by the give-up.
        for give_up in (2, 8, 32):
            pids.write_text("")
            with self.assertRaises(subprocess.TimeoutExpired):
                self.host.run("sh", "-c", 'sleep 600 & echo $! >>"$0"; sleep 600 & echo $! >>"$0"; wait', str(pids),
                              timeout=give_up)
            started = [int(pid) for pid in pids.read_text().split()]
            for pid in started:
                self.addCleanup(end_sleep, pid)
            if len(started) == 2:
                break
        self.assertEqual(len(started), 2, started)
        for pid in started:
            self.assertTrue(process_ended(pid), "process %d outlived the run's give-up" % pid)

    def test_refused_without_root_in_one_line(self):
        require_now(self, program_missing("setpriv", "util-linux"))
        # A copy in a folder anyone may enter: the tree itself, and TMPDIR (a per-user temporary folder is
        # private), may lie under a folder other users cannot; /tmp is open to every user.
        with tempfile.TemporaryDirectory(prefix="kelu-bridge-peer-", dir="/tmp") as folder:
            os.chmod(folder, 0o755)
            scripts = os.path.join(folder, "scripts")
            os.mkdir(scripts, 0o755)
            copy = os.path.join(scripts, SCRIPT.name)
            shutil.copy(SCRIPT, copy)
            os.chmod(copy, 0o755)
            proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy],
                                  capture_output=True, text=True, timeout=60, cwd="/",
                                  env=dict(host_env(), HOME="/"))
        self.assertEqual((proc.returncode, proc.stdout), (1, ""))
        self.assertEqual(proc.stderr, "bridge-peer: making network namespaces and TAP devices needs root: run it "
                                      "with sudo\n")


if __name__ == "__main__":
    unittest.main()
