"""kelu-host run: boot kelu-sim (or attach to one), hold its link and serve
the host socket that every other verb uses."""

import errno
import fcntl
import io
import os
import queue
import signal
import stat
import sys
import threading
import time
from pathlib import Path

from .. import cli, rundirs, trust
from ..files import appended_problem, file_kind, open_appended
from ..buildinfo import default_build_dir, default_sim_path
from ..channels import SERVICE_CHANNELS
from ..client import ClientError, NoDaemon, connect
from ..daemon import Daemon, refuse_if_served
from ..device_clock import DeviceClock
from ..link import LinkState, LinkStopped, StopReason
from ..simulator import CRASH_EXIT, Simulator, SimulatorError, fresh_run_dir
from .arguments import Text
from .common import (PATH, WAIT_LIMIT, Display, UsageError, add_link_options, described, link_hash,
                     open_link, parse_announce, subscribe, summary, watch)

FLASH_NAME = "flash.bin"
SIM_ARG = Text("kelu-sim argument")
FLASH_SIZE = 1 << 20  # kelu-sim's flash
# The daemon's whole output, in its run folder: what a terminal shared with the user does not get.
OUTPUT_NAME = "host.txt"
# The lines a user must act on, which reach a quiet terminal too: the link lost, the device crashed or
# ended, the run stopped, and the run's own failures.
NOTICES = ("link: stopped", "the link has stopped", "kelu-sim exited", "kelu-sim exit status",
           "stop requested", "stopped the daemon of", "kelu-host run:")
# kelu-sim's standard error carries its failures, and these lines that only tell how it goes.
SIM_PROGRESS = ("kelu-sim: waiting for the host", "kelu-sim: air: ")


def register(sub):
    p = sub.add_parser("run", help="boot kelu-sim, hold its link and serve host.sock for the other verbs",
                       description="Start kelu-sim --wait-for-host in a run folder (or attach to one that "
                       "is waiting), connect as the host, synchronise, announce channels 0 to 10 and "
                       "serve <run dir>/host.sock, the socket every other verb is a client of. Shows the "
                       "link state, the firmware's ready channels, heartbeats and clients; the log port "
                       "goes to a file. .kelu-sim/current points at the run folder. When the link "
                       "stops, run stays up showing why until it is stopped.")
    p.add_argument("--sim", type=PATH, help=described("kelu-sim binary (default: <build dir>/sim/kelu-sim)", PATH))
    p.add_argument("--run-dir", type=PATH, help=described("run folder, new or empty (default: a new one under "
                   "./.kelu-sim/runs); with --restart the one to boot again (default: .kelu-sim/current)", PATH))
    p.add_argument("--flash", type=PATH, metavar="FILE", help=described(
                   "the device's flash file, kept across runs (default: <run dir>/flash.bin, erased)", PATH))
    p.add_argument("--attach", type=PATH, metavar="RUN_DIR", help=described(
                   "use the kelu-sim --wait-for-host already running in RUN_DIR, which no host "
                   "has connected to yet, instead of starting one", PATH))
    p.add_argument("--restart", action="store_true",
                   help="boot the device of the run folder again on the same flash file, stopping "
                   "the daemon that holds it first")
    p.add_argument("--log", type=PATH, help=described("file for the log port's lines (default: <run dir>/log.txt)",
                                                       PATH))
    p.add_argument("--show-log", action="store_true", help="also print the log port's lines")
    p.add_argument("--verbose", action="store_true",
                   help="print every line of the daemon's output in the terminal, also in the background "
                   "and with --quiet-frames (else a terminal gets only the link's loss, a crash and the "
                   "stop; every line goes to <run dir>/%s)" % OUTPUT_NAME)
    p.add_argument("--socket-timeout", type=WAIT_LIMIT, default=10.0, metavar="S",
                   help=described("seconds to wait for kelu-sim to open its link socket (default 10)", WAIT_LIMIT))
    p.add_argument("--sim-arg", type=SIM_ARG, action="append", default=None, metavar="ARG",
                   help=described("extra argument for kelu-sim (repeatable), e.g. --sim-arg=--speed=2; --restart "
                                  "keeps the run's own unless given again", SIM_ARG))
    p.add_argument("--scenario", type=PATH, metavar="FILE", help=described(
                   "the Wi-Fi air's scenario file for kelu-sim (e.g. sim/scenarios/home.json); "
                   "--restart keeps the run's own unless given again", PATH))
    p.add_argument("--matter", action="store_true",
                   help="send the Matter service's Initialization as soon as the link is up (the device "
                   "waits only 5 s for it); --restart keeps it for a run started with it")
    p.add_argument("--test-hooks", action="store_true",
                   help="for tests: the host socket's test_corrupt_frame operation, and the last "
                   "message on Debug kept for late subscribers")
    add_link_options(p)
    p.set_defaults(func=run)


