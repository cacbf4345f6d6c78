"""The host daemon with clients it cannot trust: lines that name a key twice or nest without end, clients
that hang up with requests queued or with the device's shell open, clients that never read while the daemon
stops, and connections made while the daemon's listen queue is full."""

import json
import os
import select
import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path

from unittest import mock

from kelu_host import client as kc
from kelu_host import daemon as daemon_module
from kelu_host.daemon import SOCKET_NAME, describe_argv
from kelu_host.request import MAX_LINE

from .fake_firmware import block
from .test_daemon import WAIT, DaemonTestBase


class RequestRulesTest(DaemonTestBase):
    def test_lines_that_name_a_key_twice_or_nest_too_deep_are_refused_plainly(self):
        depth = MAX_LINE // 2 - 100
        cases = [
            (b'{"op": "state", "op": "stop", "id": 7}', 'key "op" given more than once', 7),
            (b'{"op": "send", "channel": 10, "channel": 4, "hex": "78", "id": 7}', 'key "channel" given more than once', 7),
            (b'{"op": "own", "id": 7, "channel": "Cli", "id": 8}', 'key "id" given more than once', None),
            (b'{"op": "send", "channel": "Meta", "hex": "00", "id": 7}', "Meta is the link's own channel", 7),
            (b'{"op": "own", "channel": "meta", "id": 7}', "Meta is the link's own channel", 7),
            (b'{"op": "state", "x": ' + b"[" * depth + b"]" * depth + b', "id": 7}', "nested too deeply", None),
        ]
        s, lines = self.raw()
        for line, error, rid in cases:
            with self.subTest(line=line[:50]):
                s.sendall(line + b"\n")
                reply = json.loads(lines.readline())
                self.assertEqual((reply["ok"], reply.get("id")), (False, rid), reply)
                self.assertIn(error, reply["error"])
                self.assertNotIn("internal error", reply["error"])
        self.assertFalse(self.daemon.stop_requested.is_set())
        self.assertEqual(self.fw.read_quiet(0.2), b"")
        self.assertEqual(self.client().state()["owners"], {})


class PlacesTest(DaemonTestBase):
    """What frees a client's place, and what a client is told when it gets none."""

    def test_a_line_left_unfinished_ends_its_client_and_an_idle_one_stays(self):
        bound_ms = 300
        # For the whole test: each client's reader takes the bound when the daemon takes the connection.
        self.enterContext(mock.patch.dict(os.environ, {"KELU_LINE_TIMEOUT_MS": str(bound_ms)}))
        (idle, idle_lines), (slow, slow_lines), (dribbling, dribbling_lines), (between, between_lines) = (
            self.raw() for _ in range(4))
        request = b'{"op": "state", "id": 7}'
        slow.sendall(request[:5])
        for byte in request[5:9]:  # a byte at a time, half the bound in all: the line's time counts
            dribbling.sendall(bytes((byte,)))
            time.sleep(bound_ms / 1000 / 8)
        between.sendall(request + b"\n")
        self.assertEqual(json.loads(between_lines.readline())["id"], 7)
        for lines in (slow_lines, dribbling_lines):
            self.assertEqual(json.loads(lines.readline()),
                             {"ok": False, "error": "no whole request line within 0.3 s"})
            self.assertEqual(lines.readline(), b"")
        time.sleep(2 * bound_ms / 1000)
        for sock, lines in ((idle, idle_lines), (between, between_lines)):
            sock.sendall(request + b"\n")
            self.assertEqual(json.loads(lines.readline())["id"], 7)

    def test_a_lines_bound_runs_from_its_first_byte_and_ends_with_its_newline(self):
        bound_ms = 400
        self.enterContext(mock.patch.dict(os.environ, {"KELU_LINE_TIMEOUT_MS": str(bound_ms)}))
        (dribbling, dribbling_lines), (pieces, pieces_lines) = self.raw(), self.raw()
        request = b'{"op": "state", "id": 7}'
        quarter = bound_ms / 1000 / 4
        # One client sends a byte every quarter of the bound, for two bounds: each byte must not renew the
        # bound, so it is ended one bound after its first. The other sends a whole line in two pieces and
        # then idles for two bounds: once its line is whole no time runs.
        first = time.monotonic()
        ended_after = None
        for step, byte in enumerate(request[:8]):
            if step == 0:
                pieces.sendall(request[:9])
            elif step == 1:
                pieces.sendall(request[9:] + b"\n")
            if ended_after is None and select.select([dribbling], [], [], 0)[0]:
                ended_after = time.monotonic() - first
            if ended_after is None:
                dribbling.sendall(bytes((byte,)))
            time.sleep(quarter)
        self.assertIsNotNone(ended_after, "a client sending a byte every quarter of the bound was still served "
                             "two bounds after its first byte")
        self.assertGreaterEqual(ended_after, bound_ms / 1000)
        self.assertEqual(json.loads(dribbling_lines.readline()),
                         {"ok": False, "error": "no whole request line within 0.4 s"})
        # Ended: its end of file, or a reset when a byte it sent reached the daemon as it closed.
        try:
            rest = dribbling_lines.readline()
        except ConnectionResetError:
            rest = b""
        self.assertEqual(rest, b"")
        self.assertEqual(json.loads(pieces_lines.readline())["id"], 7)
        time.sleep(quarter)  # two bounds since its line was whole
        try:
            pieces.sendall(request + b"\n")
        except OSError:
            pass  # ended: its refusal is what comes next
        self.assertEqual(json.loads(pieces_lines.readline() or b"{}").get("id"), 7,
                         "a client idle once its line was whole was ended")

    def test_a_client_past_the_limit_is_told_the_daemons_reason(self):
        with mock.patch.object(daemon_module, "MAX_CLIENTS", 2):
            held = [self.client(), self.client()]
            for c in held:
                c.state()
            late = kc.connect(self.run_dir)
            self.addCleanup(late.close)
            with self.assertRaisesRegex(kc.DaemonGone, r"^the kelu-host daemon closed the connection: too many "
                                        r"clients$"):
                late.state()
            with self.assertRaisesRegex(kc.DaemonGone, "too many clients"):  # and every later call
                late.state()


