"""A client of one of the simulator's own sockets in the run folder (control.sock, ble.sock): one JSON object
a line each way, a reply to each request carrying its id, and event lines the simulator pushes meanwhile."""

import json
import socket
import time

from .. import cli
from ..trust import Untrusted, connect_checked

REPLY_WAIT = 15.0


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
        try:
            self._sock.sendall(json.dumps(dict(args, op=op, id=self._id)).encode() + b"\n")
        except OSError as e:
            raise SocketError("%s failed: %s" % (self.path.name, e.strerror or e))
        deadline = time.monotonic() + REPLY_WAIT
        while True:
            message = self.next(deadline - time.monotonic())
            if message is None:
                raise SocketError("the simulator did not answer %s within %g s" % (op, REPLY_WAIT))
            if "event" in message:
                self.events.append(message)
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
                raise SocketError("%s failed: %s" % (self.path.name, e.strerror or e))
            if not chunk:
                raise SocketError("the simulator closed %s" % self.path.name)
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        try:
            message = json.loads(line)
        except ValueError:
            return {}
        return message if isinstance(message, dict) else {}
