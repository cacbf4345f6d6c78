"""`kelu-host run` started for a test: the host tool's daemon holding the link of a kelu-sim, in a folder of
its own (its .kelu-sim/current, runs and flash), reached through its host socket as any verb reaches it."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tests.blackbox.support.simulator import TEST_IMAGE, build_dir, kelu_sim_path

SOURCE_DIR = Path(__file__).resolve().parents[3]
KELU_HOST = SOURCE_DIR / "tools" / "kelu-host"


def kelu_host(*args, cwd, timeout=60.0):
    """One kelu-host verb run to its end: (exit status, stdout, stderr)."""
    proc = subprocess.run([sys.executable, str(KELU_HOST), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env=host_env())
    return proc.returncode, proc.stdout, proc.stderr


def host_env():
    env = dict(os.environ)
    env.pop("KELU_RUN_BASE", None)  # every folder's own .kelu-sim
    env["KELU_BINARY_DIR"] = str(build_dir().resolve())
    return env


def process_ended(pid):
    """True once pid is gone or a zombie nobody has reaped yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def firmware_log_tail(state, size=6000):
    """The end of the device's log port, as a failed boot's report: a crash says why there."""
    path = (state or {}).get("log")
    if not path:
        return ""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - size))
            return "\n--- the device's log (its end) ---\n" + f.read().decode(errors="replace")
    except OSError as e:
        return "\n--- the device's log: %s ---" % e


# A boot that a stall of the host spoiled is made again this many times before it fails.
BOOT_REPEATS = 1
# The device's silence the daemon waits for before it calls the link stopped, and some more: how much longer
# (device time) a boot that met a host stall is waited for, to learn whether the device stopped its link.
STOP_VERDICT_MS = 20000


class StoppedAfterStall(AssertionError):
    """The device stopped the link (or never finished the handshake) during or right after a stall of the
    host: a loaded host, not a faulty device."""


def stopped_after_stall(state):
    """The host's stall a stopped link's state names as what the stop came after, or None."""
    if not state or state.get("link") != "stopped":
        return None
    return (state.get("error") or {}).get("after_stall")


def met_stall(state):
    """Whether a synchronised link's state shows a stall of the host: one the reader has counted, or one the
    daemon tells as under way (the reader not back at the socket yet, so not counted) or not yet confirmed."""
    if not state:
        return False
    return bool((state.get("stalls") or {}).get("count")) or (state.get("doubt") or {}).get("link") == "unconfirmed"


def wait_stop_verdict(daemon, give_up=120.0):
    """The host's stall a stop of the device's link came after, as the daemon tells it: a link still synced
    after a stall of the host is waited for until the device's silence would have been told (device time);
    None for a link that is up or stopped otherwise."""
    deadline = time.monotonic() + give_up
    until = None
    while True:
        with daemon.client() as c:
            state = c.state()
        stall = stopped_after_stall(state)
        if stall is not None or state["link"] != "synced" or not met_stall(state):
            return stall
        if state.get("device_ms") is None or time.monotonic() > deadline:
            return None
        if until is None:
            until = state["device_ms"] + STOP_VERDICT_MS
        elif state["device_ms"] >= until:
            return None
        time.sleep(0.1)