class HangUpTest(DaemonTestBase):
    def test_an_owner_gone_before_its_own_threads_saw_it_is_forgotten_when_the_next_client_asks(self):
        # On a loaded machine the threads of a client that closed may see it only later: the next owner is
        # not refused in the name of a client that has gone. Its threads are held back before they mark it
        # gone, or after that but before the daemon has forgotten it.
        for late_step in ("_hang_up", "_forget"):
            with self.subTest(late_step):
                a = kc.connect(self.run_dir)
                a.own("CryptoBackup")
                gone = next(c for c in self.daemon._owners.values())
                own_threads = {gone._reader.name, gone._server.name}
                owner_of_step = gone if late_step == "_hang_up" else self.daemon
                step = getattr(owner_of_step, late_step)

                def late(*args, step=step, own_threads=own_threads):
                    if threading.current_thread().name in own_threads:
                        time.sleep(3.0)
                    step(*args)

                setattr(owner_of_step, late_step, late)
                self.addCleanup(lambda o=owner_of_step, n=late_step: o.__dict__.pop(n, None))
                a.close()
                self.assertTrue(self.wait_for(gone._peer_hung_up))
                b = self.client()
                # A send before owning is refused for what it is, not in the gone client's name.
                with self.assertRaisesRegex(kc.Refused, "take it with \"own\""):
                    b.send("CryptoBackup", b"\x00")
                b.own("CryptoBackup")
                b.close()
                self.assertTrue(self.wait_for(lambda: self.daemon._owners == {}))
                owner_of_step.__dict__.pop(late_step)

    def test_a_client_that_hangs_up_has_its_channels_released_and_its_queue_dropped(self):
        s, lines = self.raw()
        s.sendall(b'{"op": "own", "channel": "Cli", "id": 1}\n')
        self.assertTrue(json.loads(lines.readline())["ok"])
        # The firmware does not read yet: the link's socket fills and the sends queue up behind it.
        queued = 3000
        s.sendall(b"".join(b'{"op": "send", "channel": "Cli", "hex": "%02x"}\n' % (n & 0x7F)
                           for n in range(queued)))
        other = self.client()
        self.assertTrue(self.wait_for(lambda: self.socket_full(other)), other.state())
        lines.close()
        s.close()
        self.assertTrue(self.wait_for(lambda: other.state()["owners"] == {}), other.state())
        # From here the firmware reads, as a device that was only slow: the daemon's Disconnect for the shell
        # the client left open waits behind what the socket holds, and the next owner waits for it.
        got = []
        done = threading.Event()

        def drain():
            while True:
                try:
                    channel, _ = self.fw.read_frame(timeout=0.2)
                except TimeoutError:
                    if done.is_set():
                        return
                    continue
                got.append(channel)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        self.addCleanup(reader.join, WAIT)
        self.addCleanup(done.set)
        other.own("Cli")
        done.set()
        reader.join(WAIT)
        # What reached the firmware is what the link's socket held when the client left, no more.
        self.assertLess(got.count(4), queued // 2)

    def socket_full(self, client, settle=0.3):
        """True once the link's writer has stopped on a full socket: no frame goes out for `settle` s."""
        before = client.state()["frames"]["sent"]
        time.sleep(settle)
        return before > 11 and client.state()["frames"]["sent"] == before

    def test_a_cli_owner_that_leaves_has_its_shell_ended_before_the_next_owner_starts(self):
        spawn, disconnect = b"\x00", b"\x40"
        # name, what the owner sends before it leaves, how long the device takes to answer a Disconnect
        # (None: it answers none), the Disconnects the daemon sends after the owner left: one at once for an
        # open shell, and one once the device has gone quiet, which a device with no session leaves unanswered
        cases = [
            ("shell open", [spawn, b"\x81a"], 0.0, 2),
            ("shell never opened", [b"\x81a"], 0.0, 0),
            ("the owner's Disconnect answered as it left", [spawn, disconnect], 0.0, 1),
            ("the owner's Disconnect answered late", [spawn, disconnect], 0.4, 1),
            ("the owner's Disconnect never answered", [spawn, disconnect], None, 1),
            ("a Spawn as the last word", [b"\x81a", spawn], 0.3, 2),
            ("shell ended by the device", [spawn, None], 0.0, 0),  # None: the device's own Disconnect
            # The answer to the owner's Disconnect comes after its next Spawn: no end of that shell.
            ("a late answer after the owner's last Spawn", [spawn, disconnect, spawn, "answers"], 0.0, 2),
        ]
        for name, sent, answer_after, daemon_disconnects in cases:
            with self.subTest(name):
                c = kc.connect(self.run_dir)
                c.own("Cli")
                for payload in sent:
                    if isinstance(payload, bytes):
                        c.send("Cli", payload)
                # The device as the firmware's shell service: a Spawn opens a session, a Disconnect ends the
                # open one and is answered.
                session = False
                pending = []  # times at which the device sends its Disconnect
                got = []
                for payload in sent:
                    if payload == "answers":
                        # The device answers what it has taken, seen before the client goes.
                        watcher = self.client()
                        watcher.subscribe("Cli")
                        for _ in pending:
                            self.fw.send(block(4, disconnect))
                            self.assertEqual(watcher.next_message(WAIT).data, disconnect)
                        pending = []
                        watcher.close()
                        continue
                    if payload is None:
                        # The session ends on the device (exit): its Disconnect, seen before the client goes.
                        watcher = self.client()
                        watcher.subscribe("Cli")
                        self.fw.send(block(4, disconnect))
                        self.assertEqual(watcher.next_message(WAIT).data, disconnect)
                        watcher.close()
                        session = False
                        continue
                    channel, payload = self.fw.read_frame()
                    got.append(payload)
                    session, pending = self.device(payload, session, pending, answer_after)
                self.assertEqual(got, [p for p in sent if isinstance(p, bytes)])
                c.close()
                # The device's answers come once the daemon has seen the owner go (it lets go of Cli then):
                # on a loaded machine an answer sent at once could be read first, and the shell would be
                # closed before its owner left, which is another case.
                watcher = self.client()
                self.assertTrue(self.wait_for(lambda: "4" not in watcher.state()["owners"]))
                watcher.close()
                taken = {}

                def next_owner():
                    d = kc.connect(self.run_dir)
                    d.own("Cli")
                    d.subscribe("Cli")
                    taken["client"] = d
                    # What comes now belongs to the old session: none of it may reach the new one.
                    taken["stale"] = d.next_message(0.4)

                owner = threading.Thread(target=next_owner, daemon=True)
                owner.start()
                after = []
                deadline = time.monotonic() + 4.0
                while owner.is_alive() and time.monotonic() < deadline:
                    for at in [t for t in pending if t <= time.monotonic()]:
                        pending.remove(at)
                        self.fw.send(block(4, disconnect))
                    try:
                        channel, payload = self.fw.read_frame(timeout=0.02)
                    except TimeoutError:
                        continue
                    after.append(payload)
                    session, pending = self.device(payload, session, pending, answer_after)
                owner.join(WAIT)
                self.assertIn("client", taken, "the next owner did not get Cli")
                d = taken["client"]
                self.addCleanup(d.close)
                self.assertIsNone(taken["stale"])
                self.assertEqual(after, [disconnect] * daemon_disconnects)
                d.send("Cli", spawn)
                self.assertEqual(self.fw.read_frame(timeout=WAIT), (4, spawn))
                d.send("Cli", disconnect)
                self.assertEqual(self.fw.read_frame(timeout=WAIT), (4, disconnect))
                self.fw.send(block(4, disconnect))
                self.assertEqual(d.next_message(WAIT).data, disconnect)
                d.close()
                self.assertTrue(self.wait_for(lambda: self.client().state()["owners"] == {}))
                self.assertEqual(self.fw.read_quiet(0.3), b"")

    def test_cli_is_refused_naming_the_shell_still_closing_not_the_client_gone(self):
        c = kc.connect(self.run_dir)
        c.own("Cli")
        c.send("Cli", b"\x00")
        self.assertEqual(self.fw.read_frame(), (4, b"\x00"))
        talking = threading.Event()
        talking.set()

        def device_output():  # a command's output that goes on after the client has gone
            while talking.is_set():
                self.fw.send(block(4, b"\x81."))
                time.sleep(0.02)

        threading.Thread(target=device_output, daemon=True).start()
        c.close()
        # Once the daemon has sent its Disconnect and sees the device go on (on a loaded machine it may take
        # longer than the short wait below to get there).
        self.assertTrue(self.wait_for(lambda: self.daemon._shell_wait == "the device's shell is still sending"))
        with mock.patch.object(daemon_module, "SHELL_OWN_WAIT", 0.3, create=True):
            with self.assertRaisesRegex(kc.Refused, r"^Cli is not free yet: the device's shell client \d+ \(pid "
                                        r"\d+.*\) left open is still closing \(the device's shell is still "
                                        r"sending\); try again$"):
                self.client().own("Cli")
        talking.clear()
        d = self.client()
        d.own("Cli")  # once the device is quiet

    def test_cli_held_by_a_client_that_has_closed_is_refused_as_being_released(self):
        # The next owner's request can find Cli still listed for a client that closed while the request was
        # under way, whose own threads (late on a loaded machine) have not released it yet: its refusal says
        # that Cli is being released, not that the client has it. Here the client closes while the request
        # waits for a shell left open, and its threads are held back until the refusal has come.
        a = kc.connect(self.run_dir)
        a.own("Cli")
        gone = next(iter(self.daemon._owners.values()))
        released = threading.Event()
        self.addCleanup(released.set)
        own_threads = {gone._reader.name, gone._server.name}
        hang_up, wait_shell_ended = gone._hang_up, self.daemon._wait_shell_ended

        def late_hang_up():
            if threading.current_thread().name in own_threads:
                released.wait(WAIT)
            hang_up()

        def closing_meanwhile():
            a.close()
            self.assertTrue(self.wait_for(gone._peer_hung_up))
            wait_shell_ended()

        gone._hang_up = late_hang_up
        self.daemon._wait_shell_ended = closing_meanwhile
        with self.assertRaisesRegex(kc.Refused, r"^Cli is being released: client %d \(pid \d+.*\) has closed its "
                                    r"connection; try again$" % gone.number):
            self.client().own("Cli")
        del self.daemon._wait_shell_ended
        released.set()
        self.assertTrue(self.wait_for(lambda: self.daemon._owners == {}))
        self.client().own("Cli")

    @staticmethod
    def device(payload, session, pending, answer_after):
        if payload == b"\x00":
            return True, pending
        if payload == b"\x40" and session:
            if answer_after is not None:
                pending = pending + [time.monotonic() + answer_after]
            return False, pending
        return session, pending

    def test_a_stop_ends_within_its_bound_whatever_the_clients_do(self):
        stuck = []
        for n in range(10):
            s, _ = self.raw()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b'{"op": "subscribe", "channel": 10}\n')
            # A send on a channel the firmware never opened waits for it, up to its time-out.
            s.sendall(b'{"op": "send", "channel": "StatusLights", "hex": "01", "timeout": 600}\n')
            stuck.append(s)
        self.assertTrue(self.wait_for(lambda: self.daemon.link.frames_received >= 4))
        # Enough for each client's socket to fill, well short of what gets a client dropped.
        self.fw.send(b"".join(block(10, bytes(1019)) for _ in range(300)))
        self.assertTrue(self.wait_for(lambda: self.daemon.link.frames_received >= 304))
        started = time.monotonic()
        self.daemon.close()
        # Host time: the daemon's own bound is a second, with room for a busy machine.
        self.assertLess(time.monotonic() - started, 2.0)


