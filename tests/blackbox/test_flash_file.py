"""kelu-sim's flash file: created erased, kept across runs, a short file grown erased. It is free for the next
device the moment one has ended, whichever way it ended, and a lock still held a moment is waited for, so
boots back to back on one file, by kelu-sim alone or by `kelu-host run`, all start. The flash a device runs
on is its user's only: no other user reads the keys in it."""

import ctypes
import fcntl
import os
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from kelu_host.channels import ChannelId
from tests.blackbox.support.second_user import reachable_sim, reachable_tool
from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env, kelu_host
from tests.blackbox.support.prerequisites import image_missing, program_missing, require_now, requires, skip_for_machine
from tests.blackbox.support.simulator import TEST_IMAGE, Simulator, kelu_sim_path
from tests.blackbox.support.tool_session import ToolDaemon

FLASH_BYTES = 1 << 20
WAIT = 30.0  # host seconds, for a busy machine
BOOTS = 10  # boots back to back on one file
THEM = 64123  # a uid that no account on the machine has
ACL_XATTR = "system.posix_acl_access"
PIDFD_GETFD = 438  # the system call's number, the same on every architecture

# Holds an exclusive lock on the file argv[1] and lets go of it argv[2] seconds after saying so.
HOLDER = ("import fcntl, sys, time\n"
          "f = open(sys.argv[1], 'ab')\n"
          "fcntl.flock(f, fcntl.LOCK_EX)\n"
          "print('held', flush=True)\n"
          "time.sleep(float(sys.argv[2]))\n")


def run_until_started(*args):
    sim = Simulator(*args)
    try:
        started = sim.read_until(b"Startup complete\r\n")
    finally:
        status = sim.stop()
    return started, status, sim


def lock_is_free(path):
    """True when a lock on path can be taken at once: nobody holds one."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def hold_lock(test, path, seconds):
    """A helper process that holds the lock on path and lets go of it `seconds` later, once it holds it."""
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), str(seconds)], stdout=subprocess.PIPE)
    test.addCleanup(proc.wait)
    test.addCleanup(proc.stdout.close)
    test.addCleanup(lambda: proc.poll() is None and proc.kill())
    test.assertEqual(proc.stdout.readline(), b"held\n")
    return proc


def acl(entries):
    """The system.posix_acl_access value of (tag, permissions, id) entries, in the kernel's order."""
    undefined = 0xFFFFFFFF
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, undefined if uid is None else uid)
                                           for tag, perm, uid in entries)


# user::rw- user:THEM:rw- group::--- mask::rw- other::---, as `setfacl -m u:THEM:rw` leaves a 0600 file.
ACL_FOR_THEM = acl([(0x01, 6, None), (0x02, 6, THEM), (0x04, 0, None), (0x10, 6, None), (0x20, 0, None)])


def as_them(*command):
    return ["setpriv", "--reuid=%d" % THEM, "--regid=%d" % THEM, "--clear-groups", *command]


def has_acl(path):
    try:
        os.getxattr(path, ACL_XATTR)
        return True
    except OSError:
        return False


