"""A client of one of the simulator's own sockets in the run folder (control.sock, ble.sock): one JSON object
a line each way, a reply to each request carrying its id, and event lines the simulator pushes meanwhile.
A refusal with no id is the socket's own word: on a line it could not read (too long), or its reason for
closing the connection (too many clients, a line left unfinished); the verb says it as the socket gave it."""

import json
import socket
import time

from .. import cli
from ..trust import Untrusted, connect_checked

REPLY_WAIT = 15.0
# The longest request line the simulator's sockets read, its newline not counted.
LINE_MAX = 64 * 1024


class SocketError(Exception):
    """A one-line reason; `status` is the verb's exit status."""

    def __init__(self, text, status=cli.EXIT_LINK_ERROR):
        super().__init__(text)
        self.status = status


class LineSocket:
    """Requests in order, each waiting for its reply; the event lines that come meanwhile are kept in
    `events`, in order."""

    def __init__(self, path):
        self.path = path
        self.events = []
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._buffer = b""
        self._id = 0

    def __enter__(self):
        try:
            # Nothing goes to a simulator another user runs, or planted in a folder they can change.
            connect_checked(self._sock, self.path, str(self.path), "the simulator's %s" % self.path.name)
        except Untrusted:
            self._sock.close()
            raise
        except OSError as e:
            self._sock.close()
            raise SocketError("no simulator's %s at %s (%s): start the device with `tools/kelu-host run`, or "
                              "name its run folder with --run-dir" % (self.path.name, self.path, e.strerror or e),
                              cli.EXIT_NO_DAEMON)
        return self

    def __exit__(self, *exc):
        self._sock.close()

    def request(self, op, **args):
        """The reply to one request; SocketError with the simulator's reason when it is refused."""
        self._id += 1
        line = json.dumps(dict(args, op=op, id=self._id)).encode()
        if len(line) > LINE_MAX:
            raise SocketError("%s: the request is %d bytes, past %s's line limit of %d bytes; nothing sent"
                              % (op, len(line), self.path.name, LINE_MAX), cli.EXIT_USAGE)
        try:
            self._sock.sendall(line + b"\n")
        except OSError as e:
            raise SocketError(self._said_before_closing() or "%s failed: %s" % (self.path.name, e.strerror or e))
        deadline = time.monotonic() + REPLY_WAIT
        while True:
            message = self.next(deadline - time.monotonic())
            if message is None:
                raise SocketError("the simulator did not answer %s within %g s" % (op, REPLY_WAIT))
            if "event" in message:
                self.events.append(message)
            elif "id" not in message and message.get("ok") is False:
                raise SocketError(self._socket_word(message))
            elif message.get("id") == self._id:
                break
        if not message.get("ok"):
            raise SocketError("%s refused: %s" % (op, message.get("error")))
        return message

    def next(self, timeout):
        """The next line's object ({} for one that is not an object), None on time-out; None waits on."""
        while b"\n" not in self._buffer:
            if timeout is not None and timeout <= 0:
                return None
            self._sock.settimeout(timeout)
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                return None
            except OSError as e:
                raise SocketError(self._said_before_closing() or "%s failed: %s" % (self.path.name, e.strerror or e))
            if not chunk:
                raise SocketError(self._said_before_closing() or "the simulator closed %s" % self.path.name)
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return self._object(line)

    def _socket_word(self, message):
        return "%s: %s" % (self.path.name, message.get("error", "refused"))

    def _said_before_closing(self):
        """The socket's own reason, when a refusal with no id came before it closed (or is still unread)."""
        try:
            self._sock.settimeout(1.0)
            while True:
                chunk = self._sock.recv(65536)
                if not chunk:
                    break
                self._buffer += chunk
        except OSError:
            pass
        for line in self._buffer.split(b"\n"):
            message = self._object(line)
            if "id" not in message and message.get("ok") is False:
                return self._socket_word(message)
        return None

    @staticmethod
    def _object(line):
        try:
            message = json.loads(line)
        except ValueError:
            return {}
        return message if isinstance(message, dict) else {}
