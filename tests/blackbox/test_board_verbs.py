"""`kelu-host board` on the product image: buttons, switch and encoder worked through the run's control socket
give the device's input events as `kelu-host events` prints them (a click held past the input debounce gives
its press and its release), and bad arguments or a missing simulator get one line."""

import json
import os
import re
import select
import socket
import subprocess
import sys
import time
import unittest

from tests.blackbox.support.host_daemon import KELU_HOST, host_env, kelu_host
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_status_lights_verbs import ProductDaemon
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
LINE = re.compile(r"^\[ *\d+\.\d{3}\] (.*)$")


@requires(image_missing(PRODUCT_IMAGE))
class BoardVerbTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = ProductDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def board(self, *args):
        return kelu_host("board", *args, cwd=self.daemon.folder)

    def test_each_input_gives_its_events(self):
        # The verb's arguments, what it prints, and the events the device sends for it.
        cases = [
            (("button", "ok", "click"), "button Ok click (held 100 ms)", ["button Ok press", "button Ok release"]),
            (("button", "Back", "press"), "button Back press", ["button Back press"]),
            (("button", "back", "release"), "button Back release", ["button Back release"]),
            (("button", "start", "click", "--hold", "60"), "button Start/Pause click (held 60 ms)",
             ["button Start press", "button Start release"]),
            (("switch", "apps"), "switch Apps", ["switch Apps"]),
            (("switch", "Kelu"), "switch Kelu", ["switch Kelu"]),
            (("encoder", "5"), "encoder +5", ["encoder +5"]),
            (("encoder", "-2"), "encoder -2", ["encoder -2"]),
        ]
        events = subprocess.Popen([sys.executable, str(KELU_HOST), "events"], cwd=self.daemon.folder,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=host_env())
        self.addCleanup(events.wait)
        self.addCleanup(events.kill)
        self.assertIn("waiting for input events", events.stderr.readline())
        lines = Lines(events.stdout.fileno())
        for args, printed, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.board(*args), (0, printed + "\n", ""))
                # One input at a time: the next only once this one's events are out, so that two encoder
                # turns close together on a loaded machine do not reach the device as one.
                seen = lines.take(len(expected))
                self.assertEqual(seen, expected)

    def test_bad_arguments_and_no_simulator_get_one_line(self):
        cases = [
            (("button", "Menu", "click"), 2, "unknown button 'Menu' (Ok, Back, Start)"),
            (("button", "Ok", "tap"), 2, "invalid choice: 'tap'"),
            (("button", "Ok", "click", "--hold", "-1"), 2, "-1 ms out of range: 0 to 60000 ms"),
            (("button", "Ok", "click", "--hold", "nan"), 2, "nan ms out of range: 0 to 60000 ms"),
            (("switch", "Middle"), 2, "unknown position 'Middle' (Kelu, Status, Off, Apps, Settings)"),
            (("encoder", "0"), 2, "steps 0 out of range: a whole number, 1 to 65535 either way"),
            (("encoder", "70000"), 2, "steps 70000 out of range"),
            (("encoder", "two"), 2, "bad steps 'two'"),
            (("--run-dir", str(self.daemon.folder / "nowhere"), "switch", "Off"), 3,
             "no simulator's control.sock at"),
        ]
        for args, status, reason in cases:
            with self.subTest(args=args):
                got, out, err = self.board(*args)
                self.assertEqual((got, out), (status, ""), err)
                self.assertIn(reason, err.splitlines()[-1])
                self.assertTrue(err.splitlines()[-1].startswith("kelu-host board"), err)

    def ok_pin(self):
        """(level, driven) of the Ok button's pin as the board has it."""
        reply = self.daemon.control({"op": "pin_get", "pin": "gpio_sw_ok"})
        self.assertTrue(reply["ok"], reply)
        return reply["level"], reply["driven"]

    def wait_ok_pin(self, expected, why):
        deadline = time.monotonic() + WAIT
        while self.ok_pin() != expected:
            if time.monotonic() > deadline:
                self.fail("the Ok pin is %r, not %r, %s" % (self.ok_pin(), expected, why))
            time.sleep(0.05)

    def test_a_hold_ends_with_its_client(self):
        pressed, released = (0, True), (1, False)
        self.addCleanup(self.daemon.control, {"op": "button", "name": "Ok", "action": "release"})
        press = {"op": "button", "name": "Ok", "action": "press"}
        # A press made for as long as its client stays is let go when the client goes, unless another client
        # has pressed the button since; a plain press stays.
        cases = [(True, None, released), (False, None, pressed), (True, press, pressed)]
        for while_connected, meanwhile, after in cases:
            with self.subTest(while_connected=while_connected, meanwhile=meanwhile):
                request = dict(press, while_connected=True) if while_connected else press
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                    sock.settimeout(WAIT)
                    sock.connect(str(self.daemon.run_dir / "control.sock"))
                    sock.sendall(json.dumps(request).encode() + b"\n")
                    with sock.makefile("rb") as lines:
                        reply = next(m for m in map(json.loads, lines) if "event" not in m)
                    self.assertTrue(reply["ok"], reply)
                    self.assertEqual(self.ok_pin(), pressed)
                    if meanwhile:
                        self.assertTrue(self.daemon.control(meanwhile)["ok"])
                self.wait_ok_pin(after, "after its client went")
                time.sleep(0.2)
                self.assertEqual(self.ok_pin(), after)
                self.daemon.control({"op": "button", "name": "Ok", "action": "release"})
        # The verb's click, killed while it holds the button, leaves it let go.
        click = subprocess.Popen([sys.executable, str(KELU_HOST), "board", "button", "Ok", "click", "--hold", "60000"],
                                 cwd=self.daemon.folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=host_env())
        self.addCleanup(click.wait)
        self.addCleanup(click.kill)
        self.wait_ok_pin(pressed, "while the click holds it")
        click.kill()
        click.wait()
        self.wait_ok_pin(released, "once the click was killed")
        for bad in ({"while_connected": 1}, {"while_connected": True, "action": "release"}):
            with self.subTest(request=bad):
                reply = self.daemon.control(dict({"op": "button", "name": "Ok", "action": "press"}, **bad))
                self.assertFalse(reply["ok"], reply)
                self.assertIn("while_connected", reply["error"])
                self.assertEqual(self.ok_pin(), released)


class Lines:
    """The events verb's lines, read straight from its pipe: a buffered reader would hide lines it has
    taken in from select()."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""

    def take(self, count):
        """The event texts of the next count lines; fails the test when they do not come."""
        while self.data.count(b"\n") < count:
            ready, _, _ = select.select([self.fd], [], [], WAIT)
            chunk = os.read(self.fd, 4096) if ready else b""
            if not chunk:
                raise AssertionError("%d events expected, got %r" % (count, self.data))
            self.data += chunk
        lines = self.data.split(b"\n")
        self.data = b"\n".join(lines[count:])
        texts = [LINE.match(line.decode()) for line in lines[:count]]
        if not all(texts):
            raise AssertionError("not event lines: %r" % lines[:count])
        return [m.group(1) for m in texts]


if __name__ == "__main__":
    unittest.main()
