"""Network namespaces for the TAP tests: each test makes its own, runs kelu-sim or a tool inside, and removes
them at the end, also when it fails, so that no device, address or frame leaks onto the machine's own
networks."""

import os
import queue
import secrets
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

TOOL = Path(__file__).resolve().parent / "netns_tool.py"
COMMAND_TIMEOUT = 20.0


def namespace_names():
    """The names of the machine's network namespaces, as `ip netns list` gives them."""
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout.split()


def tap_unavailable():
    """Why this machine cannot have TAP tests, or None when it can. Only what the machine cannot have is its
    reason: no root, no /dev/net/tun, or `ip netns add` refused to root with "Operation not permitted" (a
    container without the right to make namespaces). Any other failure of the probe (a time-out, a busy
    netlink, a name in use) is the test's to report: NamespaceProbeFailed, with `ip`'s own message."""
    if os.geteuid() != 0:
        return "TAP tests need root"
    if not os.path.exists("/dev/net/tun"):
        return "TAP tests need /dev/net/tun, which this machine lacks"
    name = "kelu-probe-%d-%s" % (os.getpid(), secrets.token_hex(3))
    try:
        add = _probe_ip("netns", "add", name)
    except NamespaceProbeFailed:
        _probe_ip_quietly("netns", "del", name)  # in case the add got through before the wait gave up
        raise
    if add.returncode != 0:
        if "Operation not permitted" in add.stderr:
            return "network namespaces are not permitted here, even to root: %s" % add.stderr.strip()
        raise NamespaceProbeFailed("ip netns add %s: %s" % (name, add.stderr.strip() or "status %d" % add.returncode))
    remove = _probe_ip("netns", "del", name)
    if remove.returncode != 0:
        raise NamespaceProbeFailed("ip netns del %s: %s" % (name, remove.stderr.strip()))
    return None


class NamespaceProbeFailed(Exception):
    """The probe for network namespaces failed for a reason that is not the machine's."""


def _probe_ip(*args):
    try:
        return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise NamespaceProbeFailed("ip %s did not end within %g s" % (" ".join(args), COMMAND_TIMEOUT))


def _probe_ip_quietly(*args):
    try:
        subprocess.run(["ip", *args], capture_output=True, timeout=COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        pass


def run_group(command, timeout, **kwargs):
    """command run to its end in a process group of its own: the CompletedProcess (text). At the time-out it
    and every process it started (a script's daemon and simulator too) are ended before TimeoutExpired is
    raised."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True, **kwargs) as running:
        try:
            out, err = running.communicate(timeout=timeout)
        except BaseException:
            end_group(running)
            running.communicate()
            raise
    return subprocess.CompletedProcess(running.args, running.returncode, out, err)


def end_group(proc, grace=10.0):
    """Ends proc, started with start_new_session, and every process of its group: SIGTERM to the group, and
    once proc has ended (before it is reaped, so that the group's id is still its own) SIGKILL to whatever of
    the group is left; then reaps it. Nothing when proc has been reaped already."""
    if proc.returncode is not None:
        return
    _signal_group(proc.pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    try:
        while os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
    except ChildProcessError:  # reaped by another wait in the meantime: its group's id is no longer its own
        proc.wait()
        return
    _signal_group(proc.pid, signal.SIGKILL)
    proc.wait()


def _signal_group(pgid, number):
    try:
        os.killpg(pgid, number)
    except ProcessLookupError:
        pass


class Namespace:
    """`ip netns add` on entry (a unique name), `ip netns del` on close; the processes it started inside are
    ended first, each by its own id."""

    def __init__(self, prefix="kelu"):
        self.name = "%s-%d-%s" % (prefix, os.getpid(), secrets.token_hex(3))
        self._procs = []
        self._run_ip("netns", "add", self.name)
        try:
            self.ip("link", "set", "lo", "up")
        except BaseException:
            self._run_ip("netns", "del", self.name)
            raise

    def _run_ip(self, *args):
        proc = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        if proc.returncode != 0:
            raise AssertionError("ip %s: %s" % (" ".join(args), proc.stderr.strip()))
        return proc.stdout

    @property
    def prefix(self):
        """The command prefix that runs a program inside."""
        return ["ip", "netns", "exec", self.name]

    def run(self, *command, timeout=COMMAND_TIMEOUT, check=True):
        """A command inside, run to its end: the CompletedProcess (text). At the time-out the command and
        every process it started (its process group: a script's daemon and simulator too) are ended before
        TimeoutExpired is raised."""
        proc = run_group([*self.prefix, *command], timeout)
        if check and proc.returncode != 0:
            raise AssertionError("%s in %s: %d\n%s%s" % (" ".join(command), self.name, proc.returncode,
                                                          proc.stdout, proc.stderr))
        return proc

    def ip(self, *args):
        return self.run("ip", *args).stdout

    def add_network(self, ifname, address, gateway):
        """An interface inside with `address` (CIDR) and the default route through `gateway`, as a machine on
        that network has: a veth pair whose two ends both stay inside, so nothing it sends leaves."""
        self.ip("link", "add", ifname, "type", "veth", "peer", "name", ifname + "p")
        self.ip("addr", "add", address, "dev", ifname)
        for end in (ifname, ifname + "p"):
            self.ip("link", "set", end, "up")
        self.ip("route", "add", "default", "via", gateway)

    def popen(self, *command, **kwargs):
        """A process inside in a process group of its own, ended at close() with every process of the group if
        it is still running."""
        proc = subprocess.Popen([*self.prefix, *command], start_new_session=True, **kwargs)
        self._procs.append(proc)
        return proc

    def ping(self, address, count=3, wait=5.0):
        """(exit status, output) of the tool's ping from inside."""
        proc = self.run(sys.executable, str(TOOL), "ping", address, "--count", str(count), "--wait", str(wait),
                        timeout=count * wait + COMMAND_TIMEOUT, check=False)
        return proc.returncode, proc.stdout + proc.stderr

    def wait_link(self, ifname, timeout=10.0):
        """Until the interface exists inside."""
        deadline = time.monotonic() + timeout
        while self.run("ip", "link", "show", ifname, check=False).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError("no interface %s in %s" % (ifname, self.name))
            time.sleep(0.05)

    def capture(self, ifname):
        return Capture(self, ifname)

    def close(self):
        for proc in self._procs:
            end_group(proc)
            for stream in (proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
        self._procs.clear()
        self._run_ip("netns", "del", self.name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Capture:
    """Every frame on an interface inside a namespace, collected by a thread: (direction, bytes) pairs."""

    def __init__(self, namespace, ifname):
        self.frames = []
        self._lock = threading.Lock()
        self._ready = queue.Queue()
        self._proc = namespace.popen(sys.executable, "-u", str(TOOL), "capture", ifname, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self._ready.get(timeout=COMMAND_TIMEOUT)
        except queue.Empty:
            raise AssertionError("the capture on %s never started" % ifname)

    def _read(self):
        for line in self._proc.stdout:
            words = line.split()
            if words == ["ready"]:
                self._ready.put(True)
            elif len(words) == 2:
                with self._lock:
                    self.frames.append((words[0], bytes.fromhex(words[1])))

    def snapshot(self):
        with self._lock:
            return list(self.frames)

    def wait_for(self, match, timeout=20.0):
        """The first frame (direction, bytes) with match(direction, frame) true."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for direction, frame in self.snapshot():
                if match(direction, frame):
                    return direction, frame
            time.sleep(0.05)
        raise AssertionError("no such frame among %d captured" % len(self.snapshot()))
