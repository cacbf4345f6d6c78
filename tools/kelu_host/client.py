"""Client of the host daemon's socket: what every verb is built on.

    from kelu_host.client import connect
    with connect() as c:                      # the run folder .kelu-sim/current
        c.subscribe("Debug")                  # kept messages come first
        c.send("Debug", b"ping")
        for msg in c.messages(timeout=5):     # Message(channel, data, kept)
            print(msg.data)
            break

Requests wait for their reply; a refused one raises Refused with the daemon's
reason. Once the link stops, requests and the message iterator raise
LinkDown with the reason; DaemonGone when the daemon itself ends.
"""

from __future__ import annotations

import base64
import collections
import errno
import itertools
import json
import queue
import socket
import threading
import time
from pathlib import Path

# typing is for the type checker alone (annotations are not evaluated here): importing it costs a one-shot
# verb a tenth of its start. The checker takes any name TYPE_CHECKING as true.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import TracebackType
    from typing import Any, Dict, Iterator, NamedTuple, Optional, Tuple, Type, Union

from .channels import ChannelId, CHANNEL_NAMES, parse_channel
from .sockpath import SOCKET_NAME, unix_path as _unix_path
from . import rundirs



if TYPE_CHECKING:
    class Message(NamedTuple):
        channel: int
        data: bytes
        kept: bool
else:
    Message = collections.namedtuple("Message", "channel data kept")


REQUEST_TIMEOUT = 30.0


class ClientError(Exception):
    """Every failure of a client, with a one-line reason."""


class NoDaemon(ClientError):
    """No daemon serves the run folder."""


class DaemonGone(ClientError):
    """The daemon closed the connection."""


class Refused(ClientError):
    """The daemon refused a request; the message is its reason."""


class LinkDown(ClientError):
    """The link has stopped; `reason` is its short reason ("corrupt frame")."""

    def __init__(self, message: str, reason: Optional[str] = None) -> None:
        super().__init__(message)
        self.reason = reason


class BadReply(ClientError):
    """A line from the daemon's socket lacks what every reply or event of the daemon carries: whatever
    serves the socket does not speak this tool's protocol."""


class _Reply(dict):  # type: ignore[type-arg]
    """A JSON object read from the daemon: a key it lacks is a one-line BadReply, not a KeyError from
    wherever a verb reads it."""

    def __missing__(self, key: str) -> Any:
        raise BadReply("the reply of the kelu-host daemon's socket has no %r: it is served by something that is "
                       "not this tool's daemon (another version, or another program)" % key)


def _channel(channel: Union[int, str]) -> int:
    return parse_channel(channel) if isinstance(channel, str) else int(channel)


# A socket file that is absent or that nobody listens on: no daemon. Anything else (a full listen queue
# above all) is a daemon that is there but busy.
_ABSENT = (errno.ENOENT, errno.ENOTDIR, errno.ECONNREFUSED)


def connect(run_dir: Union[str, Path, None] = None, timeout: float = 5.0) -> "Client":
    """A Client of the daemon of run_dir (default: .kelu-sim/current). A daemon
    whose listen queue is full is tried again until `timeout` has passed."""
    from . import trust

    folder = rundirs.resolve(run_dir)
    path = folder / SOCKET_NAME
    # Another user's socket, or a folder they can change, may hear the verb's pass-phrase or key store.
    trust.check_socket_file(path, "the kelu-host daemon's socket")
    deadline = time.monotonic() + timeout
    pause = 0.005
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            sock.connect(_unix_path(path))
            break
        except OSError as e:
            sock.close()
            if e.errno in _ABSENT:
                raise NoDaemon(rundirs.no_daemon_hint(run_dir, folder))
            busy = e.errno in (errno.EAGAIN, errno.EWOULDBLOCK, errno.EINTR) or isinstance(e, socket.timeout)
            if not busy:
                raise ClientError("cannot connect to the kelu-host daemon's socket %s: %s"
                                  % (path, e.strerror or e))
            if time.monotonic() + pause >= deadline:
                raise ClientError("the kelu-host daemon of %s did not take the connection within %g s"
                                  % (folder, timeout))
        time.sleep(pause)
        pause = min(pause * 2, 0.1)
    try:
        trust.check_peer(sock, path, "the kelu-host daemon's socket")
    except trust.Untrusted:
        sock.close()
        raise
    sock.settimeout(None)
    return Client(sock, folder)


