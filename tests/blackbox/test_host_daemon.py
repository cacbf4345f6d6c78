"""The host tool's daemon: `kelu-host run` holds the link of the test image and every client shares it
through the host socket: subscribers see the echo, owned channels take one owner, kept messages reach late
subscribers, a bad request or a client that stops reading leaves the link and the others alone, a link
error reaches every client, and the simulator never outlives the tool."""

import json
import os
import re
import signal
import socket
import time
import unittest

from kelu_host import client as kc
from kelu_host import frame as fr
from kelu_host.daemon import MAX_BEHIND

from tests.blackbox.support.device_time import wait_device_ms
from tests.blackbox.support.host_daemon import HostDaemon, kelu_host, process_ended
from tests.blackbox.support.simulator import PRODUCT_IMAGE, TEST_IMAGE, Simulator, log_record
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine


def pattern(size, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@requires(image_missing(TEST_IMAGE))
class SharedLinkTest(unittest.TestCase):
    """One daemon for the class: none of these tests stops the link."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = HostDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def client(self):
        c = self.daemon.client()
        self.addCleanup(c.close)
        return c

    def subscribe_past_kept(self, c, channel=10):
        """Subscribe and take the messages the daemon kept from earlier tests."""
        for _ in range(c.subscribe(channel)):
            self.assertTrue(c.next_message(WAIT).kept)

    def tearDown(self):
        with self.daemon.client() as c:
            state = c.state()
        self.assertEqual(state["link"], "synced", state)
        self.assertNotIn(b"[CRASH]", self.daemon.log())

    def echo_round(self, sender, receivers, message):
        sender.send("Debug", message)
        for c in receivers:
            got = c.next_message(WAIT)
            self.assertEqual(got, kc.Message(10, message, False))

    def test_channels_0_to_10_are_announced_after_sync(self):
        self.assertEqual(self.daemon.state["host_ready"], list(range(11)))
        for name in ("Input", "Wifi", "StatusLights", "Cli", "Matter", "SlInfo", "Debug"):
            self.assertTrue(self.daemon.wait_log(log_record("D", "IntercomMeta", "OTHER side ready: " + name), WAIT))

    def test_two_subscribers_both_receive_the_echo_of_one_sender(self):
        a, b = self.client(), self.client()
        self.subscribe_past_kept(a)
        self.subscribe_past_kept(b)
        self.echo_round(a, (a, b), b"ping from a")
        self.echo_round(b, (a, b), pattern(1019, 1))
        # Split on request: the echo gives the frames back one by one.
        a.send(10, pattern(2500, 2), split=True)
        for c in (a, b):
            self.assertEqual(b"".join(c.next_message(WAIT).data for _ in range(3)), pattern(2500, 2))

    def test_late_subscriber_gets_the_kept_message(self):
        a = self.client()
        self.subscribe_past_kept(a)
        self.echo_round(a, (a,), b"kept for later")
        late = self.client()
        self.assertEqual(late.subscribe("Debug"), 1)
        self.assertEqual(late.next_message(WAIT), kc.Message(10, b"kept for later", True))
        self.echo_round(a, (a, late), b"live again")

    def test_a_second_owner_of_an_owned_channel_is_refused(self):
        a, b = self.client(), self.client()
        for channel in ("Cli", "Wifi", "Ble", "CryptoBackup", "Matter"):
            with self.subTest(channel=channel):
                a.own(channel)
                with self.assertRaisesRegex(kc.Refused, r"%s is owned by client \d+ \(pid %d" % (channel, os.getpid())):
                    b.own(channel)
                with self.assertRaisesRegex(kc.Refused, "owned by"):
                    b.send(channel, b"x")
        with self.assertRaisesRegex(kc.Refused, "TlsCrypto is shared"):
            b.own("TlsCrypto")
        a.close()
        self.assertTrue(wait_until(lambda: self.client().state()["owners"] == {}))
        b.own("Cli")
        b.release("Cli")

    def test_a_malformed_request_gets_an_error_and_the_link_goes_on(self):
        watcher = self.client()
        self.subscribe_past_kept(watcher)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(WAIT)
            s.connect(str(self.daemon.run_dir / "host.sock"))
            lines = s.makefile("rb")
            for line, error in [(b"{nope", "bad JSON"),
                                (b'{"op": "send", "channel": 11, "hex": "0001", "id": 3}', "meta channel"),
                                (b'{"op": "send", "channel": 10, "hex": "%s", "id": 4}' % (b"ab" * 1020),
                                 "do not fit one frame")]:
                s.sendall(line + b"\n")
                reply = json.loads(lines.readline())
                self.assertFalse(reply["ok"])
                self.assertIn(error, reply["error"])
            # The same connection goes on being served, and so does the link.
            s.sendall(b'{"op": "send", "channel": 10, "hex": "6f6b", "id": 5}\n')
            self.assertEqual(json.loads(lines.readline()), {"ok": True, "frames": 1, "bytes": 2, "id": 5})
        # Nothing of the refused ones reached the device: only the good send comes back.
        self.assertEqual(watcher.next_message(WAIT), kc.Message(10, b"ok", False))
        self.assertIsNone(watcher.next_message(0.5))

    def test_a_client_that_stops_reading_is_dropped_and_the_link_and_others_go_on(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as slow:
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            slow.connect(str(self.daemon.run_dir / "host.sock"))
            slow.sendall(b'{"op": "subscribe", "channel": 10, "encoding": "hex", "id": 1}\n')
            fast = self.client()
            self.subscribe_past_kept(fast)
            # Hex doubles the size: these echoes put the slow client well past its limit.
            count = MAX_BEHIND // 1019
            for n in range(count):
                fast.send(10, pattern(1019, n))
                self.assertEqual(fast.next_message(WAIT).data, pattern(1019, n), n)
            # The slow one was let go: its connection ends after what the kernel still held for it.
            slow.settimeout(WAIT)
            received = 0
            while True:
                chunk = slow.recv(1 << 16)
                if not chunk:
                    break
                received += len(chunk)
            self.assertLess(received, count * 2 * 1019)
        self.assertIn("dropped: more than", self.daemon.output())
        self.echo_round(fast, (fast,), b"still here")


@requires(image_missing(TEST_IMAGE))
class LinkStopTest(unittest.TestCase):
    def setUp(self):
        self.daemon = HostDaemon()
        self.addCleanup(self.daemon.cleanup)

    def test_a_corrupt_frame_stops_the_link_and_every_client_hears_why(self):
        a, b = self.daemon.client(), self.daemon.client()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        a.subscribe(10)
        a.request("test_corrupt_frame")
        for c in (a, b):
            with self.assertRaises(kc.LinkDown) as caught:
                c.next_message(WAIT)
            self.assertEqual(caught.exception.reason, "corrupt frame")
        # The device took it as corrupt and stopped its link.
        self.assertTrue(self.daemon.wait_log(log_record("E", "Intercom", "Corrupt frame received"), WAIT))
        with self.assertRaisesRegex(kc.LinkDown, "link stopped: corrupt frame"):
            b.send(10, b"too late")
        # The daemon stays up telling why; verbs exit non-zero with the reason.
        status, out, err = kelu_host("status", cwd=self.daemon.folder)
        self.assertEqual(status, 1, out + err)
        self.assertIn("link stopped: corrupt frame", err)
        self.assertIsNone(self.daemon.proc.poll())

    def test_every_echo_before_a_corrupt_frame_reaches_the_client_or_a_log(self):
        # Echoes still on their way when the link stops: each reaches the client, or a log says where it went:
        # the device's "echo of N bytes dropped" (queued there), its "echo of N bytes was handed over: it may be
        # lost" (taken by the link but maybe not sent), the daemon's "after the link stopped". Each echo is
        # told apart by its size.
        count = 24
        sizes = [fr.MAX_PAYLOAD - n for n in range(count)]
        watcher = self.daemon.client()
        self.addCleanup(watcher.close)
        watcher.subscribe(10)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(str(self.daemon.run_dir / "host.sock"))
            # All in one go: the daemon serves them in order, so the corrupt frame follows the last echo's request.
            s.sendall(b"".join(b'{"op": "send", "channel": 10, "hex": "%s"}\n' % (b"%02x" % n * size)
                               for n, size in enumerate(sizes)) + b'{"op": "test_corrupt_frame"}\n')
            received = []
            with self.assertRaises(kc.LinkDown):
                while True:
                    message = watcher.next_message(WAIT)
                    self.assertIsNotNone(message, "neither an echo nor the link's stop")
                    received.append(len(message.data))
            logged = []

            def explained():
                log = self.daemon.log()
                logged[:] = [int(n) for n in re.findall(rb"echo of (\d+) bytes dropped", log)]
                logged.extend(int(n) for n in re.findall(r"a frame of (\d+) bytes on Debug, not delivered",
                                                         self.daemon.output()))
                # Only if it did not reach the client after all.
                logged.extend(int(n) for n in re.findall(rb"echo of (\d+) bytes was handed over: it may be lost",
                                                         log) if int(n) not in received)
                return sorted(received + logged, reverse=True) == sizes

            wait_until(explained)
        self.assertEqual(sorted(received + logged, reverse=True), sizes, "received %s, logged %s"
                         % (received, logged))
        # Those the client got came in order and first.
        self.assertEqual(received, sizes[:len(received)])


class InputDaemon(HostDaemon):
    """The product image, up once its Input and StatusLights are ready."""

    ready_channels = frozenset((0, 3))


@requires(image_missing(PRODUCT_IMAGE))
class DeviceStopTest(unittest.TestCase):
    """The device stops its link when the host does not take its frames for 1000 ms of its time, and then
    sends nothing more: the daemon, frozen meanwhile, learns it from the device's silence in the device's
    time, and names its own stall."""

    def test_a_link_the_device_stopped_while_the_daemon_was_frozen_is_reported_with_the_stall(self):
        daemon = InputDaemon("--sim-arg=--speed=4", image=PRODUCT_IMAGE)
        self.addCleanup(daemon.cleanup)
        waiter = daemon.client()
        self.addCleanup(waiter.close)
        waiter.subscribe(0)
        os.kill(daemon.proc.pid, signal.SIGSTOP)
        try:
            # A slow turn of the encoder while the daemon cannot read: the device reports it in parts on
            # Input, the link socket's small buffers fill, and its transmission waits past its deadline (250
            # ms of host time at speed 4). The device's 8 s, however long a loaded host takes to give them.
            self.assertTrue(daemon.control({"op": "encoder", "steps": 2000, "interval_us": 2000})["ok"])
            wait_device_ms(daemon.control, 8000, 120.0)
        finally:
            os.kill(daemon.proc.pid, signal.SIGCONT)
        self.assertTrue(daemon.wait_log(log_record("E", "Intercom", "Other side is not responding"), WAIT))
        # A client waiting on the link hears of the stop and why; the echoes read after the freeze come first.
        reason = None
        deadline = time.monotonic() + 120.0  # 15 s of device time, on a machine that may be loaded
        while reason is None and time.monotonic() < deadline:
            try:
                waiter.next_message(1.0)
            except kc.LinkDown as e:
                reason = e.reason
        self.assertEqual(reason, "stopped by the device")
        with daemon.client() as c:
            state = c.state()
        self.assertEqual(state["link"], "stopped")
        self.assertEqual(state["error"]["reason"], "stopped by the device")
        stall = state["error"]["after_stall"]
        self.assertIsNotNone(stall, state)
        self.assertGreaterEqual(stall["ms"], 1500.0, state)
        self.assertIn(stall, state["stalls"]["recent"])
        status, out, err = kelu_host("status", cwd=daemon.folder)
        self.assertEqual(status, 1, out + err)
        self.assertIn("link stopped: stopped by the device: the device stopped the link after ", err)
        self.assertRegex(err, r"the host had stalled \d+ ms (just before|meanwhile)")
        self.assertIn("host stalls: ", out)
        self.assertIn("host stall: the link socket was not read for", daemon.output())


@requires(image_missing(TEST_IMAGE))
class LifecycleTest(unittest.TestCase):
    def test_status_without_a_daemon_fails_with_a_hint(self):
        import tempfile

        with tempfile.TemporaryDirectory() as folder:
            status, out, err = kelu_host("status", cwd=folder)
            here = os.path.realpath(folder)
        self.assertEqual(status, 3)
        self.assertIn("no kelu-host daemon serves %s/.kelu-sim/current: start one with `tools/kelu-host run`" % here,
                      err)

    def test_sigterm_powers_off_and_ends_within_its_bound_with_clients_stuck_in_a_send(self):
        daemon = HostDaemon()
        self.addCleanup(daemon.cleanup)
        closed = [c for c in range(10) if c not in daemon.state["device_ready"]]
        self.assertTrue(closed, "the test image opens every channel: none is left to show a closed one")
        stuck = []
        for _ in range(10):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(str(daemon.run_dir / "host.sock"))
            s.sendall(b'{"op": "subscribe", "channel": 10, "id": 1}\n')
            # A send on a channel the device never opened waits for it, up to its time-out.
            s.sendall(b'{"op": "send", "channel": %d, "hex": "01", "timeout": 600}\n' % closed[0])
            stuck.append(s)
        # Echoes that the stuck clients subscribed to and do not read: their sockets fill, well short of what
        # gets a client dropped.
        with daemon.client() as fast:
            for _ in range(fast.subscribe(10)):
                fast.next_message(WAIT)
            for n in range(300):
                fast.send(10, pattern(1019, n))
            for n in range(300):
                self.assertEqual(fast.next_message(WAIT).data, pattern(1019, n))
        sim_pid = daemon.state["sim_pid"]
        started = time.monotonic()
        daemon.proc.send_signal(signal.SIGTERM)
        status = daemon.proc.wait(WAIT)
        # Host time: the daemon's own bound, a second for the clients and the power-off, with room to spare.
        self.assertLess(time.monotonic() - started, 2.0, daemon.output())
        self.assertEqual(status, 0, daemon.output())
        self.assertTrue(process_ended(sim_pid))
        self.assertIn("kelu-sim exit status 0", daemon.output())

    def test_kelu_sim_ends_with_the_tool_however_it_ends(self):
        for how in (signal.SIGKILL, signal.SIGTERM, "stop request"):
            with self.subTest(how=how):
                daemon = HostDaemon()
                self.addCleanup(daemon.cleanup)
                pid = daemon.state["sim_pid"]
                self.assertFalse(process_ended(pid))
                if how == "stop request":
                    with daemon.client() as c:
                        c.stop()
                else:
                    os.kill(daemon.proc.pid, how)
                daemon.proc.wait(WAIT)
                self.assertTrue(wait_until(lambda: process_ended(pid)), "kelu-sim %d outlived the tool" % pid)

    def test_a_daemon_that_does_not_get_ready_in_time_is_stopped_before_the_error(self):
        made = []

        class NeverReady(HostDaemon):
            def wait_synced(self, timeout):
                # Up and running with its kelu-sim, and then the wait gives up, as a slow boot's would.
                self.seen = HostDaemon.wait_synced(self, timeout)
                made.append(self)
                raise AssertionError("no synchronised link")

        with self.assertRaisesRegex(AssertionError, "no synchronised link"):
            NeverReady()
        daemon, = made
        self.addCleanup(daemon.cleanup)
        self.assertIsNotNone(daemon.proc.poll(), "the daemon outlived its failed start")
        self.assertTrue(wait_until(lambda: process_ended(daemon.seen["sim_pid"])), "its kelu-sim outlived it")

    def test_restart_boots_the_device_again_on_the_same_flash(self):
        first = HostDaemon()
        self.addCleanup(first.cleanup)
        folder = first.folder
        old_pid = first.state["sim_pid"]
        # --restart stops the running daemon of .kelu-sim/current and boots its run folder again.
        second = HostDaemon("--restart", folder=folder)
        self.addCleanup(second.cleanup)
        self.assertEqual(first.proc.wait(WAIT), 0)
        self.assertTrue(process_ended(old_pid))
        self.assertEqual(second.run_dir, first.run_dir)
        self.assertEqual(second.state["flash"], first.state["flash"])
        self.assertNotEqual(second.state["sim_pid"], old_pid)
        # kelu-sim has the flash as the descriptor the tool checked and locked: that descriptor is the file.
        with open("/proc/%d/cmdline" % second.state["sim_pid"], "rb") as f:
            args = f.read().split(b"\0")
        fd = int(args[args.index(b"--flash-fd") + 1])
        self.assertEqual(os.readlink("/proc/%d/fd/%d" % (second.state["sim_pid"], fd)), first.state["flash"])
        # The log goes on in the same file: two boots.
        self.assertTrue(wait_until(lambda: second.log().count(b"OTHER side ready: Debug") == 2), second.log())

    def test_attach_takes_the_link_of_a_waiting_kelu_sim_and_leaves_it_running(self):
        sim = Simulator("--wait-for-host", image=TEST_IMAGE, follow=True)
        self.addCleanup(sim.stop)
        sim.wait_for_link_socket()
        daemon = HostDaemon("--attach", sim.run_dir.name)
        self.addCleanup(daemon.cleanup)
        self.assertEqual((daemon.state["attached"], daemon.state["sim_pid"]), (True, None))
        self.assertEqual(os.path.realpath(daemon.folder / ".kelu-sim" / "current"), os.path.realpath(sim.run_dir.name))
        with daemon.client() as c:
            c.subscribe(10)
            c.send(10, b"attached")
            self.assertEqual(c.next_message(WAIT).data, b"attached")
        self.assertEqual(daemon.stop(), 0)
        self.assertIsNone(sim.proc.poll())  # not ours to power off
        # Nothing that would start a kelu-sim goes with --attach.
        status, out, err = kelu_host("run", "--attach", sim.run_dir.name, "--sim", "x", cwd=daemon.folder)
        self.assertEqual(status, 2)
        self.assertIn("--attach uses the kelu-sim that is running: no --sim", err)


if __name__ == "__main__":
    unittest.main()