class SwallowedFaultsTest(DaemonTestBase):
    """A failure the daemon survives (a broken log, a broken link observer) is still told, once."""

    def test_a_failing_log_or_observer_is_told_once(self):
        told = []
        calls = []

        def log(text):
            calls.append(text)
            if len(calls) <= 2:
                raise BrokenPipeError("the terminal went away")
            told.append(text)

        self.daemon.on_event = log
        for _ in range(4):
            self.client().state()
        self.assertTrue(self.wait_line(told, "connected"), told)
        self.assertEqual(sum("lost to the log's own failure" in t for t in told), 1, told)
        self.assertIn("BrokenPipeError", told[0])

        observer_told = []
        self.link.add_observer(lambda ev: 1 / 0, on_fault=observer_told.append)
        watcher = self.client()
        watcher.subscribe(10)
        self.fw.send(block(10, b"a") + block(10, b"b"))
        self.assertEqual(watcher.next_message(WAIT).data, b"a")
        self.assertEqual(watcher.next_message(WAIT).data, b"b")
        self.assertEqual(len(observer_told), 1, observer_told)
        self.assertIn("ZeroDivisionError", observer_told[0])

    def wait_line(self, lines, text):
        deadline = time.monotonic() + WAIT
        while not any(text in t for t in lines):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True


