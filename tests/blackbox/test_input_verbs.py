"""`kelu-host events` on the product image through the host daemon: the events a person makes on the
board's buttons, switch and encoder, one readable line each with its time."""

import re
import select
import subprocess
import sys
import unittest

from tests.blackbox.support.host_daemon import KELU_HOST, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_status_lights_verbs import ProductDaemon
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
LINE = re.compile(r"^\[ *(\d+\.\d{3})\] (.*)$")


@requires(image_missing(PRODUCT_IMAGE))
class EventsVerbTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = ProductDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def test_events_prints_each_event_with_its_time(self):
        expected = ["button Back press", "button Back release", "switch Apps", "switch Kelu", "encoder +5",
                    "encoder -2"]
        verb = subprocess.Popen([sys.executable, str(KELU_HOST), "events", "--count", str(len(expected)),
                                 "--duration", str(WAIT)], cwd=self.daemon.folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=host_env())
        self.addCleanup(verb.kill)
        # It says so once it has subscribed.
        self.assertIn("waiting for input events", verb.stderr.readline())
        printed = []
        for request in ({"op": "button", "name": "Back", "action": "press"},
                        {"op": "button", "name": "Back", "action": "release"},
                        {"op": "switch", "position": "Apps"},
                        {"op": "switch", "position": "Kelu"},
                        {"op": "encoder", "steps": 5},
                        {"op": "encoder", "steps": -2}):
            self.assertTrue(self.daemon.control(request)["ok"], request)
            # One event at a time, in order: the next only once this one's line is out, since on a loaded
            # machine two encoder turns sent close together may reach the device as one.
            ready, _, _ = select.select([verb.stdout], [], [], WAIT)
            self.assertTrue(ready, "no line for %s" % request)
            printed.append(verb.stdout.readline())
        out, err = verb.communicate(timeout=WAIT)
        self.assertEqual(verb.returncode, 0, err)
        out = "".join(printed) + out
        lines = [LINE.match(line) for line in out.splitlines()]
        self.assertEqual(len(lines), len(expected), out)
        self.assertTrue(all(lines), out)
        self.assertEqual([m.group(2) for m in lines], expected)
        times = [float(m.group(1)) for m in lines]
        self.assertEqual(times, sorted(times))

    def test_events_without_a_daemon(self):
        proc = subprocess.run([sys.executable, str(KELU_HOST), "events", "--run-dir",
                               str(self.daemon.folder / "nowhere"), "--duration", "1"],
                              capture_output=True, text=True, env=host_env(), timeout=WAIT)
        self.assertEqual(proc.returncode, 3)
        self.assertIn("no kelu-host daemon", proc.stderr)


if __name__ == "__main__":
    unittest.main()
