"""The one set of rules of the four request sockets, control.sock, ble.sock, matter.sock (kelu-sim's) and
host.sock (the daemon's), driven from outside: each line is read alike (one table of lines, refusals in the
same words, the id echoed, one line limit), a client past the socket's limit gets one refusal line before
the socket closes and a verb refused there says so in the socket's words, a client that does not read holds
up no other and is dropped past 1 MiB behind, a client that leaves a line unfinished past the bound is told
so and ended while an idle one stays, and a flood of connections that close at once keeps no client
waiting."""

import fcntl
import json
import socket
import struct
import termios
import time
import unittest

from tests.blackbox.support.flood import ConnectionFlood
from tests.blackbox.support.host_daemon import HostDaemon, kelu_host
from tests.blackbox.support.simulator import TEST_IMAGE
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0
MAX_LINE = 64 * 1024  # bytes of a request line, its newline not counted
MAX_BEHIND = 1024 * 1024  # bytes of lines a client has not taken, past which it is dropped
FLOOD = 2000  # connections that close at once, made before other clients ask (and more while they wait)

# Each socket: its file, an operation that changes nothing, and how many clients it serves at once.
SOCKETS = [
    ("control.sock", "lights", 16),
    ("ble.sock", "test_state", 8),
    ("matter.sock", "state", 8),
    ("host.sock", "state", 64),
]
# Verbs that are clients of each socket.
VERBS = {
    "control.sock": [("board", "switch", "Apps"), ("lights", "--watch", "--duration", "30")],
    "ble.sock": [("phone", "scan")],
    "matter.sock": [("controller", "state")],
    "host.sock": [("status",)],
}
# The bound on an unfinished line for the daemon of SlowWritersTest (the sockets' own is 30 s), in ms.
LINE_TIME_MS = 1500


