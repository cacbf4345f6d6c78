import contextlib
import fcntl
import io
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from pathlib import Path

import kelu_host
from kelu_host import cli

HASH = "3f9a1c0e"

# A stand-in for kelu-sim: the link socket, the clock socket, the log port on
# standard output, the firmware's handshake and a few frames, and a clean exit
# on SIGTERM.
FAKE_SIM = textwrap.dedent("""\
    #!{python}
    import os, signal, socket, sys, threading
    sys.path.insert(0, {tests!r})
    sys.path.insert(0, {tools!r})
    from fake_firmware import FakeFirmware, channel_ready, heartbeat

    def serve_clock(path):
        # A clock that stands still: the stand-in firmware sends no heartbeats, and a moving clock would have
        # the daemon call its link stopped by the device.
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(1)
        while True:
            conn, _ = srv.accept()
            for _line in conn.makefile("rb"):
                conn.sendall(b'{{"ok": true, "now_ms": 1000.0, "speed": 1.0}}\\n')
            conn.close()

    args = sys.argv[1:]
    link = args[args.index("--link") + 1]
    assert "--wait-for-host" in args and "--run-dir" in args
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    clock = os.path.join(args[args.index("--run-dir") + 1], "clock.sock")
    threading.Thread(target=serve_clock, args=(clock,), daemon=True).start()
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # Bound under another name and renamed once it listens, as kelu-sim does: a host that sees the file
    # may connect at once.
    srv.bind(link + ".tmp")
    srv.listen(1)
    os.rename(link + ".tmp", link)
    conn, _ = srv.accept()
    print("0 [I][SvcStartup] powered on", flush=True)
    fw = FakeFirmware(conn)
    # A loaded machine may hold the host back for seconds: only a test of a mismatch wants a short window.
    if not fw.sync(os.environ["FAKE_FW_HASH"], window=float(os.environ.get("FAKE_FW_SYNC_WINDOW", "60"))):
        print("2000 [E][IntercomSync] Handshake failure, possible version mismatch", flush=True)
        signal.pause()
    if os.environ.get("FAKE_FW_MODE") == "crash":
        print("[CRASH] test", flush=True)
        sys.exit(3)
    fw.send(heartbeat() + channel_ready(4))
    while True:
        ch, payload = fw.read_frame(timeout=60)
        print("host frame", ch, payload.hex(), flush=True)
""")


# Runs the tool as `python3 tools/kelu-host ARGS` or `python3 -m kelu_host ARGS` would, but with Ctrl+C
# striking as the module argv[1] is imported: argv[2] is the launcher's path or "-m".
INTERRUPTED_IMPORT = textwrap.dedent("""\
    import runpy, sys

    module, entry = sys.argv[1], sys.argv[2]

    class Interrupt:
        def find_spec(self, name, path=None, target=None):
            if name == module:
                raise KeyboardInterrupt
            return None

    sys.argv = ["kelu-host"] + sys.argv[3:]
    sys.meta_path.insert(0, Interrupt())
    if entry == "-m":
        runpy.run_module("kelu_host", run_name="__main__", alter_sys=True)
    else:
        runpy.run_path(entry, run_name="__main__")
""")


class InterruptTest(unittest.TestCase):
    def test_an_interrupt_while_the_modules_load_ends_the_tool_with_one_line(self):
        # scripts/run's Ctrl+C during the daemon's boot: its output ended in a cut-off trace.
        launcher = str(Path(kelu_host.__file__).resolve().parent.parent / "kelu-host")
        env = dict(os.environ, PYTHONPATH=str(Path(kelu_host.__file__).resolve().parent.parent))
        for entry in (launcher, "-m"):
            for module in ("kelu_host.cli", "kelu_host.verbs.run", "kelu_host.daemon", "kelu_host.link"):
                with self.subTest(entry=entry, module=module):
                    done = subprocess.run([sys.executable, "-c", INTERRUPTED_IMPORT, module, entry, "run", "--help"],
                                          capture_output=True, text=True, env=env, timeout=60)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (130, "", "kelu-host: interrupted\n"))


class RunTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.sim = self.tmp / "kelu-sim"
        tools = str(Path(kelu_host.__file__).resolve().parent.parent)
        self.sim.write_text(FAKE_SIM.format(python=sys.executable,
                                            tests=str(Path(__file__).resolve().parent), tools=tools))
        self.sim.chmod(0o755)
        self.build = self.tmp / "build"
        self.build.mkdir()
        (self.build / "git_hash").write_text(HASH + "\n")
        self.env = dict(os.environ)
        os.environ["FAKE_FW_HASH"] = HASH
        os.environ.pop("FAKE_FW_MODE", None)
        # Runs point <base>/current at their folder: never the tree's own.
        os.environ["KELU_RUN_BASE"] = str(self.tmp / "base")
        self.addCleanup(self._restore_env)

    def _restore_env(self):
        os.environ.clear()
        os.environ.update(self.env)

    def kelu_host(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            rc = cli.main(list(argv))
        return rc, out.getvalue() + err.getvalue()

    def run_sim(self, *extra):
        return self.kelu_host("run", "--sim", str(self.sim), "--build-dir", str(self.build),
                              "--run-dir", str(self.tmp / "run"), "--heartbeat", "0", *extra)

    def test_run_synchronises_and_keeps_the_log(self):
        rc, out = self.run_sim("--duration", "1")
        self.assertEqual(rc, 0, out)
        for text in ("link: synced (hash %s)" % HASH, "firmware ready: Cli (4)", "heartbeat 1",
                     "summary: link synced", "kelu-sim exit status 0"):
            self.assertIn(text, out)
        log = (self.tmp / "run" / "log.txt").read_text()
        self.assertIn("[SvcStartup] powered on", log)
        # The host announced channels 0 to 10, once each, in order.
        announced = [line.split()[3] for line in log.splitlines() if line.startswith("host frame 11 ")]
        self.assertEqual(announced, ["00%02x" % ch for ch in range(11)])

    def test_run_reports_failures(self):
        cases = [
            ("firmware of another build", {"FAKE_FW_HASH": "3f9a0000", "FAKE_FW_SYNC_WINDOW": "1"}, (), 1,
             "version mismatch"),
            ("simulator crash", {"FAKE_FW_MODE": "crash"}, (), 1, "status 3 (crash"),
            ("bad --hash", {}, ("--hash", "3F9A1C0E"), 2, "hexadecimal"),
        ]
        for name, env, extra, want_rc, text in cases:
            with self.subTest(name):
                os.environ.update(env)
                rc, out = self.kelu_host("run", "--sim", str(self.sim), "--build-dir", str(self.build),
                                         "--run-dir", str(self.tmp / name.replace(" ", "_")),
                                         "--heartbeat", "0", "--duration", "3", *extra)
                self.assertEqual(rc, want_rc, out)
                self.assertIn(text, out)
                self._restore_env()
                os.environ["FAKE_FW_HASH"] = HASH
                os.environ["KELU_RUN_BASE"] = str(self.tmp / "base")

    def test_run_refuses_before_starting_anything(self):
        used = self.tmp / "used"
        used.mkdir()
        (used / "flash.bin").write_bytes(b"\xff")
        (self.tmp / "nohash").mkdir()
        busy = self.tmp / "busy.bin"
        busy.write_bytes(b"")  # erased flash, as a run leaves it
        other_run = open(busy, "rb")
        self.addCleanup(other_run.close)
        fcntl.flock(other_run, fcntl.LOCK_EX)
        cases = [
            ("missing simulator", ("--sim", str(self.tmp / "absent"), "--build-dir", str(self.build)),
             "kelu-sim not found at %s" % (self.tmp / "absent")),
            ("no git_hash in the build", ("--sim", str(self.sim), "--build-dir", str(self.tmp / "nohash")),
             "--hash"),
            ("used run folder", ("--sim", str(self.sim), "--build-dir", str(self.build), "--run-dir", str(used)),
             "not empty"),
            ("flash file of another run", ("--sim", str(self.sim), "--build-dir", str(self.build),
                                           "--run-dir", str(self.tmp / "fresh"), "--flash", str(busy)),
             "flash file %s is in use by another run" % busy),
            ("attach to a folder without kelu-sim", ("--attach", str(self.tmp / "nohash"), "--build-dir",
                                                     str(self.build)), "no link socket in"),
            ("restart of no run folder", ("--restart", "--run-dir", str(self.tmp / "absent"), "--sim",
                                          str(self.sim), "--build-dir", str(self.build)), "no run folder"),
        ]
        for name, argv, text in cases:
            with self.subTest(name):
                rc, out = self.kelu_host("run", *argv)
                self.assertEqual(rc, 2, out)
                self.assertIn(text, out)
        self.assertEqual(sorted(p.name for p in used.iterdir()), ["flash.bin"])

    def test_run_serves_the_host_socket_and_points_current_at_its_folder(self):
        from kelu_host.client import ClientError, connect

        current = self.tmp / "base" / "current"
        seen = {}

        def use_the_daemon():
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    with connect() as c:  # the default: <base>/current
                        state = c.state()
                        if state["device_ready"] == [4]:
                            seen["state"] = state
                            seen["status"] = cli.main(["status"])
                            c.stop()
                            return
                except ClientError:
                    pass
                time.sleep(0.05)

        helper = threading.Thread(target=use_the_daemon)
        helper.start()
        rc, out = self.run_sim("--flash", str(self.tmp / "device.bin"))
        helper.join()
        self.assertEqual(rc, 0, out)
        self.assertEqual(seen["status"], 0, out)
        self.assertIn("link: synced (hash %s" % HASH, out)
        self.assertIn("stop requested on the host socket", out)
        run = self.tmp / "run"
        self.assertEqual(current.resolve(), run.resolve())
        self.assertEqual(seen["state"]["flash"], str(self.tmp / "device.bin"))
        self.assertEqual(seen["state"]["host_ready"], list(range(11)))
        self.assertFalse((run / "host.sock").exists())
        self.assertEqual(run.stat().st_mode & 0o777, 0o700)
        # --restart boots the same folder again, with the image and on the flash it used.
        rc, out = self.kelu_host("run", "--restart", "--build-dir", str(self.build),
                                 "--heartbeat", "0", "--duration", "0.5")
        self.assertEqual(rc, 0, out)
        self.assertIn("flash %s" % (self.tmp / "device.bin"), out)

    def other_run(self, run_dir, *extra):
        """A second `kelu-host run` in a process of its own, once its host socket serves."""
        import subprocess
        from kelu_host.client import ClientError, connect

        tools = Path(kelu_host.__file__).resolve().parent.parent
        proc = subprocess.Popen([sys.executable, str(tools / "kelu-host"), "run", "--sim", str(self.sim),
                                 "--build-dir", str(self.build), "--run-dir", str(run_dir), "--heartbeat", "0",
                                 *extra], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(os.environ))
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.terminate())
        deadline = time.monotonic() + 30  # host time: a busy machine starts Python slowly
        while time.monotonic() < deadline:
            try:
                with connect(run_dir) as c:
                    if c.state()["device_ready"] == [4]:
                        return proc
            except ClientError:
                pass
            if proc.poll() is not None:
                self.fail("the other run ended: " + proc.stdout.read().decode())
            time.sleep(0.05)
        self.fail("the other run never served its host socket")

    def test_two_runs_on_one_new_flash_file_and_current_after_one_ends(self):
        flash = self.tmp / "new-flash.bin"
        first = self.other_run(self.tmp / "first", "--flash", str(flash))
        # The first run created and locked the file it found missing.
        self.assertTrue(flash.exists())
        rc, out = self.run_sim("--flash", str(flash))
        self.assertEqual(rc, 2, out)
        self.assertIn("flash file %s is in use by another run" % flash, out)
        # A second run that ends while the first runs leaves `current` at the first.
        rc, out = self.kelu_host("run", "--sim", str(self.sim), "--build-dir", str(self.build),
                                 "--run-dir", str(self.tmp / "second"), "--heartbeat", "0", "--duration", "0.5")
        self.assertEqual(rc, 0, out)
        current = self.tmp / "base" / "current"
        self.assertEqual(current.resolve(), (self.tmp / "first").resolve())
        self.assertEqual(self.kelu_host("status")[0], 0)
        first.terminate()
        self.assertEqual(first.wait(30), 0)

    def test_verbs_without_a_daemon_say_how_to_start_one(self):
        rc, out = self.kelu_host("status")
        self.assertEqual(rc, cli.EXIT_NO_DAEMON)
        self.assertIn("no kelu-host daemon serves %s: start one with `tools/kelu-host run`"
                      % (self.tmp / "base" / "current"), out)

    def test_monitor_without_simulator(self):
        rc, out = self.kelu_host("monitor", "--link", str(self.tmp / "none.sock"), "--hash", HASH)
        self.assertEqual(rc, 2)
        self.assertIn("cannot connect", out)


if __name__ == "__main__":
    unittest.main()