class _Plan:
    """What run starts, settled before anything is started."""

    run_dir = None
    flash = None  # None: kelu-sim's default in the run folder
    sim_path = None
    sim_args = ()  # the user's own kelu-sim arguments
    scenario = None
    matter = False
    attach = False
    append_log = False
    lock = None
    run_fd = None  # the run folder, held once found

    def sim_command_args(self):
        return list(self.sim_args) + (["--scenario", self.scenario] if self.scenario else [])


# How long a flash file another run holds is waited for: a run that is ending lets go of it within this
# (`kelu-host stop` returns once the daemon stops serving, before it has powered the device off; a kelu-sim
# that was killed keeps the lock by its mapping of the file until the kernel drops it, some time after it was
# reaped), so only a run still going is refused.
FLASH_LOCK_WAIT = 2.0
FLASH_LOCK_RETRY = 0.02
# The file's POSIX access ACL, as setfacl sets it: its entries let others in whatever the mode says.
ACL_XATTR = "system.posix_acl_access"


class _LockedFlash(io.FileIO):
    """The flash file, open and locked for the run. Closing it lets go of the lock first: kelu-sim maps this
    very open file, and the kernel drops a mapping's reference to it only some time after kelu-sim has been
    reaped, so a close alone would leave the lock held a moment longer for the next run."""

    def close(self):
        if not self.closed:
            try:
                fcntl.flock(self.fileno(), fcntl.LOCK_UN)
            except OSError:
                pass
        super().close()


def _take_flash_lock(f, path):
    """flock(f), waiting up to FLASH_LOCK_WAIT for another holder to let go; UsageError when it does not."""
    deadline = time.monotonic() + FLASH_LOCK_WAIT
    while True:
        try:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() >= deadline:
                raise UsageError("flash file %s is in use by another run" % path) from None
        except OSError as e:
            raise UsageError("cannot lock the flash file %s: %s; nothing started" % (path, e.strerror)) from None
        time.sleep(FLASH_LOCK_RETRY)


def _make_flash_private(fd, path):
    """The locked flash file becomes the user's only, through its descriptor: mode 0600 and no access ACL (it
    holds the device's keys). UsageError when that cannot be done."""
    st = os.fstat(fd)
    step = "chmod 0600"
    try:
        if stat.S_IMODE(st.st_mode) != 0o600:
            os.fchmod(fd, 0o600)
        step = "removing its ACL"
        try:
            os.removexattr(fd, ACL_XATTR)
        except OSError as e:
            if e.errno not in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
                raise
        mode = stat.S_IMODE(os.fstat(fd).st_mode)
    except OSError as e:
        owner = "" if st.st_uid == os.geteuid() else "; it belongs to %s" % trust.owner_name(st.st_uid)
        raise UsageError("the flash file %s cannot be made yours only (%s: %s%s), so others could read the "
                         "device's keys in it; name a flash file of your own (a new name makes one); nothing "
                         "started" % (path, step, e.strerror, owner)) from None
    if mode != 0o600:
        raise UsageError("the flash file %s cannot be made yours only (its file system keeps mode %04o), so others "
                         "could read the device's keys in it; name a flash file on a file system that keeps modes "
                         "(in your home folder); nothing started" % (path, mode))


