"""`kelu-host lights` on the product image through the host daemon: presets and brightness reach the
status light, what the device would drop is refused by the verb with nothing sent, a bad message sent raw
through the host socket gets the device's log line, and --watch shows the light."""

import json
import signal
import socket
import subprocess
import sys
import time
import unittest

from tests.blackbox.support.device_time import wait_device_ms
from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env, kelu_host
from tests.blackbox.support.simulator import PRODUCT_IMAGE, log_record
from tests.blackbox.test_status_lights import settled
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
INPUT, STATUS_LIGHTS = 0, 3


class ProductDaemon(HostDaemon):
    """`kelu-host run` on the product image; synchronised once its Input and StatusLights are ready."""

    def __init__(self):
        super().__init__(image=PRODUCT_IMAGE)

    def wait_synced(self, timeout):
        from kelu_host.client import ClientError

        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("kelu-host run ended (%d):\n%s" % (self.proc.returncode, self.output()))
            try:
                with self.client() as c:
                    last = c.state()
                if last["link"] == "synced" and {INPUT, STATUS_LIGHTS} <= set(last["device_ready"]):
                    return last
            except ClientError:
                pass
            time.sleep(0.05)
        raise AssertionError("no synchronised link (%s):\n%s" % (last, self.output()))

    def control(self, request):
        """One request on the board's control socket of the daemon's kelu-sim; the reply."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(WAIT)
            sock.connect(str(self.run_dir / "control.sock"))
            sock.sendall(json.dumps(request).encode() + b"\n")
            with sock.makefile("rb") as lines:
                for line in lines:
                    message = json.loads(line)
                    if "event" not in message:
                        return message
        raise AssertionError("no reply to %r" % (request,))


@requires(image_missing(PRODUCT_IMAGE))
class LightsVerbTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = ProductDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def lights(self, *args):
        return kelu_host("lights", *args, cwd=self.daemon.folder)

    def shown(self, t0, count=1):
        """The settled colours from simulated time t0 on, once there are `count`."""
        deadline = time.monotonic() + WAIT
        while True:
            reply = self.daemon.control({"op": "lights_history"})
            colours = [c for t, c in settled(reply) if t >= t0]
            if len(colours) >= count or time.monotonic() > deadline:
                return colours
            time.sleep(0.05)

    def clear(self):
        return self.daemon.control({"op": "lights_history", "clear": True})["now_ms"]

    def test_preset_and_brightness_reach_the_light(self):
        self.assertEqual(self.lights("brightness", "100")[0], 0)
        t0 = self.clear()
        status, out, err = self.lights("preset", "static", "--color", "#FFA51E")
        self.assertEqual(status, 0, err)
        self.assertIn("static #FFA51E", out)
        self.assertEqual(self.shown(t0), [(255, 165, 30)])
        t0 = self.clear()
        status, out, err = self.lights("brightness", "50")
        self.assertEqual((status, out.strip()), (0, "status light: brightness 50 %"), err)
        self.assertEqual(self.shown(t0), [(60, 39, 7)])
        t0 = self.clear()
        self.assertEqual(self.lights("preset", "blink", "--color", "00ff00")[0], 0)
        self.assertEqual(self.shown(t0, 2)[:2], [(0, 60, 0), (0, 0, 0)])
        self.assertEqual(self.lights("preset", "off")[0], 0)
        self.assertEqual(self.lights("brightness", "100")[0], 0)

    def test_the_verb_refuses_what_the_device_would_drop(self):
        self.assertEqual(self.lights("preset", "static", "--color", "010203")[0], 0)
        wait_device_ms(self.daemon.control, 200)
        t0 = self.clear()
        for args, reason in ((("preset", "sparkle"), "unknown preset 'sparkle'"),
                             (("preset", "blink", "--color", "12zz56"), "bad colour '12zz56'"),
                             (("preset", "blink", "--color", "FFF"), "bad colour 'FFF'"),
                             (("brightness", "101"), "brightness 101 out of range 0 to 100"),
                             (("brightness", "-1"), "out of range"),
                             (("brightness", "half"), "bad brightness 'half'"),
                             ((), "an action (preset or brightness) or --watch is needed")):
            with self.subTest(args=args):
                status, out, err = self.lights(*args)
                self.assertEqual(status, 2, out)
                self.assertIn(reason, err)
        wait_device_ms(self.daemon.control, 300)
        self.assertEqual(self.shown(t0, 0), [], "nothing reached the light")

    def test_a_raw_bad_message_gets_the_devices_line(self):
        with self.daemon.client() as c:
            c.send("StatusLights", bytes((0, 5, 0, 0, 255, 255)))
            c.send("StatusLights", bytes((1, 200, 0, 0, 0, 0)))
        self.assertTrue(self.daemon.wait_log(log_record("E", "StatusLights", "Bad preset 5, dropped"), WAIT))
        self.assertTrue(self.daemon.wait_log(log_record("E", "StatusLights", "Bad brightness 200, dropped"),
                                             WAIT))

    def test_watch_shows_each_colour_as_text_without_a_terminal(self):
        watcher = subprocess.Popen([sys.executable, str(KELU_HOST), "lights", "--watch"],
                                   cwd=self.daemon.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=host_env())
        self.addCleanup(watcher.kill)
        lines = [watcher.stdout.readline()]  # the colour shown when it connected
        self.assertRegex(lines[0], r"^\[ *\d+\.\d{3}\] #[0-9A-F]{6}  red ")
        self.assertEqual(self.lights("preset", "static", "--color", "204060")[0], 0)
        while "#204060" not in lines[-1]:
            line = watcher.stdout.readline()
            self.assertTrue(line, "the watch ended: %s" % lines)
            lines.append(line)
        self.assertEqual(lines[-1].split("] ", 1)[1], "#204060  red  32  green  64  blue  96\n")
        watcher.send_signal(signal.SIGINT)  # Ctrl-C
        out, err = watcher.communicate(timeout=WAIT)
        self.assertEqual(watcher.returncode, 0, err)
        self.assertNotIn("\x1b[", "".join(lines) + out, "no colours into a pipe")
        self.assertEqual(self.lights("preset", "off")[0], 0)

    def test_watch_without_a_simulator_says_so(self):
        status, _, err = kelu_host("lights", "--watch", "--run-dir", str(self.daemon.folder / "nowhere"),
                                   cwd=self.daemon.folder)
        self.assertEqual(status, 3)
        self.assertIn("no simulator's control socket", err)


if __name__ == "__main__":
    unittest.main()