class HostDaemon:
    """`kelu-host run` on the test image in a temporary folder, with its test hooks; `client()` connects to
    its host socket. The run's own output is collected in a file."""

    # The channels whose readiness means the image is up (the test image's).
    ready_channels = frozenset((3, 10))

    def __init__(self, *args, image=TEST_IMAGE, folder=None, timeout=20.0, prefix=(), env=None):
        """prefix: a command that runs the daemon (`ip netns exec NS`), which must exec it in its place; env:
        variables added to the environment of the daemon and of the simulator it starts."""
        self._tmp = None
        if folder is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="kelu-host-")
            folder = self._tmp.name
        self.folder = Path(folder)
        sim = [] if "--attach" in args else ["--sim", str(kelu_sim_path(image).resolve())]
        self._command = [*prefix, sys.executable, str(KELU_HOST), "run", *sim, "--test-hooks", "--quiet-frames",
                         *args]
        self._env = dict(host_env(), **(env or {}))
        self.repeated_boots = []  # the failures of the boots made again
        self._start()
        self.state = self._wait_booted(timeout)
        self.run_dir = Path(self.state["run_dir"])

    def _start(self):
        self.output_path = self.folder / ("run-output-%d.txt" % time.monotonic_ns())
        self._output = open(self.output_path, "wb")
        self.proc = subprocess.Popen(self._command, cwd=self.folder, stdout=self._output, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=self._env)

    def _wait_booted(self, timeout):
        """wait_synced; a boot the device's link stopped on after a stall of the host is made again (a new
        daemon, as the first was started), BOOT_REPEATS times, and then fails saying so. On any failure the
        daemon is stopped."""
        try:
            while True:
                try:
                    return self.wait_synced(timeout)
                except StoppedAfterStall as e:
                    if len(self.repeated_boots) >= BOOT_REPEATS:
                        raise StoppedAfterStall("the boot was spoiled by a stall of the host %d times; the last: %s"
                                                % (len(self.repeated_boots) + 1, e)) from None
                    self.repeated_boots.append(str(e).split("\n", 1)[0])
                    self.stop()
                    self._start()
        except BaseException:
            self.stop()
            raise

    def client(self):
        from kelu_host.client import connect

        return connect(self.folder / ".kelu-sim" / "current")

    def wait_synced(self, timeout):
        """The daemon's state once its link is synchronised and the test image's channels are ready."""
        from kelu_host.client import ClientError

        deadline = time.monotonic() + timeout
        last = None
        verdict_at = None  # the device time by which a link the device stopped after a stall is told
        while time.monotonic() < deadline or self._verdict_pending(last, verdict_at):
            if self.proc.poll() is not None:
                raise AssertionError("kelu-host run ended (%d):\n%s" % (self.proc.returncode, self.output()))
            try:
                with self.client() as c:
                    last = c.state()
                if last["pid"] != self.proc.pid:
                    pass  # the daemon this one replaces (run --restart), still going
                elif last["link"] == "synced" and self.ready_channels <= set(last["device_ready"]):
                    return last
                elif last["link"] == "stopped":
                    break
            except ClientError:
                pass
            if verdict_at is None and time.monotonic() >= deadline and last and last.get("device_ms") is not None:
                verdict_at = last["device_ms"] + STOP_VERDICT_MS
            time.sleep(0.05)
        failure = StoppedAfterStall if stopped_after_stall(last) else AssertionError
        raise failure("no synchronised link (%s):\n%s%s" % (last, self.output(), firmware_log_tail(last)))

    @staticmethod
    def _verdict_pending(last, verdict_at):
        """Past the time given: a boot that met a stall of the host, whose link is not stopped yet, is waited
        for until the device's silence would have been told (device time)."""
        if not last or last.get("link") != "synced" or not met_stall(last):
            return False
        return verdict_at is None or (last.get("device_ms") or 0.0) < verdict_at

    def control(self, request, timeout=20.0):
        """The reply of the board's control socket to one request (its events skipped)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(str(self.run_dir / "control.sock"))
            sock.sendall(json.dumps(request).encode() + b"\n")
            with sock.makefile("rb") as lines:
                for line in lines:
                    reply = json.loads(line)
                    if "event" not in reply:
                        return reply
        raise AssertionError("no reply from the control socket to %s" % request)

    def output(self):
        if not self._output.closed:
            self._output.flush()
        return self.output_path.read_text(errors="replace")

    def log(self):
        """kelu-sim's log port, as the run writes it to its run folder."""
        try:
            return (self.run_dir / "log.txt").read_bytes()
        except OSError:
            return b""

    def wait_log(self, needle, timeout):
        deadline = time.monotonic() + timeout
        while needle not in self.log():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self, timeout=20.0):
        """SIGTERM, as a user's kill would send it; the exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._output.close()
        return status

    def finish(self):
        """Stops the daemon and removes its folder; a daemon that did not end cleanly fails the caller."""
        status = self.stop()
        output = self.output()
        self.cleanup()
        if status != 0:
            raise AssertionError("kelu-host run ended with %d:\n%s" % (status, output))

    def cleanup(self):
        self.stop()
        if self._tmp is not None:
            self._tmp.cleanup()