def _lock_flash(path, dir_fd=None):
    """Hold the flash file for this run: two devices on one flash would
    corrupt each other's data. A file that is not there yet is created by the
    same open that is locked (kelu-sim takes an empty one for erased flash), so
    two runs on a new file cannot both get it. Only a flash file is taken: a
    regular file, empty (erased flash, as this open creates it and an
    interrupted run leaves it) or of exactly the flash's size; kelu-sim would
    grow anything shorter and use anything longer as it is, and follow a
    symlink to grow its target. Once locked, it is made the user's only. With
    `dir_fd`, the file is path's name in that folder."""
    name = os.path.basename(path) if dir_fd is not None else path
    try:
        mode = os.lstat(name, dir_fd=dir_fd).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as e:
        raise UsageError("cannot open the flash file %s: %s" % (path, e.strerror))
    if mode is not None and not stat.S_ISREG(mode):
        raise UsageError("the flash file %s is %s, not a flash file; nothing started" % (path, file_kind(mode)))
    try:
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK, 0o600,
                     dir_fd=dir_fd)
    except OSError as e:
        raise UsageError("cannot open the flash file %s: %s" % (path, e.strerror))
    f = _LockedFlash(fd, "r+")
    st = os.fstat(fd)
    try:
        trust.check_file(st, path, "the flash file")
    except trust.Untrusted as e:
        f.close()
        raise UsageError("%s; nothing started" % e)
    if not stat.S_ISREG(st.st_mode) or st.st_size not in (0, FLASH_SIZE):
        f.close()
        raise UsageError("the flash file %s is %s; a flash file is empty (erased) or exactly %d bytes; "
                         "nothing started" % (path, "%d bytes" % st.st_size if stat.S_ISREG(st.st_mode)
                                              else file_kind(st.st_mode), FLASH_SIZE))
    try:
        _take_flash_lock(f, path)
        _make_flash_private(fd, path)
    except UsageError:
        f.close()
        raise
    return f


