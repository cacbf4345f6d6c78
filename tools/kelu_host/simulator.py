"""Starting and stopping kelu-sim for a session, and keeping its log port."""

import ctypes
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

from .files import open_appended
from .rundirs import make_private

CRASH_EXIT = 3
BAD_ARGS_EXIT = 2
ERRORS_DRAIN_S = 2.0  # host seconds an ended kelu-sim's standard error may take to be passed on


class SimulatorError(Exception):
    pass


_PR_SET_PDEATHSIG = 1


def _die_with_parent(parent):
    """Made for the child between fork and exec: the kernel sends it SIGTERM
    (a power-off) when the thread that started it ends, even by SIGKILL, so
    no kelu-sim outlives the host tool. A parent that ended before the call
    is seen by the changed parent id."""

    def preexec():
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)

    return preexec


def fresh_run_dir(base=None, run_dir=None):
    """A new, empty run folder: given (and then it must not hold anything), or
    a new time-stamped one under `base`, so every run starts with erased flash."""
    # Owner-only: the folder holds the device's flash, keys included.
    if run_dir is not None:
        path = Path(run_dir)
        try:
            path.mkdir(mode=0o700, parents=True)
            return path
        except FileExistsError:
            pass
        try:
            make_private(path)
        except ValueError as e:
            raise SimulatorError(str(e))
        if any(path.iterdir()):
            raise SimulatorError("run folder %s is not empty; a run starts with a fresh flash, "
                                 "so give a new folder" % path)
        return path
    base = Path(base if base is not None else ".kelu-sim") / "runs"
    base.mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in range(1000):
        path = base / (stamp if n == 0 else "%s-%d" % (stamp, n))
        try:
            path.mkdir(mode=0o700)
            return path
        except FileExistsError:
            continue
    raise SimulatorError("no free run folder name under %s" % base)


class Simulator:
    """A kelu-sim process whose standard output (the log port) is copied,
    line by line, into `log_path`; `on_line(text)` sees each line too. With
    `on_error(text)`, each line of its standard error goes there instead of
    to ours. With `flash_file`, the open (checked and locked) flash file, kelu-sim
    gets the flash as that descriptor (--flash-fd), not as a name someone could
    swap after the check."""

    def __init__(self, sim_path, run_dir, log_path, *, extra_args=(), on_line=None, flash=None,
                 append_log=False, on_error=None, flash_file=None, run_fd=None):
        self.sim_path = Path(sim_path)
        self.run_dir = Path(run_dir)
        self.link_path = self.run_dir / "link.sock"
        self.log_path = Path(log_path)
        self.extra_args = list(extra_args)
        self.flash = Path(flash) if flash else None
        self.flash_file = flash_file
        self.run_fd = run_fd  # the run folder held: its log is opened relative to it
        self.append_log = append_log
        self.on_line = on_line
        self.on_error = on_error
        self.proc = None
        self._pump = None
        self._errors = None

    def command(self):
        if self.flash_file is not None:
            flash = ["--flash-fd", str(self.flash_file.fileno())]
        else:
            flash = ["--flash", str(self.flash)] if self.flash else []
        return [str(self.sim_path), "--run-dir", str(self.run_dir),
                "--link", str(self.link_path), *flash, "--wait-for-host"] + self.extra_args

    def start(self):
        if not self.sim_path.exists():
            raise SimulatorError("kelu-sim not found at %s: build the sim preset, or give "
                                 "its path with --sim" % self.sim_path)
        if not os.access(self.sim_path, os.X_OK):
            raise SimulatorError("%s is not executable" % self.sim_path)
        held = self.run_fd is not None and self.log_path.parent == self.run_dir
        if not held:
            self.log_path.parent.mkdir(parents=True, exist_ok=True)
        try:
            if held:
                self._log = open_appended(self.log_path.name, self.append_log, dir_fd=self.run_fd)
            else:
                self._log = open_appended(self.log_path, self.append_log)
        except OSError as e:
            raise SimulatorError("cannot write the log %s: %s" % (self.log_path, e.strerror or e))
        # Call from the thread that lives as long as the session (the main
        # thread): the parent-death signal follows that thread.
        keep = (self.flash_file.fileno(),) if self.flash_file is not None else ()
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE if self.on_error else None, pass_fds=keep,
                                     preexec_fn=_die_with_parent(os.getpid()))
        self._pump = threading.Thread(target=self._copy_log, name="kelu-sim-log", daemon=True)
        self._pump.start()
        if self.on_error:
            self._errors = threading.Thread(target=self._pass_errors, name="kelu-sim-stderr", daemon=True)
            self._errors.start()
        return self

    def _pass_errors(self):
        for raw in iter(self.proc.stderr.readline, b""):
            self.on_error(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.proc.stderr.close()

    def _copy_log(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self._log.write(raw)
            self._log.flush()
            if self.on_line:
                self.on_line(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self._log.close()

    def wait_for_socket(self, timeout=10.0):
        """The link socket appears once kelu-sim listens; it holds the chip in
        reset until we connect."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.link_path.exists():
                return self.link_path
            code = self.proc.poll()
            if code is not None:
                raise SimulatorError("kelu-sim exited with status %d before opening %s%s"
                                     % (code, self.link_path,
                                        " (bad arguments)" if code == BAD_ARGS_EXIT else ""))
            time.sleep(0.02)
        raise SimulatorError("kelu-sim did not open %s within %.0f s" % (self.link_path, timeout))

    def wait(self, timeout):
        """The exit status once the process has ended within `timeout`, else None."""
        try:
            return self._ended(self.proc.wait(timeout))
        except subprocess.TimeoutExpired:
            return None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def poll(self):
        return self._ended(self.proc.poll()) if self.proc else None

    def _ended(self, code):
        """`code`, once the process has ended and its last words on standard error have been passed on:
        an end is told after them, never before (the pipe's end comes with the process's, unless a child
        it left holds the pipe, hence the bound)."""
        if code is not None and self._errors is not None:
            self._errors.join(ERRORS_DRAIN_S)
        return code

    def stop(self, timeout=5.0):
        """Power off (SIGTERM); returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._pump:
            self._pump.join(2.0)
        return self.proc.returncode