class FloodTest(DaemonTestBase):
    def test_a_connection_closed_before_it_is_taken_costs_no_client(self):
        told = []
        self.daemon.on_event = told.append
        # Made and closed faster than the daemon takes them: nearly all have gone by the time it does.
        for _ in range(300):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(str(self.run_dir / SOCKET_NAME))
            s.close()
        # One taken just before it closed is let go once its reader has seen the close (later, on a loaded
        # machine, than the next request is served).
        asking = self.client()
        self.assertTrue(self.wait_for(lambda: asking.state()["clients"] == 1), asking.state())
        set_up = [t for t in told if t.endswith(" connected")]
        # The one asking, and the few the daemon took before they closed.
        self.assertLess(len(set_up), 30, set_up[:5])


class ConnectTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.run_dir = Path(tmp.name)

    def test_a_full_listen_queue_is_waited_out_and_no_daemon_means_none(self):
        with self.assertRaises(kc.NoDaemon):
            kc.connect(self.run_dir)
        # A socket file nobody listens on, as a killed daemon leaves.
        dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dead.bind(str(self.run_dir / SOCKET_NAME))
        dead.close()
        with self.assertRaises(kc.NoDaemon):
            kc.connect(self.run_dir)
        os.unlink(self.run_dir / SOCKET_NAME)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(str(self.run_dir / SOCKET_NAME))
        server.listen(0)
        waiting = []
        self.addCleanup(lambda: [w.close() for w in waiting])
        while True:
            w = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            w.setblocking(False)
            waiting.append(w)
            try:
                w.connect(str(self.run_dir / SOCKET_NAME))
            except BlockingIOError:
                break
        accepted = []

        def accept_later():
            time.sleep(0.3)
            for _ in range(len(waiting) + 1):
                accepted.append(server.accept()[0])

        helper = threading.Thread(target=accept_later, daemon=True)
        helper.start()
        c = kc.connect(self.run_dir, timeout=10)
        c.close()
        helper.join(10)
        for a in accepted:
            a.close()


class ClientNameTest(unittest.TestCase):
    """The daemon's log names each client by its command line, which may carry a Wi-Fi pass-phrase."""

    def test_a_secret_on_the_command_line_never_reaches_the_log(self):
        cases = [
            (["python3", "-u", "tools/kelu-host", "wifi", "connect", "Home", "--passphrase", "correct horse"],
             "kelu-host wifi connect Home --passphrase ***"),
            (["/usr/bin/kelu-host", "wifi", "connect", "Home", "--passphrase=correct horse", "--security", "wpa2"],
             "kelu-host wifi connect Home --passphrase=*** --security wpa2"),
            (["kelu-host", "wifi", "connect", "Home", "--passphrase-stdin"],
             "kelu-host wifi connect Home --passphrase-stdin"),
            (["python3", "tools/kelu-host", "shell"], "kelu-host shell"),
            (["python3"], None),
        ]
        for argv, name in cases:
            with self.subTest(argv=argv):
                self.assertEqual(describe_argv(argv), name)


if __name__ == "__main__":
    unittest.main()
