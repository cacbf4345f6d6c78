"""The host socket: one process holds the link, any number of clients use it.

The link has exactly one host and any error stops it until the device
restarts, so `kelu-host run` keeps the only `Link` and serves `host.sock` in
the run folder: a Unix socket only its owner may open, newline-delimited
JSON. Each request line `{"op": ..., arguments..., "id": ...}` gets one reply
line, `{"ok": true, ...}` or `{"ok": false, "error": ...}`, with the request's
`id` when it had one; a refused request changes nothing (request.py holds
the rules and the readers). Event lines (a subscribed channel's messages, the
link's stop) come in between.

Each client has a reader thread that queues its request lines and a server
thread that serves them in order; one writer thread for all clients drains
their queues of lines, with writes that never block, so a message for many
subscribers costs one append each and no thread switch each. The link's
reader thread only appends to those queues, so no client can hold the link
back: one that lets more than MAX_BEHIND bytes pile up is dropped. A client that hangs up is forgotten at once: its channels are
released and the requests it left queued are dropped, not sent.
"""

import base64
import collections
import json
import os
import select
import selectors
import socket
import struct
import threading
import time
from pathlib import Path

from . import frame as fr
from .channels import ChannelId, channel_name, parse_channel
from .link import DEVICE_DEADLINE_MS, LinkState, LinkStopped, StopReason, _unix_path
from .policy import CLI_DISCONNECT, KEPT, KEPT_TEST_HOOKS, OWNED_CHANNELS, KeptMessages, cli_shell_change
from .request import (ENCODINGS, LINE_TOO_LONG, MAX_LINE, TOO_MANY_CLIENTS, Refused, is_blank, line_time,
                      line_unfinished, parse_request,
                      unknown_op)
from .sockpath import SOCKET_NAME

MAX_BEHIND = 1024 * 1024
SEND_TIMEOUT = 10.0
MAX_SEND_TIMEOUT = 600.0
# Requests read ahead of the one being served, in bytes: past it the client's
# socket is not read until its requests are served.
MAX_AHEAD = 1024 * 1024
# A stop waits this long in all for the clients' queued lines, then cuts them
# off: a client that does not read never holds the daemon up.
CLOSE_WAIT = 1.0
LISTEN_BACKLOG = 4096
# Ending a shell a departed Cli owner left: how long the device's Disconnect is waited for, how long the
# device must be quiet on Cli before the shell counts as ended (what the old session still had on its way
# is then past), at most how long that quiet is waited for, and how long a new owner waits for it all.
SHELL_ANSWER_WAIT = 1.0
SHELL_QUIET = 0.2
SHELL_QUIET_MAX = 3.0
SHELL_OWN_WAIT = 8.0
# Clients served at once; the next one gets one refusal line, as on the simulator's sockets.
MAX_CLIENTS = 64

_PEERCRED = struct.Struct("3i")


def encode_payload(data, encoding):
    if encoding == "hex":
        return data.hex()
    return base64.b64encode(data).decode("ascii")


# Options whose value is a secret: a client's command line is logged, its secret never.
_SECRET_OPTIONS = ("--passphrase",)


def describe_argv(argv):
    """A client's command line as the log names it: short, with secrets hidden."""
    # "python3 tools/kelu-host shell" reads better as "kelu-host shell".
    while argv and os.path.basename(argv[0]).startswith("python"):
        argv = argv[1:]
        while argv and argv[0].startswith("-"):
            argv = argv[1:]
    if not argv:
        return None
    shown = [os.path.basename(argv[0])]
    hide_next = False
    for arg in argv[1:]:
        if hide_next:
            shown.append("***")
            hide_next = False
        elif arg in _SECRET_OPTIONS:
            shown.append(arg)
            hide_next = True
        elif arg.split("=", 1)[0] in _SECRET_OPTIONS:
            shown.append(arg.split("=", 1)[0] + "=***")
        else:
            shown.append(arg)
    return " ".join(shown)[:80]


