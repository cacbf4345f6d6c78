"""Starting kelu-sim for a test and reading its log port (standard output)."""

import os
import select
import subprocess
import tempfile
import time
from pathlib import Path


def kelu_sim_path():
    build = Path(os.environ.get("KELU_BINARY_DIR", "build/sim"))
    return build / "sim" / "kelu-sim"


class Simulator:
    """A kelu-sim process with a fresh run directory; the log is collected as bytes."""

    def __init__(self, *args):
        self.run_dir = tempfile.TemporaryDirectory(prefix="kelu-sim-")
        self.log = b""
        self.proc = subprocess.Popen(
            [str(kelu_sim_path()), "--run-dir", self.run_dir.name, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def read_until(self, needle, timeout=30.0):
        """Collects the log until it holds `needle` (bytes); False on time-out or exit."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while needle not in self.log:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return needle in self.log
                self.log += chunk
        return True

    def stop(self):
        """Power off (SIGTERM); the exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.run_dir.cleanup()
        return status