class Client:
    def __init__(self, sock: socket.socket, run_dir: Optional[Path] = None) -> None:
        self.run_dir = run_dir
        self._sock = sock
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._waiting: Dict[int, "queue.Queue[Optional[Dict[str, Any]]]"] = {}  # id -> queue of its reply
        self._events: "queue.Queue[Dict[str, Any]]" = queue.Queue()
        # (reason, message) once the link has stopped
        self.link_error: Optional[Tuple[Optional[str], Optional[str]]] = None
        # The daemon's reason when it closed this connection with one ("too many clients"): a refusal line
        # that answers no request.
        self.closed_reason: Optional[str] = None
        self._gone = False
        self._reader = threading.Thread(target=self._read_main, name="kelu-host-client", daemon=True)
        self._reader.start()

    # -------------------------------------------------------------- requests

    def request(self, op: str, **args: Any) -> Dict[str, Any]:
        """The reply (a dict) to one request; Refused, LinkDown or DaemonGone."""
        return self.call(op, args)

    def call(self, op: str, args: Dict[str, Any], reply_timeout: float = REQUEST_TIMEOUT) -> Dict[str, Any]:
        """request() with the wait for the reply bounded by reply_timeout."""
        rid = next(self._ids)
        slot: "queue.Queue[Optional[Dict[str, Any]]]" = queue.Queue(1)
        with self._lock:
            if self._gone:
                raise self._gone_error()
            self._waiting[rid] = slot
        line = json.dumps(dict(args, op=op, id=rid)) + "\n"
        try:
            self._sock.sendall(line.encode())
        except OSError:
            with self._lock:
                self._waiting.pop(rid, None)
            # The daemon may have said why it closed before the write failed: its reader is told at once.
            self._reader.join(1.0)
            raise self._gone_error()
        try:
            reply = slot.get(timeout=reply_timeout)
        except queue.Empty:
            with self._lock:
                self._waiting.pop(rid, None)
            raise ClientError("no reply to %s within %g s" % (op, reply_timeout))
        if reply is None:
            if self.closed_reason is not None:
                raise self._gone_error()
            raise DaemonGone("the kelu-host daemon ended before replying to %s" % op)
        if not reply.get("ok") and "id" not in reply:
            # A refusal that answers no request is either a line the daemon could not read or its reason for
            # closing the connection (too many clients): which one shows when the connection ends right after.
            self._reader.join(1.0)
            with self._lock:
                gone = self._gone
            if gone:
                raise self._gone_error()
        if not reply.get("ok"):
            error = str(reply.get("error", "refused"))
            if error.startswith("link stopped: "):
                raise LinkDown(error, self.link_error and self.link_error[0])
            raise Refused(error)
        return reply

    def state(self) -> Dict[str, Any]:
        return self.request("state")

    def send(self, channel: Union[int, str], data: bytes, *, split: bool = False,
             timeout: Optional[float] = None) -> Dict[str, Any]:
        """Send one message; returns once its frames are on the link. Over
        1019 bytes it must be split, and the link does not join the pieces."""
        args: Dict[str, Any] = {"channel": _channel(channel), "base64": base64.b64encode(bytes(data)).decode("ascii")}
        if split:
            args["split"] = True
        if timeout is not None:
            args["timeout"] = timeout
        return self.call("send", args, reply_timeout=(timeout or 10.0) + REQUEST_TIMEOUT)

    def subscribe(self, channel: Union[int, str]) -> int:
        """Receive the channel's messages from now on, after the ones the
        daemon kept; returns how many kept ones come first."""
        return int(self.request("subscribe", channel=_channel(channel), encoding="base64")["kept"])

    def unsubscribe(self, channel: Union[int, str]) -> None:
        self.request("unsubscribe", channel=_channel(channel))

    def own(self, channel: Union[int, str]) -> None:
        """Become the channel's only sender (Cli, Wifi, Ble, CryptoBackup,
        Matter); Refused naming the owner when another client has it."""
        self.request("own", channel=_channel(channel))

    def release(self, channel: Union[int, str]) -> None:
        self.request("release", channel=_channel(channel))

    def stop(self) -> None:
        """Stop the daemon (and the kelu-sim it started)."""
        self.request("stop")

    # -------------------------------------------------------------- messages

    def next_message(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next Message of a subscribed channel, None on time-out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                event = self._events.get(timeout=left)
            except queue.Empty:
                return None
            msg = self._take(event)
            if msg is not None:
                return msg

    def messages(self, timeout: Optional[float] = None) -> Iterator[Message]:
        """Messages as they come; ends when none comes within timeout."""
        while True:
            msg = self.next_message(timeout)
            if msg is None:
                return
            yield msg

    def _take(self, event: Dict[str, Any]) -> Optional[Message]:
        kind = event.get("event")
        if kind == "message":
            data = base64.b64decode(event["base64"]) if "base64" in event else bytes.fromhex(event["hex"])
            return Message(event["channel"], data, bool(event.get("kept")))
        if kind == "link_stopped":
            self._events.put(event)  # every later call sees it too
            raise LinkDown("link stopped: %s" % event.get("error"), event.get("reason"))
        if kind == "gone":
            self._events.put(event)
            raise self._gone_error()
        return None  # an event this client does not know

    # ------------------------------------------------------------- internals

    def _gone_error(self) -> DaemonGone:
        if self.closed_reason is not None:
            return DaemonGone("the kelu-host daemon closed the connection: %s" % self.closed_reason)
        return DaemonGone("the kelu-host daemon has ended")

    def _read_main(self) -> None:
        try:
            with self._sock.makefile("rb") as lines:
                for line in lines:
                    try:
                        message = json.loads(line, object_hook=_Reply)
                    except (ValueError, RecursionError):
                        continue
                    if not isinstance(message, dict):
                        continue  # not a reply or an event of the daemon's
                    if "event" in message:
                        if message["event"] == "link_stopped":
                            self.link_error = (message.get("reason"), message.get("error"))
                        self._events.put(message)
                        continue
                    with self._lock:
                        if "id" in message:
                            slot = self._waiting.pop(message["id"], None)
                        else:
                            # A refusal with no id: of the oldest request (one the daemon could not read, as a
                            # line too long), and the reason when the daemon then closes the connection (too
                            # many clients, a line left unfinished).
                            self.closed_reason = str(message.get("error", "refused"))
                            slot = self._waiting.pop(min(self._waiting), None) if self._waiting else None
                    if slot is not None:
                        slot.put(message)
        except (OSError, ValueError):
            pass
        with self._lock:
            self._gone = True
            waiting = list(self._waiting.values())
            self._waiting.clear()
        for slot in waiting:
            slot.put(None)
        self._events.put({"event": "gone"})

    def close(self) -> None:
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._reader.join(2.0)
        self._sock.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()


__all__ = ["connect", "Client", "Message", "ClientError", "NoDaemon", "DaemonGone", "Refused", "LinkDown",
           "ChannelId", "CHANNEL_NAMES"]
