"""kelu-sim boots the image: start-up order on the log port, command line, power off."""

import os
import re
import subprocess
import tempfile
import time
import unittest

from tests.blackbox.support.device_time import HOST_BOUND, wait_device_event
from tests.blackbox.support.simulator import Simulator, kelu_sim_path
from tests.blackbox.support.prerequisites import image_missing, requires

# A log record's prefix: tick, colour, "[L][tag] ", colour reset. The message (which may hold line ends of
# its own, like the banner's) runs to the CR LF before the next prefix.
RECORD = re.compile(rb"(?:^|\r\n)(\d+) \x1b\[[0-9;]*m\[([EWIDT])\]\[([^\]]*)\] \x1b\[0m")
# Of the device's time from power-on: start-up is complete well within it.
STARTUP_MS = 10000


def records(log):
    """(level, tag, message) of each record."""
    found = list(RECORD.finditer(log))
    result = []
    for i, m in enumerate(found):
        end = found[i + 1].start() if i + 1 < len(found) else len(log)
        message = log[m.end():end]
        if message.endswith(b"\r\n"):
            message = message[:-2]
        result.append((m.group(2).decode(), m.group(3).decode(), message.decode(errors="replace")))
    return result


@requires(image_missing())
class BootTest(unittest.TestCase):

    def test_start_up_order_on_the_log_port(self):
        sim = Simulator()
        try:
            # The whole line, CR LF included: the bytes arrive at the log port's pace.
            self.assertTrue(sim.read_until_device(b"Startup complete\r\n", STARTUP_MS),
                            sim.log.decode(errors="replace"))
        finally:
            status = sim.stop()
        self.assertEqual(status, 0)
        # Up to the line waited for: a hook's record may already be coming after it.
        recs = records(sim.log[:sim.log.index(b"Startup complete\r\n") + len(b"Startup complete\r\n")])
        tags = [tag for _, tag, _ in recs]
        messages = [message for _, _, message in recs]
        # Lines written before the log port exists never appear.
        for hidden in ("VornHalOs", "VornHalClock"):
            self.assertNotIn(hidden, tags)
        self.assertNotIn("Initializing RNG", messages)
        # The first visible hardware-layer records, then the banner and the system start-up.
        self.assertEqual(recs[0], ("I", "VornHalInterrupt", "Init OK"))
        self.assertEqual(recs[1], ("I", "VornHalResources", "Init OK"))
        self.assertEqual(recs[2][1], "Mellrax")
        self.assertIn("Firmware version:", recs[2][2])
        self.assertEqual(recs[3], ("I", "Mellrax", "Boot mode 0"))
        order = [m for m in messages if m.startswith(("Starting ", "Running ", "Startup complete"))]
        self.assertTrue(order[0].startswith("Starting ") and order[0].endswith(" services"), order)
        running = [i for i, m in enumerate(order) if m.startswith("Running ")]
        self.assertEqual(len(running), 1, order)
        self.assertEqual(order[-1], "Startup complete")
        self.assertLess(running[0], len(order) - 1)
        # Ticks are milliseconds from the scheduler's start and never go back.
        ticks = [int(m.group(1)) for m in RECORD.finditer(sim.log)]
        self.assertEqual(ticks, sorted(ticks))

    def test_bad_arguments_exit_with_2(self):
        for args in (["--no-such-option"], ["--speed", "fast"], ["--on-crash", "reboot"], ["--run-dir"]):
            result = subprocess.run([str(kelu_sim_path()), *args], capture_output=True, timeout=10)
            self.assertEqual(result.returncode, 2, args)

    def test_version(self):
        result = subprocess.run([str(kelu_sim_path()), "--version"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"kelu-sim "), result.stdout)

    def test_log_file_and_run_directory_defaults(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "log.txt")
            sim = Simulator("--log", log)
            try:
                # kelu-sim makes these before the board runs: no device clock to wait on yet.
                deadline = time.monotonic() + HOST_BOUND
                for name in ("flash.bin", "link.sock", "control.sock"):
                    path = os.path.join(sim.run_dir.name, name)
                    while time.monotonic() < deadline and sim.proc.poll() is None:
                        if os.path.exists(path) and (name != "flash.bin" or os.path.getsize(path) > 0):
                            break
                        time.sleep(0.05)
                    self.assertTrue(os.path.exists(path), name)
                text = b""

                def logged():
                    nonlocal text
                    with open(log, "rb") as f:
                        text = f.read()
                    return b"Startup complete" in text

                wait_device_event(sim.control, logged, STARTUP_MS)
                self.assertIn(b"Startup complete", text)
                with open(os.path.join(sim.run_dir.name, "flash.bin"), "rb") as f:
                    self.assertEqual(set(f.read(4096)), {0xFF})
            finally:
                self.assertEqual(sim.stop(), 0)


if __name__ == "__main__":
    unittest.main()