class Line:
    """One client of a socket, reading its reply lines (event lines skipped)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))  # blocking: a full listen queue is waited out, not refused
        self.sock.settimeout(WAIT)
        self.lines = self.sock.makefile("rb")

    def close(self):
        self.lines.close()
        self.sock.close()

    def reply(self, line):
        self.sock.sendall(line + b"\n")
        return self.next_reply(line)

    def next_reply(self, line=b""):
        while True:
            got = self.lines.readline()
            if not got:
                raise AssertionError("the socket closed without a reply to %r" % line[:60])
            message = json.loads(got)
            if "event" not in message:
                return message


@requires(image_missing(TEST_IMAGE))
class SocketRulesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = HostDaemon()
        cls.folder = cls.daemon.run_dir

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def path(self, name):
        path = self.folder / name
        deadline = time.monotonic() + WAIT
        while not path.exists():
            self.assertLess(time.monotonic(), deadline, "no %s" % name)
            time.sleep(0.02)
        return path

    def test_every_socket_reads_a_line_alike(self):
        for name, op, _ in SOCKETS:
            quoted = json.dumps(op).encode()
            # One limit for the four: MAX_LINE bytes before the newline.
            head = b'{"op": %s, "id": "' % quoted
            at_limit = head + b"a" * (MAX_LINE - len(head) - 2) + b'"}'
            cases = [
                # line, the reply's id, a pattern its error matches (None: whatever the op answers, but no
                # refusal of the line itself)
                (b'{"op": %s, "op": "stop", "id": 7}' % quoted, 7, '^key "op" given more than once$'),
                (b'{"op": %s, "x": {"a": 1, "a": 2}, "id": 7}' % quoted, 7, '^key "a" given more than once$'),
                (b'{"op": %s, "id": {"k": {"z": 1, "z": 2}}}' % quoted, {"k": {"z": 2}},
                 '^key "z" given more than once$'),
                (b'{"op": %s, "id": 7, "id": 8}' % quoted, None, '^key "id" given more than once$'),
                (b'{"op": %s, "x": 1, "id": 7}' % quoted, 7, '^unexpected argument "x" for %s$' % quoted.decode()),
                (b'{"op": "no_such_op", "id": "seven"}', "seven", '^unknown op "no_such_op"; ops: '),
                (b'{"id": [7]}', [7], '^missing argument "op"$'),
                (b'{"op": 5, "id": 7}', 7, '^"op" must be a string$'),
                (b"[7]", None, "^a request is a JSON object$"),
                (b"not json", None, "^bad JSON: "),
                (b'{"op": %s, "id": 7}\0' % quoted, None, "^bad JSON: "),
                (b'{"op": %s, "id": 7}\0\0\0' % quoted, None, "^bad JSON: "),
                (b'{"op": %s, "id": 7}\r' % quoted, 7, None),
                (b"\r\r", None, "^bad JSON: "),  # one carriage return is the line's end, the other no blank
                # Nested past the bound (64, the request object counted): refused for that alone, with
                # nothing of the line echoed.
                (b'{"op": %s, "id": %s}' % (quoted, b"[" * 30000 + b"]" * 30000), None,
                 "^bad JSON: nested too deeply$"),
                (b'{"id": 7, "op": %s, "x": %s}' % (quoted, b"[" * 64 + b"]" * 64), None,
                 "^bad JSON: nested too deeply$"),
                (b'{"op": %s, "id": %s}' % (quoted, b"[" * 63 + b"]" * 63), json.loads("[" * 63 + "]" * 63), None),
                (at_limit, at_limit[len(head):-2].decode(), None),
                (at_limit[:-2] + b'a"}', None, "^request line longer than %d bytes$" % MAX_LINE),
            ]
            client = Line(self.path(name))
            self.addCleanup(client.close)
            for line, rid, error in cases:
                with self.subTest(socket=name, line=line[:60], size=len(line)):
                    reply = client.reply(line)
                    self.assertEqual(reply.get("id"), rid, str(reply)[:200])
                    if error is None:
                        self.assertNotIn("request line longer", reply.get("error") or "")
                        self.assertNotIn("bad JSON", reply.get("error") or "")
                    else:
                        self.assertIs(reply["ok"], False, reply)
                        self.assertRegex(reply["error"], error)
                        self.assertEqual(len(reply["error"].splitlines()), 1)
            with self.subTest(socket=name, line="a good request after them"):
                self.assertEqual(client.reply(b'{"op": %s, "id": {"n": 1}}' % quoted).get("id"), {"n": 1})
        # The duplicated "stop" stopped nothing.
        with self.daemon.client() as c:
            self.assertEqual(c.state()["link"], "synced")

    def test_a_client_more_than_a_mebibyte_behind_is_dropped(self):
        for name, op, _ in SOCKETS:
            with self.subTest(socket=name):
                # Replies that echo a long id: a few hundred of them are past the limit.
                request = b'{"op": %s, "zz": 1, "id": "%s"}\n' % (json.dumps(op).encode(), b"b" * 2000)
                slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.addCleanup(slow.close)
                slow.connect(str(self.path(name)))
                slow.setblocking(False)
                sent, stalled_since = 0, None
                while sent < 64 * MAX_BEHIND:
                    try:
                        sent += slow.send(request)
                        stalled_since = None
                    except BlockingIOError:
                        # A server that stops reading keeps the client: no drop comes.
                        stalled_since = stalled_since or time.monotonic()
                        if time.monotonic() - stalled_since > 3.0:
                            break
                        time.sleep(0.01)
                    except (BrokenPipeError, ConnectionResetError):
                        break
                # Dropped: what the socket still holds, then the end.
                slow.settimeout(WAIT)
                try:
                    while slow.recv(1 << 20):
                        pass
                    dropped = True
                except socket.timeout:
                    dropped = False
                except ConnectionResetError:
                    dropped = True
                self.assertTrue(dropped, "%s kept a client %d bytes of requests in that read nothing" % (name, sent))
                other = Line(self.path(name))
                try:
                    self.assertIn("ok", other.reply(b'{"op": %s, "id": 1}' % json.dumps(op).encode()))
                finally:
                    other.close()

    def test_every_client_is_answered_through_a_flood_of_connections_that_close_at_once(self):
        for name, op, _ in SOCKETS:
            with self.subTest(socket=name):
                path = self.path(name)
                request = b'{"op": %s, "id": "through"}' % json.dumps(op).encode()
                # Until the clients are answered: a socket that stalls behind the flood only gets more.
                with ConnectionFlood(path) as flood:
                    deadline = time.monotonic() + WAIT
                    while flood.made < FLOOD and time.monotonic() < deadline:
                        time.sleep(0.01)
                    for _ in range(3):
                        self.assertEqual(self.ask(path, request).get("id"), "through")
                self.assertEqual(self.ask(path, request).get("id"), "through", "after %d connections" % flood.made)

    def ask(self, path, request):
        """The reply to one request on a connection of its own. A connection that closed just after it was
        taken may hold a client's place for a moment: a client refused as one too many asks again."""
        deadline = time.monotonic() + WAIT
        while True:
            client = Line(path)
            try:
                reply = client.reply(request)
            except (AssertionError, OSError):
                reply = {"ok": False, "error": "too many clients"}
            finally:
                client.close()
            if reply != {"ok": False, "error": "too many clients"} or time.monotonic() > deadline:
                return reply
            time.sleep(0.01)

    def test_a_client_past_the_limit_gets_one_refusal_line(self):
        for name, op, limit in SOCKETS:
            with self.subTest(socket=name):
                clients = []
                try:
                    self.add_served(clients, name, op, limit - 1)
                    extra = []
                    for _ in range(3):  # whatever other clients this socket already has (the daemon's own)
                        c = Line(self.path(name))
                        extra.append(c)
                    # One of them is past the limit: it reads its refusal, then the end.
                    refused = extra[-1]
                    first = refused.lines.readline()
                    self.assertEqual(json.loads(first), {"ok": False, "error": "too many clients"})
                    self.assertEqual(refused.lines.readline(), b"")
                    clients.extend(extra)
                finally:
                    for c in clients:
                        c.close()

    def add_served(self, clients, name, op, count):
        """Adds clients to `clients` up to `count`, each answered once, so that each one is counted before the
        next comes."""
        while len(clients) < count:
            c = Line(self.path(name))
            clients.append(c)
            self.assertIn("ok", c.reply(b'{"op": %s}' % json.dumps(op).encode()))

    def fill(self, name, op, limit):
        """Clients that take every place of the socket (the last one opened was refused)."""
        clients = []
        try:
            self.add_served(clients, name, op, limit - 1)
            while True:  # whatever other clients this socket already has (the daemon's own)
                c = Line(self.path(name))
                clients.append(c)
                try:
                    c.sock.sendall(b'{"op": %s}\n' % json.dumps(op).encode())
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused and closed already: its refusal line is there to read
                if c.next_reply() == {"ok": False, "error": "too many clients"}:
                    return clients
        except BaseException:
            for c in clients:
                c.close()
            raise

    def test_a_verb_past_the_limit_says_the_sockets_reason(self):
        for name, op, limit in SOCKETS:
            with self.subTest(socket=name):
                clients = self.fill(name, op, limit)
                try:
                    results = [(verb, kelu_host(*verb, "--run-dir", str(self.folder), cwd=self.folder))
                               for verb in VERBS[name]]
                finally:
                    for c in clients:
                        c.close()
                for verb, (status, _, err) in results:
                    with self.subTest(verb=verb):
                        self.assertNotEqual(status, 0, err)
                        self.assertIn("too many clients", err)
                        self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_a_client_that_does_not_read_holds_up_nobody(self):
        for name, op, _ in SOCKETS:
            with self.subTest(socket=name):
                slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    slow.connect(str(self.path(name)))
                    # Requests whose replies fill its socket many times over, none of them read; written as far
                    # as the socket takes them, since a server held up stops reading them too.
                    burst = b'{"op": %s}\n' % json.dumps(op).encode() * 20000
                    slow.setblocking(False)
                    try:
                        while burst:
                            burst = burst[slow.send(burst):]
                    except BlockingIOError:
                        pass
                    # Until the server has taken all it will of them (it stalls, drops the client or reads on).
                    unread, steady = None, 0
                    deadline = time.monotonic() + WAIT
                    while steady < 3 and time.monotonic() < deadline:
                        now = struct.unpack("i", fcntl.ioctl(slow, termios.TIOCOUTQ, b"\0" * 4))[0]
                        steady = steady + 1 if now == unread or now == 0 else 0
                        unread = now
                        time.sleep(0.05)
                    other = Line(self.path(name))
                    try:
                        self.assertIn("ok", other.reply(b'{"op": %s, "id": 1}' % json.dumps(op).encode()))
                    finally:
                        other.close()
                finally:
                    slow.close()