def _process_name(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return None
    return describe_argv(argv)


class ClientConnection:
    """One client of the host socket."""

    def __init__(self, daemon, sock, number):
        self.daemon = daemon
        self.sock = sock
        self.number = number
        try:
            self.pid, self.uid, _ = _PEERCRED.unpack(
                sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _PEERCRED.size))
        except OSError:
            self.pid, self.uid = 0, -1
        self.name = _process_name(self.pid) if self.pid else None
        self.subscriptions = {}  # channel -> encoding; under the daemon's lock
        self._cond = threading.Condition()
        self._out = collections.deque()
        self._out_bytes = 0  # in _out and _unsent
        self._unsent = b""  # what the last write left over; the outbox thread's own
        self._closed = False
        self._cut = False  # closed without writing what is queued
        self._written = threading.Event()  # the outbox has finished with the client
        self.dropped = False
        self._requests = collections.deque()  # request lines; None for an overlong one
        self._ahead = 0  # bytes in _requests
        self.gone = False  # hung up: nothing more of it is served
        self._threads_left = 3  # the reader, the server and the outbox's part
        self._reader = threading.Thread(target=self._read_main, name="host-client-%d" % number, daemon=True)
        self._server = threading.Thread(target=self._serve_main, name="host-client-%d-serve" % number,
                                        daemon=True)

    def describe(self):
        text = "client %d" % self.number
        if self.pid:
            text += " (pid %d%s)" % (self.pid, ", " + self.name if self.name else "")
        return text

    def start(self):
        self._server.start()
        self._reader.start()

    # --------------------------------------------------------------- output

    def push(self, obj):
        """Queue one line; never blocks. False once the client is gone or
        has been dropped for falling too far behind."""
        line = obj if isinstance(obj, bytes) else (json.dumps(obj, separators=(",", ":")) + "\n").encode()
        if self.queue_line(line):
            self.daemon._outbox.wake(self)
            return True
        return False

    def queue_line(self, line):
        """push() without waking the outbox: the caller wakes it (once for many clients) when this is
        true."""
        with self._cond:
            if self._closed:
                return False
            if self._out_bytes + len(line) > MAX_BEHIND:
                self.dropped = True
                self._closed = self._cut = True
                self._out.clear()
            else:
                # Nobody waits on _cond for output: the outbox is woken instead.
                self._out.append(line)
                self._out_bytes += len(line)
                return True
        # Dropped: wake both threads; the reader's exit forgets the client.
        self._shutdown()
        self.daemon._outbox.wake(self)
        self.daemon._say("%s dropped: more than %d bytes behind" % (self.describe(), MAX_BEHIND))
        return False

    def _write_some(self):
        """On the outbox thread: write what is queued without blocking. True while lines are left that the
        socket did not take (the outbox then waits for it to take more), False once done with this turn."""
        with self._cond:  # held across the write: it never blocks, and push waits for nothing longer
            if self._cut:
                self._unsent = b""
            elif self._out:
                self._unsent += self._out[0] if len(self._out) == 1 else b"".join(self._out)
                self._out.clear()
            if not self._unsent:
                if self._closed:
                    self._finish_writing()
                return False
            try:
                n = self.sock.send(self._unsent, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                return True
            except OSError:
                self._closed = self._cut = True
                self._out.clear()
                self._unsent = b""
                self._finish_writing()
                return False
            self._out_bytes -= n
            self._unsent = self._unsent[n:]
            if self._unsent:
                return True
            if self._closed and not self._out:
                self._finish_writing()
            return False

    def _finish_writing(self):
        if self._written.is_set():
            return
        self._written.set()
        # Done writing: the peer sees the end, and a reader that still
        # waits in recv wakes up.
        self._shutdown()
        self._thread_done()

    def close(self, flush=False):
        """Stop serving. With flush, what is queued is still written first."""
        with self._cond:
            if self._closed:
                return
            self._closed = True
            if not flush:
                self._cut = True
                self._out.clear()
        self.daemon._outbox.wake(self)
        if not flush:
            self._shutdown()

    def _shutdown(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def join(self, deadline):
        """Waits for the reader and the writing until the monotonic deadline; the server may be in a send."""
        if self._reader.is_alive() and self._reader is not threading.current_thread():
            self._reader.join(max(0.0, deadline - time.monotonic()))
        self._written.wait(max(0.0, deadline - time.monotonic()))

    def abort(self):
        """Cut the client off: its queued lines are not written."""
        self.close()
        with self._cond:
            self._cut = True
            self._out.clear()
        self.daemon._outbox.wake(self)
        self._shutdown()

    # ---------------------------------------------------------------- input

    def _read_main(self):
        buf = bytearray()
        overlong = False  # inside a line already refused for its length
        bound = line_time()
        opened = None  # when the line being read began (monotonic), None between lines
        # The socket stays blocking (the outbox's sends must never wait): the bound is kept with poll.
        readable = select.poll()
        readable.register(self.sock.fileno(), select.POLLIN)
        try:
            while self._room_ahead():
                if opened is not None:
                    left = opened + bound - time.monotonic()
                    if left <= 0:
                        self._end_unfinished(bound)
                        break
                    if not readable.poll(max(1, int(left * 1000 + 0.999))):
                        continue
                data = self.sock.recv(65536)
                if not data:
                    break
                buf += data
                ended = data.find(b"\n") >= 0
                while True:
                    nl = buf.find(b"\n")
                    if nl < 0:
                        if len(buf) > MAX_LINE:
                            if not overlong:
                                self._queue_request(None)
                                overlong = True
                            buf.clear()
                        break
                    line = bytes(buf[:nl])
                    del buf[:nl + 1]
                    if overlong:
                        overlong = False
                        continue
                    self._queue_request(None if len(line) > MAX_LINE else line)
                if buf or overlong:
                    if opened is None or ended:
                        opened = time.monotonic()
                else:
                    opened = None
        except OSError:
            pass
        finally:
            self._hang_up()
            self._thread_done()

    def _end_unfinished(self, bound):
        """A line left unfinished past its time: the client is told why and closed, its place freed."""
        self.push({"ok": False, "error": line_unfinished(bound)})
        self.daemon._say("%s ended: no whole request line within %g s" % (self.describe(), bound))
        self.close(flush=True)

    def _room_ahead(self):
        """Waits until the requests read ahead leave room for more; False once the client has hung up (seen
        without reading what it sent before)."""
        with self._cond:
            while self._ahead > MAX_AHEAD and not self.gone:
                self._cond.wait(0.1)
                if self._peer_hung_up():
                    return False
            return not self.gone

    def _peer_hung_up(self):
        """The peer has closed its end, even with lines of it still unread."""
        return _closed_already(self.sock)

    def _queue_request(self, line):
        if line is not None and is_blank(line):
            return
        with self._cond:
            self._requests.append(line)
            self._ahead += len(line or b"")
            self._cond.notify_all()

    def _hang_up(self):
        """The client has gone: what it queued is dropped and its channels are released now, not after the
        request being served."""
        with self._cond:
            if not self.gone:
                self.gone = True
                self._requests.clear()
                self._ahead = 0
                self._cond.notify_all()
        # Also when another thread marked the client gone first: that thread may not have reached the daemon
        # yet, and this caller (the next owner's request) must find the channels released when this returns.
        self.daemon._forget(self)

    def _serve_main(self):
        try:
            while True:
                with self._cond:
                    while not self._requests and not self.gone:
                        self._cond.wait()
                    if self.gone:
                        break
                    line = self._requests.popleft()
                    self._ahead -= len(line or b"")
                    self._cond.notify_all()
                if self._peer_hung_up():
                    self._hang_up()
                    break
                if line is None:
                    self.push({"ok": False, "error": LINE_TOO_LONG})
                else:
                    self.daemon._serve_line(self, line)
        finally:
            self.close(flush=True)
            self._thread_done()

    def _thread_done(self):
        # The last of the three to end closes the socket.
        with self._cond:
            self._threads_left -= 1
            last = self._threads_left == 0
        if last:
            self.sock.close()


def _closed_already(sock):
    """The peer has closed its end (what it sent before would get its replies nowhere)."""
    try:
        poller = select.poll()
        poller.register(sock, select.POLLRDHUP | select.POLLHUP)
        return bool(poller.poll(0))
    except (OSError, ValueError):
        return True


class _Outbox:
    """The one thread that writes every client's lines. A client with new lines is woken here; the thread
    writes each such client's queue as one write that never blocks, and waits for a socket that took only
    part of it to take more, so a client that reads slowly holds up nobody else."""

    def __init__(self):
        self._lock = threading.Lock()
        self._ready = {}  # clients with lines to write or a close to finish, in order of waking
        self._signalled = False
        self._stopping = False
        self._wake_read, self._wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._wake_read, selectors.EVENT_READ)
        self._thread = threading.Thread(target=self._main, name="host-out", daemon=True)

    def start(self):
        self._thread.start()

    def wake(self, client):
        self.wake_all((client,))

    def wake_all(self, clients):
        with self._lock:
            for client in clients:
                self._ready[client] = None
            if not self._signalled and not self._stopping:
                self._signalled = True
                self._signal()

    def _signal(self):
        # Under the lock, so that the pipe is never written once stop() may have closed it.
        try:
            os.write(self._wake_write, b"\0")
        except BlockingIOError:
            pass  # a full pipe already holds a wake-up

    def stop(self):
        """Ends the thread once it has gone through what it was woken for; call after every client has been
        closed or cut off."""
        with self._lock:
            if self._stopping:
                return
            self._stopping = True
            self._signal()
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(2.0)
        with self._lock:
            self._selector.close()
            os.close(self._wake_read)
            os.close(self._wake_write)

    def _main(self):
        blocked = set()  # clients whose socket took only part of their lines: registered for writing
        while True:
            for key, _ in self._selector.select():
                if key.fileobj == self._wake_read:
                    try:
                        while os.read(self._wake_read, 4096):
                            pass
                    except BlockingIOError:
                        pass
                else:
                    self.wake(key.data)
            with self._lock:
                ready = list(self._ready)
                self._ready.clear()
                self._signalled = False
                stopping = self._stopping
            if stopping:
                # Every client is cut off by now: each is finished without a write.
                for client in blocked.union(ready):
                    client._write_some()
                return
            for client in ready:
                left = client._write_some()
                if left and client not in blocked:
                    blocked.add(client)
                    self._selector.register(client.sock, selectors.EVENT_WRITE, client)
                elif not left and client in blocked:
                    blocked.discard(client)
                    self._selector.unregister(client.sock)


class Daemon:
    """Serves one link to the clients of `<run_dir>/host.sock`.

    `info` is shown in the state reply (run folder, flash, kelu-sim's pid);
    `on_event(text)` sees a line for each client coming, going or dropped.
    `run_fd` is the run folder as the run checked and holds it: host.sock is
    served only in that folder.
    Create it before `link.start()`, so that it sees the link's first frames.
    """

    def __init__(self, link, run_dir, *, info=None, test_hooks=False, on_event=None, run_fd=None):
        self.link = link
        self.run_fd = run_fd
        self.run_dir = Path(run_dir)
        self.path = self.run_dir / SOCKET_NAME
        self.info = dict(info or {})
        self.test_hooks = test_hooks
        self.on_event = on_event
        self.started_at = time.monotonic()
        self.stop_requested = threading.Event()
        self._lock = threading.Lock()
        self._clients = {}
        self._owners = {}  # channel -> ClientConnection
        # The device's shell as the host last made it: "closed", "open" (a Spawn sent or on its way) or
        # "closing" (a Disconnect sent, the device's own Disconnect not yet seen).
        self._shell = "closed"
        self._shell_changed = threading.Condition(self._lock)
        self._cli_heard = 0.0  # monotonic time of the device's last Cli message
        # Disconnects the host sent and the device sent since the device was last quiet on Cli: a device's
        # Disconnect may be the late answer to an earlier one of the host's (the device answers one only
        # when it has a session, and drops events its short queue has no room for), so it ends the shell
        # only when it leaves none of the host's unanswered (and, after a Spawn, is one more than those).
        self._cli_host_disconnects = 0
        self._cli_device_disconnects = 0
        self._cli_disconnect_sent = 0.0
        # While the daemon ends the shell a departed owner left (the client, and what it waits for), Cli
        # has no owner and cannot be taken.
        self._shell_ender = None
        self._shell_wait = ""
        self._next_number = 1
        table = dict(KEPT)
        if test_hooks:
            table.update(KEPT_TEST_HOOKS)
        self._kept = KeptMessages(table)
        self._stopped_line = None  # the link_stopped event, once the link has stopped
        self._listener = None
        self._acceptor = None
        self._closing = False
        self._outbox = _Outbox()
        self._ops = {
            "state": (self._op_state, ()),
            "send": (self._op_send, ("channel", "base64", "hex", "split", "timeout")),
            "subscribe": (self._op_subscribe, ("channel", "encoding")),
            "unsubscribe": (self._op_unsubscribe, ("channel",)),
            "own": (self._op_own, ("channel",)),
            "release": (self._op_release, ("channel",)),
            "stop": (self._op_stop, ()),
        }
        if test_hooks:
            self._ops["test_corrupt_frame"] = (self._op_test_corrupt_frame, ())
        self._log_failed = False  # on_event has raised: the first failure is told in the next line it takes
        self._log_lost = None
        link.add_observer(self._on_link_event, on_fault=self._say)
        # The daemon's threads wait on sockets and on each other, never behind a sender that encodes a burst:
        # switching sooner only costs them (measured through host.sock, 0.83-0.90 of the line against
        # 0.88-0.89 with the interpreter's own 5 ms).
        link.switch_interval = None

    # ------------------------------------------------------------ lifecycle

    def start(self):
        """Listen on host.sock. The socket is bound under a temporary name
        with owner-only access and renamed once it listens, so a client that
        waits for the file is never refused and nobody else ever opens it.
        RuntimeError, nothing served, when the run folder's name no longer
        leads to the folder held (swapped after its check)."""
        problem = self._swap_problem()
        if problem is not None:
            raise RuntimeError(problem)
        refuse_if_served(self.run_dir)
        tmp = self.run_dir / (".%s.%d" % (SOCKET_NAME, os.getpid()))
        try:
            tmp.unlink()
        except FileNotFoundError:
            pass
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            sock.bind(_unix_path(tmp))
        finally:
            os.umask(old)
        os.chmod(tmp, 0o600)
        # Deep: clients that connect in a burst wait in the queue rather than being refused.
        sock.listen(LISTEN_BACKLOG)
        os.replace(tmp, self.path)
        self._inode = os.stat(self.path).st_ino
        if not self._in_held_folder():
            # Swapped between the check and the bind: the socket went into the other folder.
            sock.close()
            try:
                if os.stat(self.path).st_ino == self._inode:
                    self.path.unlink()
            except OSError:
                pass
            raise RuntimeError(self._swap_problem() or "refused the run folder %s: host.sock did not reach the "
                               "folder that was checked (someone renamed or replaced it); nothing served"
                               % self.run_dir)
        self._listener = sock
        self._outbox.start()
        self._acceptor = threading.Thread(target=self._accept_main, name="host-accept", daemon=True)
        self._acceptor.start()
        return self

    def _swap_problem(self):
        """Why the run folder's name no longer leads to the folder held (None while it does, or when none is
        held)."""
        if self.run_fd is None:
            return None
        from .rundirs import held_problem

        return held_problem(self.run_dir, self.run_fd, "nothing served")

    def _in_held_folder(self):
        """host.sock, just made by its name, is in the folder held (always so when none is held)."""
        if self.run_fd is None:
            return True
        try:
            return os.stat(SOCKET_NAME, dir_fd=self.run_fd, follow_symlinks=False).st_ino == self._inode
        except OSError:
            return False

    def close(self):
        """Stop serving: the socket file goes, every client is closed after
        what was queued for it."""
        self._closing = True
        if self._listener is not None:
            try:
                # Only our own file: a later daemon may have taken the name.
                if os.stat(self.path).st_ino == self._inode:
                    self.path.unlink()
            except OSError:
                pass
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        if self._acceptor is not None and self._acceptor is not threading.current_thread():
            self._acceptor.join(2.0)
        with self._lock:
            clients = list(self._clients.values())
        for c in clients:
            c.close(flush=True)
        # One wait for them all, then whoever has not taken its lines is cut off.
        deadline = time.monotonic() + CLOSE_WAIT
        for c in clients:
            c.join(deadline)
        for c in clients:
            c.abort()
        self._outbox.stop()

    def _accept_main(self):
        while not self._closing:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                if self._closing:
                    return
                time.sleep(0.05)
                continue
            if _closed_already(sock):
                # Connected and gone while it waited in the queue: after a flood of them the queue holds
                # thousands, and setting each up in full (threads, log lines) would keep the next real client
                # waiting behind them for seconds.
                sock.close()
                continue
            with self._lock:
                client = ClientConnection(self, sock, self._next_number)
                self._next_number += 1
                # The socket's mode already keeps others out; a peer of
                # another user (root) is not served either.
                if client.uid != os.getuid() and client.uid != -1:
                    sock.close()
                    continue
                if len(self._clients) >= MAX_CLIENTS:
                    try:
                        sock.setblocking(False)
                        sock.send(TOO_MANY_CLIENTS)
                    except OSError:
                        pass
                    sock.close()
                    continue
                self._clients[client.number] = client
                # A client that comes after the stop hears of it first thing.
                if self._stopped_line is not None:
                    client.push(self._stopped_line)
            self._say("%s connected" % client.describe())
            client.start()

    def _forget(self, client):
        with self._lock:
            if self._clients.pop(client.number, None) is None:
                return
            released = [ch for ch, owner in self._owners.items() if owner is client]
            for ch in released:
                del self._owners[ch]
            shell_left_open = ChannelId.CLI in released and self._shell != "closed" and not self._closing
            if shell_left_open:
                self._shell_ender = client
                self._shell_wait = "its Disconnect has not gone out yet: the link is busy"
        if not self._closing and not client.dropped:
            self._say("%s left%s" % (client.describe(), "; released " + ", ".join(
                channel_name(ch) for ch in released) if released else ""))
        if shell_left_open:
            # Else the device's shell stays open for nobody and ignores the next owner's Spawn.
            threading.Thread(target=self._end_shell, args=(client,), name="host-shell-end", daemon=True).start()

    def _end_shell(self, client):
        """Ends the device's shell a departed owner left open or closing, whatever it sent last, before Cli
        has a new owner: the next owner's Spawn then finds no shell, and no late message of the old session
        (its Disconnect's answer, output in flight) reaches the new one."""
        try:
            with self._lock:
                needs_disconnect = self._shell == "open"
            # First a Disconnect at once, which ends a running session's output; then, once what the old
            # session still had on its way is past (the device quiet on Cli), one more: the first may have
            # been dropped by a device still busy with the client's last messages (its queue of shell events
            # is short), and a stale answer cannot tell. With no session left the second is not answered.
            if needs_disconnect and not self._send_shell_disconnect(client):
                return
            self._wait_cli_quiet()
            if not self._send_shell_disconnect(client):
                return
            self._wait_shell_closed(SHELL_ANSWER_WAIT)
            self._wait_cli_quiet()
            self._say("%s left the device's shell open: ended it" % client.describe())
        finally:
            with self._lock:
                self._shell = "closed"
                self._shell_ender = None
                self._shell_changed.notify_all()

    def _send_shell_disconnect(self, client):
        with self._lock:
            self._shell = "closing"
            self._cli_disconnect_sending()
            self._shell_wait = "its Disconnect has not gone out yet: the link is busy"
        try:
            self.link.send(ChannelId.CLI, CLI_DISCONNECT, timeout=SEND_TIMEOUT)
        except (TimeoutError, LinkStopped) as e:
            self._say("the shell %s left open was not ended: %s" % (client.describe(), e))
            return False
        with self._lock:
            self._shell_wait = "the device has not answered its Disconnect yet"
        return True

    def _cli_count_from(self, now):
        """Under the lock: after a quiet gap on Cli every answer due has come, and the counts start again."""
        if now - max(self._cli_heard, self._cli_disconnect_sent) >= SHELL_QUIET:
            self._cli_host_disconnects = self._cli_device_disconnects = 0

    def _cli_disconnect_sending(self):
        """Under the lock: the host sends a Disconnect."""
        now = time.monotonic()
        self._cli_count_from(now)
        self._cli_host_disconnects += 1
        self._cli_disconnect_sent = now

    def _wait_shell_closed(self, timeout):
        deadline = time.monotonic() + timeout
        with self._lock:
            while self._shell != "closed" and not self._closing:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._shell_changed.wait(left)
            return True

    def _wait_cli_quiet(self):
        """Until the device has said nothing on Cli for SHELL_QUIET (at most SHELL_QUIET_MAX)."""
        with self._lock:
            self._shell_wait = "the device's shell is still sending"
        deadline = time.monotonic() + SHELL_QUIET_MAX
        while not self._closing:
            now = time.monotonic()
            with self._lock:
                quiet_at = self._cli_heard + SHELL_QUIET
            if now >= quiet_at or now >= deadline:
                return
            time.sleep(min(quiet_at, deadline) - now)

    def _say(self, text):
        if not self.on_event:
            return
        lost = self._log_lost
        if lost is not None:
            text = "(lines before were lost to the log's own failure, %s; later losses are not told) %s" % (
                lost, text)
        try:
            self.on_event(text)
        except Exception as e:  # the log failing must not end a client's service or the link's reader
            if not self._log_failed:
                self._log_failed = True
                self._log_lost = repr(e)
            return
        self._log_lost = None

    # ------------------------------------------------------------- the link

    def _on_link_event(self, ev):
        # On the link's threads: appends to client queues only.
        if ev.kind == "frame":
            if self._stopped_line is not None:
                # On its way when the link stopped, after the clients heard of the stop: said here, so that
                # every frame the device sent reaches a client or this log.
                self._say("after the link stopped: a frame of %d bytes on %s, not delivered"
                          % (len(ev.detail), channel_name(ev.channel)))
                return
            self._fan_out(ev.channel, ev.detail)
        elif ev.kind == "stopped":
            line = {"event": "link_stopped", "reason": ev.detail.reason.value, "error": str(ev.detail)}
            with self._lock:
                self._stopped_line = line
                for c in self._clients.values():
                    c.push(line)

    def _fan_out(self, channel, payload):
        with self._lock:
            self._kept.add(channel, payload)
            if channel == ChannelId.CLI:
                now = time.monotonic()
                self._cli_count_from(now)
                self._cli_heard = now
                if cli_shell_change(payload) is False:
                    self._cli_device_disconnects += 1
                    # Closing: the answers to all the host's have come. Open (a Spawn after them): one more
                    # than those answers, the end of the session the Spawn opened.
                    answered = self._cli_device_disconnects - self._cli_host_disconnects
                    if answered >= (0 if self._shell == "closing" else 1):
                        self._shell = "closed"
                        self._shell_changed.notify_all()
            lines = {}
            queued = []
            for c in list(self._clients.values()):
                encoding = c.subscriptions.get(channel)
                if encoding is None:
                    continue
                if encoding not in lines:
                    lines[encoding] = self._message_line(channel, payload, encoding, False)
                if c.queue_line(lines[encoding]):
                    queued.append(c)
        self._outbox.wake_all(queued)

    @staticmethod
    def _message_line(channel, payload, encoding, kept):
        event = {"event": "message", "channel": channel, encoding: encode_payload(payload, encoding)}
        if kept:
            event["kept"] = True
        return (json.dumps(event, separators=(",", ":")) + "\n").encode()

    def _link_down(self):
        """Refused for a link that has stopped: the stop's reason."""
        if self.link.state is LinkState.STOPPED:
            raise Refused("link stopped: %s" % self.link.error)

    # ------------------------------------------------------------- requests

    def _serve_line(self, client, line):
        if is_blank(line):
            return
        rid = None
        op = "the request"
        replied = []

        def respond(reply):
            # Handlers whose reply must come before lines of their own (the
            # kept messages) call this themselves.
            if rid is not None:
                reply["id"] = rid
            client.push(reply)
            replied.append(reply)

        try:
            request = parse_request(line)
            rid, op = request.rid, request.op
            entry = self._ops.get(op)
            if entry is None:
                raise Refused(unknown_op(op, self._ops))
            handler, allowed = entry
            request.check_only(allowed)
            reply = handler(client, request, respond)
        except Refused as e:
            rid = e.rid if rid is None else rid
            respond({"ok": False, "error": str(e)})
            return
        except Exception as e:  # a fault of ours must not end the client's service
            self._say("%s: request failed: %r" % (client.describe(), e))
            if not replied:
                respond({"ok": False, "error": "%s could not be served" % op})
            return
        if not replied:
            respond(dict({"ok": True}, **(reply or {})))

    def _op_state(self, client, request, respond):
        link = self.link
        with self._lock:
            owners = {str(ch): {"client": c.number, "pid": c.pid, "name": c.name}
                      for ch, c in sorted(self._owners.items())}
            clients = len(self._clients)
            kept = {str(ch): {"what": what, "messages": len(self._kept.messages(ch))}
                    for ch, what in sorted(self._kept.kinds().items())}
        if link.synced_at is not None:
            sync = "ok"
        elif link.state is LinkState.STOPPED:
            sync = "failed"
        else:
            sync = "pending"
        now = time.monotonic()
        hb = link.heartbeats
        error = None
        if link.state is LinkState.STOPPED:
            error = {"reason": link.error.reason.value, "message": str(link.error),
                     "after_stall": self._stall_state(link.error.after_stall)}
        return {
            "link": link.state.value,
            "sync": sync,
            "hash": link.git_hash.decode("ascii"),
            "synced_for": None if link.synced_at is None else round(now - link.synced_at, 3),
            "host_ready": list(link.announced) if link.synced_at is not None else [],
            "device_ready": sorted(link.fw_ready),
            "heartbeats": {"received": hb.count,
                           "since_last": None if hb.last is None else round(now - hb.last, 3),
                           "late": hb.is_late(now, since=link.synced_at)},
            "frames": {"received": link.frames_received, "sent": link.frames_sent},
            **self._watch_state(),
            "error": error,
            "clients": clients,
            "owners": owners,
            "kept": kept,
            "run_dir": str(self.run_dir),
            "pid": os.getpid(),
            **self.info,
        }

    def _stall_state(self, stall):
        """A stall of the host as the state reply gives it: when (seconds since the daemon started), how long."""
        if stall is None:
            return None
        return {"at": round(stall.at - self.started_at, 3), "ms": round(stall.duration * 1000, 1)}

    def _watch_state(self):
        """What the host knows of its own stalls and of the device's clock, for the state reply."""
        stalls = self.link.stalls
        return {
            "stalls": {"count": stalls.count, "longest_ms": None if stalls.longest is None
                       else round(stalls.longest.duration * 1000, 1),
                       "recent": [self._stall_state(st) for st in stalls.recent()]},
            "device_ms": self.link.silence.last_ms,
            "doubt": self._doubt(),
        }

    def _doubt(self):
        """Why a synchronised link is not called synced now, for the state reply: a stall of the host past the
        device's deadline, which the device may have stopped the link in, with no frame it sent since; or no
        recent reading of the device's clock, without which its silence is not judged. None with neither."""
        link = self.link
        if link.state is not LinkState.SYNCED:
            return None
        now = time.monotonic()
        silence = link.silence
        stall = link.unconfirmed(now)
        if stall is not None:
            deadline = "%.0f ms of its time" % DEVICE_DEADLINE_MS
            if silence.speed is not None:
                deadline += ", %.0f ms of the host's at speed %g" % (silence.deadline() * 1000, silence.speed)
            return {"link": "unconfirmed", "stall": self._stall_state(stall),
                    "reason": "the host stalled %.0f ms at %.1f s, past the device's deadline (%s): the device may "
                    "have stopped the link; no frame it sent since has come yet"
                    % (stall.duration * 1000, stall.at - self.started_at, deadline)}
        if not silence.reading_recent(now):
            since = "yet" if silence.read_at is None else "for %.1f s" % (now - silence.read_at)
            why = " (%s)" % silence.clock_error if silence.clock_error else ""
            return {"link": "unjudged", "stall": None,
                    "reason": "no reading of the device's clock %s%s: its silence cannot be judged" % (since, why)}
        return None

    def _op_send(self, client, request, respond):
        channel = request.channel()
        data = request.payload()
        split = request.boolean("split", False)
        timeout = request.number("timeout", 0, MAX_SEND_TIMEOUT, SEND_TIMEOUT, unit=" of seconds")
        if len(data) > fr.MAX_PAYLOAD and not split:
            raise Refused("%d bytes do not fit one frame (at most %d); ask with \"split\": true to send "
                          "them as %d frames, which the link does not join"
                          % (len(data), fr.MAX_PAYLOAD, len(fr.split_message(data))))
        self._link_down()
        if channel in OWNED_CHANNELS:
            owner = self._live_owner(channel, client)
            if owner is None:
                raise Refused("%s has one owner at a time: take it with \"own\" before sending"
                              % channel_name(channel))
            if owner is not client:
                raise self._held_by(channel, owner)
        if client.gone:
            raise Refused("the client has gone")
        if channel == ChannelId.CLI:
            # Before the send: if the client goes while it is on its way, the shell is already known open,
            # and the Disconnect sent for it follows it on the link.
            change = cli_shell_change(data)
            if change is not None:
                with self._lock:
                    self._shell = "open" if change else "closing"
                    if not change:
                        self._cli_disconnect_sending()
        try:
            handle = self.link.send(channel, data, timeout=timeout)
        except TimeoutError as e:
            raise Refused(str(e))
        except LinkStopped as e:
            raise Refused("link stopped: %s" % e)
        return {"frames": handle.frames, "bytes": len(data)}

    def _op_subscribe(self, client, request, respond):
        channel = request.channel()
        encoding = request.choice("encoding", ENCODINGS, "base64")
        self._link_down()
        with self._lock:
            if channel in client.subscriptions:
                raise Refused("already subscribed to %s" % channel_name(channel))
            # Reply, replay and subscription under one hold of the lock, so
            # that no live message comes before the kept ones or goes missing.
            kept = self._kept.messages(channel)
            respond({"ok": True, "channel": channel, "name": channel_name(channel), "encoding": encoding,
                     "kept": len(kept)})
            for payload in kept:
                client.push(self._message_line(channel, payload, encoding, True))
            client.subscriptions[channel] = encoding

    def _op_unsubscribe(self, client, request, respond):
        channel = request.channel()
        with self._lock:
            if client.subscriptions.pop(channel, None) is None:
                raise Refused("not subscribed to %s" % channel_name(channel))
        return {"channel": channel}

    def _op_own(self, client, request, respond):
        channel = request.channel()
        if channel not in OWNED_CHANNELS:
            raise Refused("%s is shared: every client may send on it" % channel_name(channel))
        self._link_down()
        self._live_owner(channel, client)
        if channel == ChannelId.CLI:
            self._wait_shell_ended()
        with self._lock:
            owner = self._owners.get(channel)
            if owner is not None and owner is not client:
                raise self._held_by(channel, owner)
            if channel == ChannelId.CLI and self._shell_ender is not None:
                raise Refused("Cli is not free yet: the device's shell %s left open is still closing (%s); try "
                              "again" % (self._shell_ender.describe(), self._shell_wait))
            self._owners[channel] = client
        self._say("%s owns %s" % (client.describe(), channel_name(channel)))
        return {"channel": channel}

    @staticmethod
    def _held_by(channel, owner):
        """The refusal of a channel another client owns. One that has closed its connection no longer has
        it, though its threads (late on a loaded machine) have not released it yet: it is being released."""
        if owner.gone or owner._peer_hung_up():
            return Refused("%s is being released: %s has closed its connection; try again"
                           % (channel_name(channel), owner.describe()))
        return Refused("%s is owned by %s" % (channel_name(channel), owner.describe()))

    def _live_owner(self, channel, client):
        """The owner of `channel`. One that has gone, though its reader thread (late on a loaded machine) has
        not seen it yet, is forgotten at once, its shell ended as for any departed owner."""
        with self._lock:
            owner = self._owners.get(channel)
        if owner is None or owner is client or not owner._peer_hung_up():
            return owner
        owner._hang_up()
        with self._lock:
            return self._owners.get(channel)

    def _wait_shell_ended(self):
        """Waits up to SHELL_OWN_WAIT for the end of a shell a departed owner left."""
        deadline = time.monotonic() + SHELL_OWN_WAIT
        with self._lock:
            while self._shell_ender is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._shell_changed.wait(left)

    def _op_release(self, client, request, respond):
        channel = request.channel()
        with self._lock:
            if self._owners.get(channel) is not client:
                raise Refused("%s is not yours to release" % channel_name(channel))
            del self._owners[channel]
        return {"channel": channel}

    def _op_stop(self, client, request, respond):
        self._say("%s asked to stop" % client.describe())
        self.stop_requested.set()
        return {}

    def _op_test_corrupt_frame(self, client, request, respond):
        self._link_down()
        block = bytearray(fr.encode_frame(ChannelId.DEBUG, b"corrupt"))
        block[fr.CHECK_OFFSET] ^= 0xFF
        try:
            self.link.send_block(bytes(block), timeout=SEND_TIMEOUT)
        except (TimeoutError, LinkStopped) as e:
            raise Refused("corrupt frame not sent: %s" % e)
        # The device stops its link on that frame and says nothing more: the
        # host alone knows, and stops its side with the same reason.
        self.link.abandon(StopReason.CORRUPT_FRAME, "the host sent a corrupt frame (test hook); the device "
                          "stops its link on it")
        return {}


def refuse_if_served(run_dir):
    """Refuse a run folder whose host.sock a live daemon serves; a socket file
    left by a daemon that was killed is removed."""
    path = Path(run_dir) / SOCKET_NAME
    if not path.exists():
        return
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(_unix_path(path))
    except OSError:
        try:
            path.unlink()
        except OSError:
            pass
        return
    finally:
        probe.close()
    raise RuntimeError("a kelu-host daemon already serves %s" % path)
