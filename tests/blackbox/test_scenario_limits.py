"""kelu-sim's refusal of scenario files at the edges: numbers past the range of a double, both ends of every
range, and keys given twice; each ends kelu-sim with status 2 and one line, before the device starts."""

import json
import os
import subprocess
import tempfile
import unittest

from tests.blackbox.support.simulator import kelu_sim_path
from tests.blackbox.test_wifi import run_sim_on_scenario
from tests.blackbox.support.prerequisites import image_missing, requires

AP = {"ssid": "A", "security": "wpa2", "passphrase": "12345678"}


def with_ap(**fields):
    return json.dumps({"access_points": [dict(AP, **fields)]})


@requires(image_missing())
class ScenarioLimitsTest(unittest.TestCase):
    def run_sim(self, text):
        return run_sim_on_scenario(text)

    def test_out_of_range_and_twice_given_values_are_refused_in_one_line(self):
        cases = [
            ("number past double", '{"netproc": {"latency_ms": 1e400}}', "bad JSON"),
            ("negative number past double", '{"netproc": {"latency_ms": -1e400}}', "bad JSON"),
            ("channel 0", with_ap(channel=0), "access_points[0].channel: must be an integer in 1..14"),
            ("channel 15", with_ap(channel=15), "access_points[0].channel: must be an integer in 1..14"),
            ("channel past 64 bits", with_ap(channel=2 ** 64), "access_points[0].channel"),
            ("latency below 0", '{"netproc": {"latency_ms": -1}}', "netproc.latency_ms"),
            ("latency above its range", '{"netproc": {"latency_ms": 10001}}', "netproc.latency_ms"),
            ("rssi above 0", with_ap(rssi=1), "access_points[0].rssi"),
            ("key twice at the top", '{"netproc": {}, "netproc": {}}', 'key "netproc" given more than once'),
            ("key twice inside", '{"access_points": [{"ssid": "A", "ssid": "B", "security": "open"}]}',
             'key "ssid" given more than once'),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                status, stderr, path = self.run_sim(text)
                self.assertEqual(status, 2, stderr)
                self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
                self.assertIn("kelu-sim: bad --scenario: %s: " % path, stderr)
                self.assertIn(reason, stderr)

    def test_both_ends_of_the_channel_range_are_taken(self):
        for channel in (1, 14):
            with self.subTest(channel=channel):
                with tempfile.TemporaryDirectory(prefix="kelu-sim-") as run:
                    path = os.path.join(run, "scenario.json")
                    with open(path, "w") as f:
                        f.write(with_ap(channel=channel))
                    proc = subprocess.Popen([str(kelu_sim_path()), "--run-dir", run, "--scenario", path,
                                             "--wait-for-host"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
                    try:
                        # A scenario that is taken: kelu-sim waits for its host on the link socket.
                        link = os.path.join(run, "link.sock")
                        while not os.path.exists(link) and proc.poll() is None:
                            try:
                                proc.wait(0.02)
                            except subprocess.TimeoutExpired:
                                pass
                        self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
                    finally:
                        proc.terminate()
                        proc.wait(20)
                        proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