@requires(image_missing(TEST_IMAGE))
class SlowWritersTest(unittest.TestCase):
    """A daemon whose sockets bound an unfinished line by LINE_TIME_MS (KELU_LINE_TIMEOUT_MS, which reaches
    kelu-sim through the daemon's environment), as they bound it by 30 s."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = HostDaemon(env={"KELU_LINE_TIMEOUT_MS": str(LINE_TIME_MS)})
        cls.folder = cls.daemon.run_dir

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    path = SocketRulesTest.path

    def test_a_line_left_unfinished_ends_its_client_and_an_idle_one_stays(self):
        unfinished = "no whole request line within %g s" % (LINE_TIME_MS / 1000)
        for name, op, _ in SOCKETS:
            with self.subTest(socket=name):
                request = b'{"op": %s, "id": 7}' % json.dumps(op).encode()
                idle, slow, dribbling, answered = (Line(self.path(name)) for _ in range(4))
                try:
                    slow.sock.sendall(request[:5])
                    # One byte at a time, each well inside the bound: the line's time is what counts.
                    for byte in request[5:9]:  # half the bound in all
                        dribbling.sock.sendall(bytes((byte,)))
                        time.sleep(LINE_TIME_MS / 1000 / 8)
                    # A whole line ends the client's line: the one after it has not begun.
                    self.assertEqual(answered.reply(request)["id"], 7)
                    for client in (slow, dribbling):
                        self.assertEqual(client.next_reply(), {"ok": False, "error": unfinished})
                        self.assertEqual(client.lines.readline(), b"")
                    time.sleep(2 * LINE_TIME_MS / 1000)
                    # The idle client and the one between lines were never in a line: both are still served.
                    for client in (idle, answered):
                        self.assertEqual(client.reply(request)["id"], 7)
                finally:
                    for client in (idle, slow, dribbling, answered):
                        client.close()


if __name__ == "__main__":
    unittest.main()