def _process_ended(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def _stop_daemon(run_dir, display):
    """Stop the daemon serving run_dir, if any, and wait for its kelu-sim to
    end, so the flash file is free."""
    try:
        with connect(run_dir) as client:
            state = client.state()
            client.stop()
    except NoDaemon:
        return
    except ClientError as e:
        raise UsageError("cannot stop the daemon of %s: %s" % (run_dir, e))
    display.say("stopped the daemon of %s" % run_dir)
    # Its kelu-sim closes the flash file, the daemon then lets go of its lock.
    deadline = time.monotonic() + 10.0
    for what, pid in (("kelu-sim", state.get("sim_pid")), ("daemon", state.get("pid"))):
        if pid and not _process_ended(pid, max(0.0, deadline - time.monotonic())):
            raise UsageError("the previous %s (pid %d) did not end" % (what, pid))


def _plan(args, build_dir, display):
    plan = _Plan()
    # `current` and the folders to be made are in the base, whatever the run folder.
    try:
        rundirs.check_base()
    except ValueError as e:
        raise UsageError(str(e))
    if args.attach:
        for name in ("sim", "run_dir", "flash"):
            if getattr(args, name):
                raise UsageError("--attach uses the kelu-sim that is running: no --%s" % name.replace("_", "-"))
        if args.restart:
            raise UsageError("--attach and --restart do not go together")
        if args.sim_arg or args.scenario:
            raise UsageError("--attach uses the kelu-sim that is running: no --%s"
                             % ("sim-arg" if args.sim_arg else "scenario"))
        plan.matter = args.matter
        plan.attach = True
        plan.run_dir = Path(args.attach)
        _trusted_folder(plan.run_dir, "the run folder")
        _make_private(plan.run_dir.resolve())
        if not (plan.run_dir / "link.sock").exists():
            raise UsageError("no link socket in %s: start kelu-sim --wait-for-host --run-dir %s first"
                             % (plan.run_dir, plan.run_dir))
        _check_not_served(plan.run_dir)
        return plan
    if args.restart or args.run_dir:
        _trusted_folder(rundirs.resolve(args.run_dir), "the run folder", missing_ok=True)
    info = rundirs.read_info(rundirs.resolve(args.run_dir)) if args.restart else {}
    # A restart boots the image the folder ran, unless told otherwise.
    plan.sim_path = Path(args.sim or info.get("sim") or default_sim_path(build_dir))
    if not plan.sim_path.exists():
        raise UsageError("kelu-sim not found at %s: build the sim preset, or give its path "
                         "with --sim" % plan.sim_path)
    # A restart boots the device as the run was started, unless told otherwise.
    plan.sim_args = list(args.sim_arg if args.sim_arg is not None else info.get("sim_args") or [])
    if args.scenario:
        scenario = Path(args.scenario)
        if not scenario.is_file():
            raise UsageError("no scenario file %s" % scenario)
        plan.scenario = str(scenario.resolve())
    else:
        plan.scenario = info.get("scenario")
    plan.matter = args.matter or bool(info.get("matter"))
    if args.restart:
        run_dir = rundirs.resolve(args.run_dir)
        if not run_dir.is_dir():
            raise UsageError("no run folder %s to restart" % run_dir)
        plan.run_dir = run_dir.resolve()
        _make_private(plan.run_dir)
        plan.flash = Path(os.path.abspath(args.flash or info.get("flash") or plan.run_dir / FLASH_NAME))
        _stop_daemon(plan.run_dir, display)
        # Sockets a killed kelu-sim left behind would look like a new one's.
        for name in ("link.sock", "control.sock"):
            try:
                (plan.run_dir / name).unlink()
            except FileNotFoundError:
                pass
        plan.append_log = True
        _check_log(Path(args.log) if args.log else plan.run_dir / "log.txt")
        plan.run_fd = _hold_run_folder(plan.run_dir)
        try:
            plan.lock = _lock_flash_of(plan)
        except UsageError:
            os.close(plan.run_fd)
            raise
    else:
        if args.log:
            _check_log(Path(args.log))
        if args.flash:
            plan.flash = Path(os.path.abspath(args.flash))
            _trusted_folder(plan.flash.parent, "the folder of the flash file", sticky_ok=True)
            plan.lock = _lock_flash(plan.flash)
        try:
            plan.run_dir = fresh_run_dir(base=rundirs.base_dir(), run_dir=args.run_dir).resolve()
            # Made now, or found empty: what is in it is the run's own only if the folder still passes.
            _trusted_folder(plan.run_dir, "the run folder")
            plan.run_fd = _hold_run_folder(plan.run_dir)
            if plan.lock is None:
                # kelu-sim gets every flash as the descriptor checked and locked here, its default too.
                plan.flash = plan.run_dir / FLASH_NAME
                plan.lock = _lock_flash_of(plan)
        except (SimulatorError, UsageError, OSError) as e:
            if plan.lock is not None:
                plan.lock.close()
            if plan.run_fd is not None:
                os.close(plan.run_fd)
            if isinstance(e, OSError):
                # A folder on the way this user cannot make entries in.
                raise UsageError("cannot make the run folder %s: %s; nothing started" % (
                    e.filename or args.run_dir, e.strerror))
            raise UsageError(str(e))
    return plan


def _hold_run_folder(path):
    """The run folder, held: a descriptor of the folder checked, opened without following a link and checked
    again as opened, so that what the run opens in it relative to the descriptor is in this folder, whatever
    becomes of its name."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        raise UsageError("cannot open the run folder %s: %s; nothing started" % (path, e.strerror))
    fault = trust.stat_fault(os.fstat(fd), leaf=True, where=fd)
    if fault is not None:
        os.close(fd)
        raise UsageError("refused the run folder %s: it %s; nothing started" % (path, fault))
    return fd


def _lock_flash_of(plan):
    """_lock_flash of plan.flash: the run folder's own opened relative to the folder held, any other once its
    folder has passed the folder rule."""
    if plan.run_fd is not None and plan.flash.parent == plan.run_dir:
        return _lock_flash(plan.flash, dir_fd=plan.run_fd)
    _trusted_folder(plan.flash.parent, "the folder of the flash file", sticky_ok=True)
    return _lock_flash(plan.flash)


def _trusted_folder(path, what, hint="give a folder of your own that only you can write; nothing started",
                    **rule):
    """The real path of a folder the run works in, once it passes the folder rule; UsageError otherwise."""
    try:
        return trust.check_folder(path, what, hint, **rule)
    except trust.Untrusted as e:
        raise UsageError(str(e))


def _check_log(path):
    problem = appended_problem(path)
    if problem is not None:
        raise UsageError("the log: %s; nothing started" % problem)


class _RunDisplay(Display):
    """The daemon's lines: every one to the run folder's output file, and to a terminal all of them only
    while the run is in the terminal's foreground without --quiet-frames (or with --verbose): a run in the
    background, or asked to be quiet, shares the terminal with what the user types and the other verbs'
    lines, so it gets only what the user must act on. Output that is no terminal (a file, a pipe) gets
    every line."""

    def __init__(self, quiet_frames=False, verbose=False, show_log=False):
        super().__init__(quiet_frames=quiet_frames)
        self.verbose = verbose
        self.show_log = show_log
        self.file = None

    def open_file(self, path, dir_fd=None):
        """Every line from now on also goes to path, appended (a restart goes on in the same file); with
        `dir_fd` (the run folder held), to the name of path in that folder."""
        try:
            self.file = open_appended(path.name if dir_fd is not None else path, dir_fd=dir_fd)
        except OSError as e:
            self.say("kelu-host run: cannot write the daemon's output to %s: %s" % (path, e.strerror))
            return
        if not self.terminal_gets_everything():
            self.say("kelu-host run: the daemon's output goes to %s; this terminal gets only the link's loss, "
                     "a crash and the stop (--verbose: everything)" % path, notice=True)

    def terminal_gets_everything(self):
        try:
            if self.verbose or not self.out.isatty():
                return True
            if self.quiet_frames:
                return False
            return os.tcgetpgrp(self.out.fileno()) == os.getpgrp()
        except (OSError, ValueError):
            return True  # a closed output, or a terminal that is not ours to ask: no foreground to leave

    def say(self, text, at=None, notice=False):
        line = "[%8.3f] %s\n" % ((at if at is not None else time.monotonic()) - self.t0, text)
        shown = (notice or text.startswith(NOTICES) or (self.show_log and text.startswith("log| "))
                 or self.terminal_gets_everything())
        with self._lock:
            if self.file is not None:
                try:
                    self.file.write(line.encode("utf-8", "replace"))
                    self.file.flush()
                except OSError:
                    pass
            if shown:
                self.out.write(line)
                self.out.flush()

    def close(self):
        if self.file is not None:
            try:
                self.file.close()
            except OSError:
                pass
            self.file = None


def _make_private(run_dir):
    try:
        rundirs.make_private(run_dir)
    except ValueError as e:
        raise UsageError(str(e))


def _check_not_served(run_dir):
    try:
        refuse_if_served(run_dir)
    except RuntimeError as e:
        raise UsageError("%s; stop it first, or use --restart" % e)


def _printer(display):
    """display.say on a thread of its own: the daemon's lines come from the
    link's reader among others, which a terminal that does not take output
    (a paused one) must never hold up."""
    lines = queue.Queue()

    def main():
        while True:
            text, at = lines.get()
            display.say(text, at)

    threading.Thread(target=main, name="kelu-host-display", daemon=True).start()
    return lambda text: lines.put((text, time.monotonic()))


class _Terminate(Exception):
    pass


def _on_terminate(signum, frame):
    raise _Terminate()


def run(args):
    display = _RunDisplay(quiet_frames=args.quiet_frames, verbose=args.verbose, show_log=args.show_log)
    try:
        return _run(args, display)
    finally:
        display.close()


def _run(args, display):
    try:
        announce = parse_announce(args.announce) if args.announce is not None else SERVICE_CHANNELS
        build_dir = Path(args.build_dir) if args.build_dir else default_build_dir()
        link_hash(args)  # checked before anything is started
        plan = _plan(args, build_dir, display)
    except (UsageError, SimulatorError) as e:
        print("kelu-host run: %s" % e, file=sys.stderr)
        return cli.EXIT_USAGE
    run_dir = plan.run_dir
    flash = plan.flash or (run_dir / FLASH_NAME)
    try:
        _check_held(plan)
        if not plan.attach:
            rundirs.write_info(run_dir, run_fd=plan.run_fd, sim=str(plan.sim_path.resolve()), flash=str(flash),
                               sim_args=list(plan.sim_args), scenario=plan.scenario, matter=plan.matter)
    except (UsageError, ValueError, OSError) as e:
        text = str(e)
        if isinstance(e, OSError):
            text = "cannot write %s: %s; nothing started" % (run_dir / rundirs.RUN_INFO, e.strerror)
        print("kelu-host run: %s" % text, file=sys.stderr)
        _release(plan)
        return cli.EXIT_USAGE
    rundirs.start_run(run_dir)
    display.open_file(run_dir / OUTPUT_NAME, dir_fd=plan.run_fd)
    log_path = Path(args.log) if args.log else run_dir / "log.txt"
    sim = None
    if plan.attach:
        display.say("run folder %s; attached to its kelu-sim" % run_dir)
        sock = run_dir / "link.sock"
    else:
        on_line = (lambda line: display.say("log| " + line)) if args.show_log else None
        sim = Simulator(plan.sim_path, run_dir, log_path, extra_args=plan.sim_command_args(), on_line=on_line,
                        flash=plan.flash, append_log=plan.append_log, flash_file=plan.lock, run_fd=plan.run_fd,
                        on_error=lambda line: display.say(line, notice=not line.startswith(SIM_PROGRESS)))
        display.say("run folder %s; flash %s; log port -> %s" % (run_dir, flash, log_path))
        if plan.sim_command_args():
            display.say("kelu-sim arguments: %s" % " ".join(plan.sim_command_args()))
    # Where this boot's lines begin: a restart appends to the log.
    try:
        log_start = log_path.stat().st_size if plan.append_log else 0
    except OSError:
        log_start = 0
    # A power-off on SIGTERM and SIGHUP as on Ctrl+C; only the main thread
    # may set handlers (tests call run from others).
    previous = {}
    if threading.current_thread() is threading.main_thread():
        previous = {s: signal.signal(s, _on_terminate) for s in (signal.SIGTERM, signal.SIGHUP)}
    daemon = link = clock = None
    try:
        try:
            if sim is not None:
                sim.start()
                sock = sim.wait_for_socket(args.socket_timeout)
            # Every frame goes to the daemon's clients, none to a queue.
            link = open_link(sock, args, announce, queue_received=False)
        except (UsageError, SimulatorError) as e:
            display.say("kelu-host run: %s" % e)
            code = sim.stop() if sim is not None else None
            if code is not None:
                display.say("kelu-sim exit status %d; log in %s" % (code, log_path))
            rundirs.end_run(run_dir)
            return cli.EXIT_USAGE
        info = {"flash": str(flash), "sim_pid": sim.pid if sim else None, "attached": plan.attach,
                "log": None if plan.attach else str(log_path.resolve()), "log_start": log_start}
        daemon = Daemon(link, run_dir, info=info, test_hooks=args.test_hooks, on_event=_printer(display),
                        run_fd=plan.run_fd)
        if plan.matter:
            _send_matter_initialization_at_sync(link, display)
        try:
            daemon.start()
        except (OSError, RuntimeError) as e:
            display.say("kelu-host run: cannot serve %s: %s" % (daemon.path, e))
            link.close()
            if sim is not None:
                sim.stop()
            rundirs.end_run(run_dir)
            return cli.EXIT_USAGE
        display.say("host socket %s; link: connected to %s, waiting for the handshake" % (daemon.path, sock))
        events = subscribe(link)
        clock = _start_device_clock(run_dir, link)
        link.start()
        ok = _serve(args, display, link, daemon, sim, events)
    except (KeyboardInterrupt, _Terminate):
        ok = link is not None and link.state is LinkState.SYNCED
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    if link is not None:
        summary(link, display)
    if daemon is not None:
        daemon.close()
    rundirs.end_run(run_dir)
    # Power off while still connected, then drop the link.
    code = sim.stop() if sim is not None else None
    if link is not None:
        link.close()
    if clock is not None:
        clock.close()
    _release(plan)
    if sim is not None:
        display.say("kelu-sim exit status %s; log in %s" % (code, log_path))
    if code == CRASH_EXIT:
        return cli.EXIT_LINK_ERROR
    return cli.EXIT_OK if ok else cli.EXIT_LINK_ERROR


def _check_held(plan):
    """The run folder's name still leads to the folder checked and held (UsageError otherwise): what the run
    makes by the name (kelu-sim's sockets, host.sock) must go where the check looked."""
    if plan.run_fd is None:
        return
    problem = rundirs.held_problem(plan.run_dir, plan.run_fd)
    if problem is not None:
        raise UsageError(problem)


def _release(plan):
    """Lets go of what the plan holds: the flash file's lock and the run folder."""
    if plan.lock is not None:
        plan.lock.close()
        plan.lock = None
    if plan.run_fd is not None:
        os.close(plan.run_fd)
        plan.run_fd = None


def _start_device_clock(run_dir, link):
    """The device's clock sampled from its clock socket, by which the link judges the device's silences."""
    return DeviceClock(run_dir / "clock.sock", link.silence).start()


def _send_matter_initialization_at_sync(link, display):
    """The product's host sends the Matter service's Initialization at start, and the device waits only 5 s
    for it: queued at the synchronisation, it goes out as soon as the device opens its Matter channel."""
    from .matter import CHANNEL_ID, initialization

    def on_event(ev):
        if ev.kind != "synced":
            return
        try:
            link.send(CHANNEL_ID, initialization(), wait=False)
        except LinkStopped:
            return
        display.say("matter: Initialization queued for the device's Matter channel")

    link.add_observer(on_event)


def _serve(args, display, link, daemon, sim, events):
    """Show the link until a client asks to stop or --duration ends; a link
    that stops keeps the daemon up, telling why. True when the link was up
    to the end."""
    deadline = None if args.duration is None else time.monotonic() + args.duration

    def asked_to_stop():
        if daemon.stop_requested.is_set():
            return "stop requested on the host socket"
        return None

    left = None if deadline is None else max(0.0, deadline - time.monotonic())
    if watch(link, display, events, duration=left, should_stop=asked_to_stop):
        return True
    if daemon.stop_requested.is_set() or link.state is not LinkState.STOPPED:
        return link.state is LinkState.SYNCED
    if link.error.reason is StopReason.DISCONNECTED and sim is not None:
        # The socket closes as the simulator goes down: let it finish, so a
        # crash shows as a crash and not only as a lost link.
        code = sim.wait(2.0)
        if code is not None:
            display.say("kelu-sim exited with status %d%s" % (
                code, " (crash, see the log)" if code == CRASH_EXIT else ""))
    display.say("the link has stopped; clients are told why. Ctrl-C ends this run; "
                "`kelu-host run --restart` boots the device again on its flash")
    sim_reported = sim is None or sim.poll() is not None
    while not daemon.stop_requested.wait(0.2):
        if deadline is not None and time.monotonic() >= deadline:
            break
        if not sim_reported and sim.poll() is not None:
            code = sim.poll()
            display.say("kelu-sim exited with status %d%s" % (
                code, " (crash, see the log)" if code == CRASH_EXIT else ""))
            sim_reported = True
    return False
