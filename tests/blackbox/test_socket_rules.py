"""The one set of rules of the four request sockets, control.sock, ble.sock, matter.sock (kelu-sim's) and
host.sock (the daemon's), driven from outside: a line that names a key twice or an argument its operation
does not take is refused whole, every reply carries the request's "id", a client past the socket's limit
gets one refusal line before the socket closes, and a client that does not read holds up no other."""

import fcntl
import json
import socket
import struct
import termios
import time
import unittest

from tests.blackbox.host_daemon import HostDaemon
from tests.blackbox.simulator import TEST_IMAGE
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0

# Each socket: its file, an operation that changes nothing, and how many clients it serves at once.
SOCKETS = [
    ("control.sock", "lights", 16),
    ("ble.sock", "test_state", 8),
    ("matter.sock", "state", 8),
    ("host.sock", "state", 64),
]


class Line:
    """One client of a socket, reading its reply lines (event lines skipped)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(str(path))
        self.lines = self.sock.makefile("rb")

    def close(self):
        self.lines.close()
        self.sock.close()

    def reply(self, line):
        self.sock.sendall(line + b"\n")
        while True:
            got = self.lines.readline()
            if not got:
                raise AssertionError("the socket closed without a reply to %r" % line)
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

    def test_refusals_carry_the_id_and_change_nothing(self):
        for name, op, _ in SOCKETS:
            quoted = json.dumps(op).encode()
            cases = [
                (b'{"op": %s, "op": "stop", "id": 7}' % quoted, 7, "given more than once|duplicate key"),
                (b'{"op": %s, "x": {"a": 1, "a": 2}, "id": 7}' % quoted, 7, "given more than once|duplicate key"),
                (b'{"op": %s, "x": 1, "id": 7}' % quoted, 7, "unexpected argument|takes no argument"),
                (b'{"op": %s, "id": 7, "id": 8}' % quoted, None, "given more than once|duplicate key"),
                (b'{"op": "no_such_op", "id": "seven"}', "seven", "unknown op"),
                (b'{"id": [7]}', [7], "op"),
                (b'{"op": 5, "id": 7}', 7, "must be a string"),
                (b"[7]", None, "JSON object"),
                (b"not json", None, "JSON"),
            ]
            client = Line(self.path(name))
            self.addCleanup(client.close)
            for line, rid, error in cases:
                with self.subTest(socket=name, line=line):
                    reply = client.reply(line)
                    self.assertIs(reply["ok"], False, reply)
                    self.assertEqual(reply.get("id"), rid, reply)
                    self.assertRegex(reply["error"], error)
                    self.assertEqual(len(reply["error"].splitlines()), 1)
            with self.subTest(socket=name, line="a good request"):
                reply = client.reply(b'{"op": %s, "id": {"n": 1}}' % quoted)
                self.assertEqual(reply.get("id"), {"n": 1}, reply)
        # The duplicated "stop" stopped nothing.
        with self.daemon.client() as c:
            self.assertEqual(c.state()["link"], "synced")

    def test_a_client_past_the_limit_gets_one_refusal_line(self):
        for name, op, limit in SOCKETS:
            with self.subTest(socket=name):
                clients = []
                try:
                    # Every served client answered once, so each one is counted before the next comes.
                    while len(clients) < limit - 1:
                        c = Line(self.path(name))
                        clients.append(c)
                        self.assertIn("ok", c.reply(b'{"op": %s}' % json.dumps(op).encode()))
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


if __name__ == "__main__":
    unittest.main()
