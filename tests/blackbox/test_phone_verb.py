"""`kelu-host phone` on the product image: a phone's steps, one run of the verb each, against the device's BLE
while `kelu-host ble serve` plays the host: scan, connect, discover, read, subscribe, write, pair,
disconnect, and the bonded phone's reconnection with the kept keys; bad arguments and a missing simulator
get one line."""

import json
import re
import socket
import stat
import subprocess
import sys
import time
import unittest

from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env, kelu_host
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
PHONE = "C0:11:22:33:44:55"
UART_RX, UART_TX = 26, 28


class BleDaemon(HostDaemon):
    ready_channels = frozenset((5,))


class PhoneTestBase(unittest.TestCase):
    """A device of the class's own, and the phone's steps on it."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = BleDaemon(image=PRODUCT_IMAGE)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def phone(self, *args):
        return kelu_host("phone", *args, cwd=self.daemon.folder)

    def step(self, *args):
        """A step that must succeed: its output."""
        status, out, err = self.phone(*args)
        self.assertEqual((status, err), (0, ""), (args, out))
        return out

    def background(self, *args):
        proc = subprocess.Popen([sys.executable, str(KELU_HOST), *args], cwd=self.daemon.folder,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=host_env())
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc


@requires(image_missing(PRODUCT_IMAGE))
class PhoneVerbTest(PhoneTestBase):
    def test_a_phone_s_steps_then_its_bonded_reconnection(self):
        serve = self.background("ble", "serve")
        self.assertIn("serving; status Advertising", serve.stdout.readline())
        scan = self.step("scan", "--wait", str(WAIT))
        self.assertTrue(scan.startswith("advertising: 88:6B:3E:39:4A:5B (public), connectable, anyone may "
                                        "connect\n"), scan)
        self.assertIn('  name: "KELU Pane"\n', scan)
        self.assertEqual(self.step("connect"), "connected from %s\n" % PHONE)
        found = self.step("discover")
        self.assertIn("service 180a (Device Information)  (handle 10)\n"
                      "     12  2a25 (Serial Number)  [read]\n", found)
        self.assertIn("     %d  6e400003b5a3f393e0a9e50e24dcca9e (UART TX)  [read, indicate]  cccd 29\n"
                      % UART_TX, found)
        # By UUID and by handle.
        serial = '12: 4b 45 4c 55 2d 53 49 4d 2d 30 30 30 31  "KELU-SIM-0001"\n'
        self.assertEqual(self.step("read", "2a25"), serial)
        self.assertEqual(self.step("read", "12"), serial)

        watch = self.background("phone", "subscribe", "6e400003-b5a3-f393-e0a9-e50e24dcca9e", "--indicate",
                                "--count", "1", "--duration", str(WAIT))
        self.assertEqual(watch.stdout.readline(), "%d: indications on\n" % UART_TX)
        self.assertEqual(self.step("write", str(UART_RX), "--text", "echo me"),
                         '%d: wrote 65 63 68 6f 20 6d 65  "echo me"\n' % UART_RX)
        # The host's echo comes back as an indication, which the verb confirms.
        out, err = watch.communicate(timeout=WAIT)
        self.assertEqual((watch.returncode, err), (0, ""))
        self.assertRegex(out, r'^\[ *\d+\.\d{3}\] %d: 65 63 68 6f 20 6d 65  "echo me"\n$' % UART_TX)
        self.assertIn("Nordic UART Uart Rx: %s ('echo me')" % b"echo me".hex(), serve.stdout.readline())
        # Device Name, which discover lists at handle 3 as [read]: refused as a phone expects.
        for attribute in ("3", "2a00"):
            status, out, err = self.phone("write", attribute, "--text", "hello")
            self.assertEqual((status, out, err), (1, "", "kelu-host phone: the device refused the write to 3: "
                                                     "ATT error 3 (write not permitted)\n"))

        paired = self.step("pair")
        keys = self.daemon.run_dir / "phone-keys.json"
        shown = ".kelu-sim/current/phone-keys.json"  # the run folder as the verb found it
        self.assertEqual(paired, "paired (secure connections): device identity 88:6B:3E:39:4A:5B; keys kept "
                                 "in %s\n" % shown)
        self.assertEqual(stat.S_IMODE(keys.stat().st_mode), 0o600)
        self.assertEqual(set(json.loads(keys.read_text())),
                         {"ltk", "ediv", "rand", "irk", "identity", "phone_identity"})
        self.assertEqual(self.step("disconnect"), "disconnected\n")
        # Bonded: a private address, and only the bonded phone may connect; it comes back encrypted.
        scan = self.step("scan", "--wait", str(WAIT))
        self.assertRegex(scan, r"^advertising: [0-9A-F:]{17} \(random\), connectable, bonded phones only\n")
        self.assertEqual(self.step("connect"), "connected from %s\nencrypted with the keys of the last pairing "
                                               "(%s)\n" % (PHONE, shown))
        self.assertEqual(self.step("disconnect"), "disconnected\n")
        # The device reported the phone to its host once the link was encrypted, after the bonded advertising.
        serve.terminate()
        pushed = serve.communicate(timeout=WAIT)[0].splitlines()
        self.assertIn("status: Connectable", pushed)
        after = pushed[pushed.index("status: Connectable"):]
        self.assertIn("status: Connected  %s" % PHONE, after)

    def test_bad_arguments_and_no_simulator_get_one_line(self):
        cases = [
            (("--identity", "C0:11", "scan"), 2, "bad address 'C0:11'"),
            (("read", "nohandle"), 2, "bad attribute 'nohandle'"),
            (("read", "0"), 2, "bad attribute '0'"),
            (("write", "26", "xyz"), 2, "bad value 'xyz'"),
            # Past the socket's line: refused at once, not waited on as a write the simulator never answered.
            (("write", "26", "00" * 50000), 2, "past ble.sock's line limit of 65536 bytes; nothing sent"),
            (("--run-dir", str(self.daemon.folder / "nowhere"), "scan"), 3, "no simulator's ble.sock at"),
        ]
        for args, status, reason in cases:
            with self.subTest(args=args):
                got, out, err = self.phone(*args)
                self.assertEqual((got, out), (status, ""), err)
                self.assertIn(reason, err.splitlines()[-1])
                self.assertTrue(re.match(r"^kelu-host phone", err.splitlines()[-1]), err)


@requires(image_missing(PRODUCT_IMAGE))
class UnansweredWriteTest(PhoneTestBase):
    """A phone that wrote before the host served BLE: the device never answers that write, and the phone,
    keeping ATT's rule of one request at a time, refuses its next ones until it connects afresh; the
    refusal says what is outstanding, since when, and how to start afresh."""

    def write_unanswered(self, handle, value):
        """A Write Request straight on ble.sock, whose answer nobody waits for."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(WAIT)
            sock.connect(str(self.daemon.run_dir / "ble.sock"))
            sock.sendall(json.dumps({"op": "write", "handle": handle, "value": value.hex(), "response": True,
                                     "id": 1}).encode() + b"\n")
            with sock.makefile("rb") as lines:
                while True:
                    reply = json.loads(lines.readline())
                    if reply.get("id") == 1:
                        break
        self.assertTrue(reply["ok"], reply)

    def test_a_write_before_the_host_serves_is_outstanding_until_the_phone_connects_afresh(self):
        for verb in (("ble", "init"), ("ble", "enable")):
            status, out, err = kelu_host(*verb, cwd=self.daemon.folder)
            self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(self.step("connect"), "connected from %s\n" % PHONE)
        self.write_unanswered(UART_RX, b"too early")
        time.sleep(1.0)  # the refusal tells how long it has been outstanding
        serve = self.background("ble", "serve")
        self.assertIn("serving; status Connected", serve.stdout.readline())
        refusal = re.compile(r"^kelu-host phone: write refused: a Write Request to handle %d is outstanding, "
                             r"sent (\d+\.\d) s ago and never answered \(ATT allows one request at a time, and "
                             r"one left unanswered ends the bearer's use\): `kelu-host phone disconnect`, then "
                             r"`kelu-host phone connect`, starts afresh\n$" % UART_RX)
        for step in (("write", str(UART_RX), "--text", "in time"), ("subscribe", str(UART_TX), "--duration", "0")):
            with self.subTest(step=step):
                status, out, err = self.phone(*step)
                self.assertEqual((status, out), (1, ""), err)
                found = refusal.match(err)
                self.assertIsNotNone(found, err)
                self.assertGreaterEqual(float(found.group(1)), 1.0)
        self.assertEqual(self.step("disconnect"), "disconnected\n")
        self.assertEqual(self.step("connect"), "connected from %s\n" % PHONE)
        self.assertEqual(self.step("write", str(UART_RX), "--text", "in time"),
                         '%d: wrote 69 6e 20 74 69 6d 65  "in time"\n' % UART_RX)
        serve.terminate()
        self.assertIn("Nordic UART Uart Rx: %s ('in time')" % b"in time".hex(), serve.communicate(timeout=WAIT)[0])


if __name__ == "__main__":
    unittest.main()
