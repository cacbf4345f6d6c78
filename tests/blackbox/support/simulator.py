"""Starting kelu-sim for a test and reading its log port (standard output)."""

import json
import os
import select
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from tests.blackbox.support.device_time import HOST_BOUND, POLL, wait_device_event

PRODUCT_IMAGE = "kelu-sim"
# The product's firmware with the black-box test services in its service table (tests/blackbox/image).
TEST_IMAGE = "kelu-sim-test"
# The product's firmware on a flash that loses one store's writes when KELU_SIM_STORE_FAULT names it
# (sim/models/flash_store_faults.cpp): the power-cut campaign's own test.
FAULTS_IMAGE = "kelu-sim-faults"


def build_dir():
    return Path(os.environ.get("KELU_BINARY_DIR", "build/sim"))


def kelu_sim_path(image=PRODUCT_IMAGE):
    return build_dir() / "sim" / image


def build_hash():
    """The short git hash the build put into the firmware: the host must answer the handshake with it."""
    return (build_dir() / "git_hash").read_text().strip()


def log_record(level, tag, message):
    """The bytes of one log record after its tick: level letter, tag, message, line end (colours included)."""
    return b"[%s][%s] \x1b[0m%s\r\n" % (level.encode(), tag.encode(), message.encode())


class Simulator:
    """A kelu-sim process with a fresh run directory; the log is collected as bytes.

    By default the log is read only while a test waits in read_until. With follow=True a thread reads it all
    the time, so a long or chatty run never fills the pipe and stalls the simulated log port.
    """

    def __init__(self, *args, image=PRODUCT_IMAGE, follow=False, prefix=(), pass_fds=()):
        """prefix: a command that runs kelu-sim (`ip netns exec NS`), which must exec it in its place; pass_fds:
        descriptors kelu-sim inherits (--flash-fd)."""
        self.run_dir = tempfile.TemporaryDirectory(prefix="kelu-sim-")
        self.log = b""
        self._errors = None
        self._log_changed = threading.Condition()
        self._log_ended = False
        self.proc = subprocess.Popen(
            [*prefix, str(kelu_sim_path(image)), "--run-dir", self.run_dir.name, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, pass_fds=pass_fds)
        self._follower = None
        if follow:
            self._follower = threading.Thread(target=self._follow, name="kelu-sim-log", daemon=True)
            self._follower.start()

    def wait_for_socket(self, name, timeout=10.0):
        """The path of the run folder's socket `name` ("link" or "control") once kelu-sim listens on it."""
        path = os.path.join(self.run_dir.name, name + ".sock")
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if self.proc.poll() is not None:
                raise AssertionError("kelu-sim exited (%d) before opening its %s socket; %s"
                                     % (self.proc.returncode, name, self.errors_text()))
            if time.monotonic() > deadline:
                raise AssertionError("no %s socket after %.0f s" % (name, timeout))
            time.sleep(0.02)
        return path

    def wait_for_link_socket(self, timeout=10.0):
        """The link socket's path once kelu-sim listens on it."""
        return self.wait_for_socket("link", timeout)

    def connect_host(self, git_hash=None, timeout=10.0, **kwargs):
        """The host tool's link on the link socket, started (a --wait-for-host chip powers on now); kwargs go
        to Link."""
        from kelu_host.link import Link

        path = self.wait_for_link_socket(timeout)
        return Link.connect(path, git_hash or build_hash(), **kwargs).start()

    def control(self, request, timeout=10.0):
        """One request on the board's control socket (a dict, sent as a JSON line); its reply as a dict.
        Event lines that come before the reply are skipped."""
        path = self.wait_for_socket("control", timeout)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(path)
            sock.sendall(json.dumps(request).encode() + b"\n")
            with sock.makefile("rb") as lines:
                for line in lines:
                    message = json.loads(line)
                    if "event" not in message:
                        return message
        raise AssertionError("the control socket closed before replying to %r" % (request,))

    def _follow(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._log_changed:
                if not chunk:
                    self._log_ended = True
                else:
                    self.log += chunk
                self._log_changed.notify_all()
            if not chunk:
                return

    def read_until(self, needle, timeout=30.0, start=0):
        """Collects the log until it holds `needle` (bytes) at or after offset `start`; False on time-out or
        exit."""
        deadline = time.monotonic() + timeout
        if self._follower is not None:
            with self._log_changed:
                while self.log.find(needle, start) < 0:
                    left = deadline - time.monotonic()
                    if left <= 0 or self._log_ended:
                        return False
                    self._log_changed.wait(left)
                return True
        fd = self.proc.stdout.fileno()
        while self.log.find(needle, start) < 0:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return self.log.find(needle, start) >= 0
                self.log += chunk
        return True

    def read_until_device(self, needle, within_ms, start=0, timeout=HOST_BOUND):
        """As read_until, bounded by the device's clock: False once `within_ms` of its time have passed without
        `needle` (a loaded host may hold the device back for long); fails after `timeout` host seconds."""
        return wait_device_event(self.control, lambda: self.read_until(needle, POLL, start), within_ms, timeout)

    def log_text(self):
        return self.log.decode(errors="replace")

    def errors_text(self):
        """kelu-sim's standard error, where it says why it refused or failed, once it has ended; before that,
        a note that it still runs."""
        if self.proc.poll() is None:
            return "(kelu-sim still runs: its standard error is read once it has ended)"
        if self._errors is None:
            self._errors = b"" if self.proc.stderr.closed else self.proc.stderr.read()
        return "its standard error: %r" % self._errors.decode(errors="replace")

    def report(self):
        """What a failed boot's assertion shows: the exit status, the standard error and the log."""
        status = self.proc.poll()
        return "kelu-sim %s; %s; its log:\n%s" % ("runs" if status is None else "exited (%d)" % status,
                                                  self.errors_text(), self.log_text())

    def stop(self):
        """Power off (SIGTERM); the exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        if self._follower is not None:
            self._follower.join(5)
        self.errors_text()  # kept for report()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.run_dir.cleanup()
        return status
