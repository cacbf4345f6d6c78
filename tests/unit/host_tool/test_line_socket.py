"""The verbs' client of the simulator's sockets says the socket's own reason: a refusal with no id (too many
clients, a line left unfinished) before the socket closes, and a request past the line limit is refused
before anything is sent, at once, not after the reply wait. A socket of the test's own plays the simulator."""

import socket
import tempfile
import threading
import unittest
from pathlib import Path

from kelu_host.verbs.linesocket import LINE_MAX, LineSocket, SocketError

TOO_MANY = b'{"ok":false,"error":"too many clients"}\n'
UNFINISHED = b'{"ok":false,"error":"no whole request line within 30 s"}\n'


class FakeSocket:
    """A listening socket that answers each connection with `words` and, with `close`, closes it."""

    def __init__(self, folder, name, words, close=True):
        self.path = Path(folder) / name
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.path))
        self.listener.listen(4)
        self.received = []
        self.thread = threading.Thread(target=self._serve, args=(words, close), daemon=True)
        self.thread.start()

    def _serve(self, words, close):
        conn, _ = self.listener.accept()
        conn.sendall(words)
        if close:
            conn.close()
            return
        conn.settimeout(5.0)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                self.received.append(data)
        except OSError:
            pass
        conn.close()

    def close(self):
        self.listener.close()
        self.thread.join(5.0)


class LineSocketTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = tmp.name

    def test_the_sockets_own_reason_is_said(self):
        cases = [
            ("control.sock", TOO_MANY, True, "control.sock: too many clients"),
            ("ble.sock", UNFINISHED, True, "ble.sock: no whole request line within 30 s"),
            ("matter.sock", TOO_MANY, False, "matter.sock: too many clients"),
        ]
        for name, words, close, reason in cases:
            with self.subTest(socket=name, closed=close):
                fake = FakeSocket(self.folder, name, words, close)
                self.addCleanup(fake.close)
                fake.thread.join(0.5 if close else 0)
                with LineSocket(fake.path) as s:
                    with self.assertRaises(SocketError) as raised:
                        s.request("state")
                self.assertEqual(str(raised.exception), reason)

    def test_a_request_past_the_line_limit_is_refused_before_it_is_sent(self):
        fake = FakeSocket(self.folder, "ble.sock", b"", close=False)
        self.addCleanup(fake.close)
        with LineSocket(fake.path) as s:
            with self.assertRaises(SocketError) as raised:
                s.request("write", handle=26, value="00" * 50000)
            self.assertIn("past ble.sock's line limit of %d bytes; nothing sent" % LINE_MAX, str(raised.exception))
            self.assertEqual(raised.exception.status, 2)
        fake.thread.join(5.0)
        self.assertEqual(fake.received, [])


if __name__ == "__main__":
    unittest.main()