@requires(image_missing())
class FlashFileTest(unittest.TestCase):

    def test_a_new_flash_file_is_erased_and_a_used_one_keeps_its_bytes(self):
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            path = os.path.join(folder, "flash.bin")
            started, status, sim = run_until_started("--flash", path)
            self.assertTrue(started, sim.report())
            self.assertEqual(status, 0, sim.report())
            with open(path, "rb") as f:
                image = f.read()
            self.assertEqual(len(image), FLASH_BYTES)
            self.assertEqual(image.count(b"\xff"), FLASH_BYTES)
            # Bytes in the file outside what the firmware writes survive the next run untouched.
            mark = bytes(range(256)) * 4
            with open(path, "r+b") as f:
                f.seek(0x80000)
                f.write(mark)
            started, status, sim = run_until_started("--flash", path)
            self.assertTrue(started, sim.report())
            with open(path, "rb") as f:
                f.seek(0x80000)
                self.assertEqual(f.read(len(mark)), mark)

    def test_a_short_flash_file_keeps_its_bytes_and_grows_erased(self):
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            path = os.path.join(folder, "flash.bin")
            with open(path, "wb") as f:
                f.write(b"\x12\x34" * 100)
            started, status, sim = run_until_started("--flash", path)
            self.assertTrue(started, sim.report())
            self.assertEqual(status, 0, sim.report())
            with open(path, "rb") as f:
                image = f.read()
            self.assertEqual(len(image), FLASH_BYTES)
            self.assertEqual(image[:200], b"\x12\x34" * 100)
            self.assertEqual(image[200:].count(b"\xff"), FLASH_BYTES - 200)

    def test_an_empty_read_only_descriptor_is_refused_as_one_that_cannot_grow(self):
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            path = os.path.join(folder, "flash.bin")
            open(path, "wb").close()
            with open(path, "rb") as f:
                fd = f.fileno()
                proc = subprocess.run([str(kelu_sim_path()), "--run-dir", os.path.join(folder, "run"), "--flash-fd",
                                       str(fd)], pass_fds=(fd,), capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(proc.returncode, 1, proc.stderr)
            self.assertEqual(proc.stderr, "kelu-sim: the flash descriptor %d could not be grown to the flash's "
                             "1048576 bytes (ftruncate): Invalid argument\n" % fd)
            self.assertEqual(os.path.getsize(path), 0)


class ShellDaemon(HostDaemon):
    """A daemon on the product image, up once the device's shell is there."""

    ready_channels = frozenset((ChannelId.CLI,))


@requires(image_missing(), image_missing(TEST_IMAGE))
class FlashLockTest(unittest.TestCase):
    """The lock on the flash file: let go of as the device ends, and waited for a moment when held.

    The kernel lets go of a lock on a file that an ended process mapped only once it drops the mapping, some
    time after the process has been reaped; on some machines at once. The test stands in for that late
    reference: it holds a duplicate of the device's own descriptor of the flash (pidfd_getfd), whose open
    file then outlives the device, so a lock the device did not let go of itself stays held."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="kelu-flash-lock-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)
        self.flash = self.folder / "flash.bin"

    def hold_its_flash(self, pid):
        """A duplicate of process pid's descriptor of the flash file, closed at the test's end."""
        fd_dir = "/proc/%d/fd" % pid
        theirs = [int(n) for n in os.listdir(fd_dir) if os.readlink(os.path.join(fd_dir, n)) == str(self.flash)]
        self.assertEqual(len(theirs), 1, "process %d's descriptors of the flash: %s" % (pid, theirs))
        pidfd = os.pidfd_open(pid)
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.syscall(PIDFD_GETFD, pidfd, theirs[0], 0)
        finally:
            os.close(pidfd)
        if fd < 0:
            skip_for_machine(self, "no pidfd_getfd of a child's descriptor (%s)" % os.strerror(ctypes.get_errno()))
        self.addCleanup(os.close, fd)

    def test_boots_back_to_back_on_one_flash_file_all_start(self):
        for boot in range(BOOTS):
            with self.subTest(boot=boot):
                started, status, sim = run_until_started("--flash", str(self.flash))
                self.assertTrue(started, sim.report())
                self.assertEqual(status, 0, sim.report())

    def test_kelu_sim_lets_go_of_its_own_lock_however_it_ends(self):
        def power_off(sim):
            sim.control({"op": "power_off"})

        def signal_sender(number):
            return lambda sim: sim.proc.send_signal(number)

        cases = [("SIGTERM", signal_sender(signal.SIGTERM)), ("SIGINT", signal_sender(signal.SIGINT)),
                 ("SIGHUP", signal_sender(signal.SIGHUP)), ("a power_off request", power_off)]
        for what, end in cases:
            with self.subTest(what):
                sim = Simulator("--flash", str(self.flash))
                try:
                    self.assertTrue(sim.read_until(b"Startup complete\r\n"), sim.report())
                    self.hold_its_flash(sim.proc.pid)
                    end(sim)
                    self.assertEqual(sim.proc.wait(WAIT), 0, sim.report())
                    self.assertTrue(lock_is_free(self.flash), "still held once kelu-sim was reaped")
                finally:
                    sim.stop()

    def test_kelu_sim_lets_go_of_its_own_lock_at_a_crash(self):
        sim = Simulator("--flash", str(self.flash), "--wait-for-host", follow=True)
        self.addCleanup(sim.stop)
        sim.wait_for_link_socket()
        daemon = ShellDaemon("--attach", sim.run_dir.name, folder=self.folder)
        self.addCleanup(daemon.cleanup)
        self.hold_its_flash(sim.proc.pid)
        shell = kelu_host("shell", "--timeout", "5", "-c", "crash", cwd=self.folder)
        try:
            status = sim.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.fail("no crash: %s; %s" % (shell, sim.report()))
        self.assertEqual(status, 3, sim.report())
        self.assertTrue(lock_is_free(self.flash), "still held once kelu-sim was reaped")

    def test_a_lock_on_a_given_descriptor_stays_the_callers(self):
        with open(self.flash, "wb+") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            sim = Simulator("--flash-fd", str(f.fileno()), pass_fds=(f.fileno(),))
            try:
                self.assertTrue(sim.read_until(b"Startup complete\r\n"), sim.report())
            finally:
                self.assertEqual(sim.stop(), 0, sim.report())
            self.assertFalse(lock_is_free(self.flash), "kelu-sim let go of its caller's lock")

    def test_the_run_lets_go_of_the_flash_as_it_ends(self):
        daemon = HostDaemon("--flash", str(self.flash), "--run-dir", str(self.folder / "run"), folder=self.folder)
        self.addCleanup(daemon.cleanup)
        self.hold_its_flash(daemon.state["sim_pid"])
        status, out, err = kelu_host("stop", "--run-dir", str(daemon.run_dir), cwd=self.folder)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(daemon.proc.wait(WAIT), 0, daemon.output())
        self.assertTrue(lock_is_free(self.flash), "still held once the run had ended")

    def test_a_lock_let_go_a_moment_later_is_waited_for(self):
        def alone():
            started, status, sim = run_until_started("--flash", str(self.flash))
            self.assertTrue(started, sim.report())
            self.assertEqual(status, 0, sim.report())

        def through_the_tool():
            HostDaemon("--flash", str(self.flash), "--run-dir", str(self.folder / "run"), folder=self.folder).finish()

        for what, boot in (("kelu-sim", alone), ("kelu-host run", through_the_tool)):
            with self.subTest(what):
                holder = hold_lock(self, self.flash, 0.5)
                boot()
                self.assertEqual(holder.wait(WAIT), 0)

    def test_run_stop_run_on_one_flash_file_all_start(self):
        def ended(daemon):
            """The exit status of a daemon that `kelu-host stop` has stopped, once it has ended."""
            try:
                return daemon.proc.wait(WAIT)
            finally:
                daemon.stop()

        previous = None
        for boot in range(BOOTS // 2):
            with self.subTest(boot=boot):
                run_dir = self.folder / ("run-%d" % boot)
                daemon = HostDaemon("--flash", str(self.flash), "--run-dir", str(run_dir), folder=self.folder)
                self.addCleanup(daemon.cleanup)
                if previous is not None:
                    self.assertEqual(ended(previous), 0, previous.output())
                status, out, err = kelu_host("stop", "--run-dir", str(run_dir), cwd=self.folder)
                self.assertEqual(status, 0, out + err)
                previous = daemon
        self.assertEqual(ended(previous), 0, previous.output())


@requires(image_missing())
class FlashPrivacyTest(unittest.TestCase):
    """With a second user on the machine: the flash a device runs on is made its user's only, through the
    descriptor locked, whatever its mode or ACL was; where that cannot be done, nothing starts."""

    def setUp(self):
        # Root is the machine's to give; setpriv is a package the set-up installs.
        skip_for_machine(self, None if os.geteuid() == 0 else "a second user needs root to be played (setpriv --reuid)")
        require_now(self, program_missing("setpriv", "util-linux"))
        tmp = tempfile.TemporaryDirectory(prefix="kelu-flash-privacy-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name).resolve()
        self.folder.chmod(0o755)  # the second user reaches the flash in it, and their own folder

    def flash(self, name, mode, acl_value=None):
        path = self.folder / name
        path.write_bytes(b"")
        path.chmod(mode)
        if acl_value is not None:
            os.setxattr(path, ACL_XATTR, acl_value)
        return path

    def their_read(self, path):
        return subprocess.run(as_them("cat", str(path)), capture_output=True, timeout=WAIT)

    def assert_private(self, path):
        read = self.their_read(path)
        self.assertNotEqual(read.returncode, 0, "the other user read %d bytes of the flash, %r at its start"
                            % (len(read.stdout), read.stdout[:8]))
        self.assertEqual(len(read.stdout), 0)
        self.assertEqual(path.stat().st_mode & 0o7777, 0o600)
        self.assertFalse(has_acl(path))

    CASES = [("readable by all (0644)", 0o644, None), ("0600 with an ACL entry for another user", 0o600, ACL_FOR_THEM)]

    def test_the_run_makes_the_flash_the_users_only_before_the_keys_reach_it(self):
        for n, (what, mode, acl_value) in enumerate(self.CASES):
            with self.subTest(what):
                path = self.flash("flash-%d.bin" % n, mode, acl_value)
                self.assertEqual(self.their_read(path).returncode, 0)  # the second user could read it before
                daemon = ToolDaemon("--flash", str(path), "--run-dir", str(self.folder / ("run-%d" % n)))
                try:
                    status, out, err = kelu_host("provision-dev", cwd=daemon.folder, timeout=120)
                    self.assertEqual(status, 0, out + err)
                    self.assert_private(path)
                finally:
                    daemon.finish()
                self.assertIn(struct.pack("<I", 0x5A454D42), path.read_bytes())  # the key store's slots are in it

    def test_kelu_sim_alone_makes_the_flash_it_opens_the_users_only(self):
        for n, (what, mode, acl_value) in enumerate(self.CASES):
            with self.subTest(what):
                path = self.flash("alone-%d.bin" % n, mode, acl_value)
                sim = Simulator("--flash", str(path))
                try:
                    self.assertTrue(sim.read_until(b"Startup complete\r\n"), sim.report())
                    self.assert_private(path)
                finally:
                    sim.stop()

    def test_a_flash_that_cannot_be_made_theirs_is_refused_in_one_line(self):
        home = self.folder / "theirs"
        home.mkdir(mode=0o700)
        os.chown(home, THEM, THEM)
        env = dict(host_env(), KELU_RUN_BASE=str(home / "base"))
        cases = [("root's, writable by all (0666)", 0o666, None),
                 ("root's, 0600 with an ACL entry for them", 0o600, ACL_FOR_THEM)]
        for n, (what, mode, acl_value) in enumerate(cases):
            with self.subTest(what):
                path = self.flash("root-%d.bin" % n, mode, acl_value)
                before = path.stat().st_mode
                sim = str(reachable_sim(kelu_sim_path()))
                run = subprocess.run(as_them(sys.executable, str(reachable_tool()), "run", "--sim", sim, "--hash",
                                             "0123abcd", "--duration", "5", "--flash", str(path)),
                                     cwd=home, env=env, capture_output=True, text=True, timeout=WAIT * 2)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertEqual(run.stderr, "kelu-host run: the flash file %s cannot be made yours only (chmod "
                                 "0600: Operation not permitted; it belongs to root (uid 0)), so others could read "
                                 "the device's keys in it; name a flash file of your own (a new name makes one); "
                                 "nothing started\n" % path)
                alone = subprocess.run(as_them(sim, "--run-dir", str(home / "alone"),
                                               "--flash", str(path)),
                                       cwd=home, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(alone.returncode, 1, alone.stderr)
                self.assertEqual(alone.stderr, "kelu-sim: the flash %s cannot be made yours only (chmod 0600: "
                                 "Operation not permitted), so others could read the device's keys in it; name a "
                                 "flash file of your own (a new name makes one)\n" % path)
                self.assertFalse((home / "alone" / "link.sock").exists())
                self.assertEqual(path.stat().st_mode, before)
                self.assertEqual(path.stat().st_size, 0)


if __name__ == "__main__":
    unittest.main()
