"""The host daemon's fan-out: shell latency with many clients subscribed to Cli.

Starts `kelu-host run` on kelu-sim, opens the device's shell as `kelu-host shell` does (own Cli, subscribe,
Spawn) and times `help` from the typed line to the next prompt, in rounds: once with the shell's own client
the only subscriber of Cli, once with --subscribers clients subscribed in all (the shell's own among them;
the daemon serves 64 clients at most). The other subscribers read everything, all of them on one thread of
this process, every --read-every ms what has come by then (0: each line as it comes): clients that keep up,
and whose own cost of waking for each message, which is no cost of the daemon's, stays out of the figure as
far as it can on the same processors. Prints each figure's median and their ratio. A number to report, not
a pass or fail.
"""

import argparse
import json
import selectors
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_link import WAIT, Daemon, connect_when_served, image_path
from kelu_host.channels import ChannelId
from kelu_host.client import connect
from kelu_host.verbs.shell import ANY_PROMPT, Session


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--subscribers", type=int, default=64, help="Cli subscribers in all (default 64)")
    p.add_argument("--rounds", type=int, default=15, help="`help` runs each way (default 15)")
    p.add_argument("--read-every", type=float, default=5.0, metavar="MS",
                   help="the other subscribers read every MS milliseconds (default 5; 0: as lines come)")
    p.add_argument("--build-dir", type=Path, default=None, help="build folder (default: $KELU_BINARY_DIR)")
    args = p.parse_args(argv)
    if not 2 <= args.subscribers <= 64 or args.rounds < 1:
        p.error("--subscribers must be 2 to 64, --rounds at least 1")
    return args


class Listeners:
    """Clients of host.sock that subscribe to Cli on request and read what comes, on one thread."""

    def __init__(self, path, count, read_every):
        self.read_every = read_every
        self.socks = []
        for _ in range(count):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(str(path))
            self.socks.append(sock)
        self._replies = {sock: threading.Semaphore(0) for sock in self.socks}
        self._pending = {sock: b"" for sock in self.socks}
        self.bytes = 0
        self.asking = False
        self._selector = selectors.DefaultSelector()
        for sock in self.socks:
            self._selector.register(sock, selectors.EVENT_READ)
        threading.Thread(target=self._read_main, daemon=True).start()

    def _read_main(self):
        while True:
            if self.read_every and not self.asking:
                time.sleep(self.read_every)  # a paced reader: what came meanwhile is read in one go
            for key, _ in self._selector.select():
                data = key.fileobj.recv(65536)
                if not data:
                    self._selector.unregister(key.fileobj)
                    continue
                self.bytes += len(data)
                if not self.asking:
                    continue  # events only: counted, not read
                # Replies are told apart from events by their "ok".
                lines = (self._pending[key.fileobj] + data).split(b"\n")
                self._pending[key.fileobj] = lines.pop()
                for line in lines:
                    if line.startswith(b'{"ok"'):
                        if not json.loads(line)["ok"]:
                            raise SystemExit("a listener's request was refused: %s" % line.decode())
                        self._replies[key.fileobj].release()

    def request_all(self, op):
        """Between timed runs: no event is then on its way, so the lines read start whole."""
        line = json.dumps({"op": op, "channel": ChannelId.CLI}).encode() + b"\n"
        for sock in self.socks:
            self._pending[sock] = b""
        self.asking = True
        for sock in self.socks:
            sock.sendall(line)
        for sock in self.socks:
            if not self._replies[sock].acquire(timeout=WAIT):
                raise SystemExit("no reply to %s within %.0f s" % (op, WAIT))
        self.asking = False


def help_seconds(session):
    at = len(session.output)
    start = time.monotonic()
    session.type(b"help\r")
    if session.wait_for(ANY_PROMPT, at, WAIT) is None:
        raise SystemExit("no prompt after help within %.0f s: %s" % (WAIT, session.error or "time-out"))
    return time.monotonic() - start


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    sim_path = image_path(args, "kelu-sim")
    with tempfile.TemporaryDirectory(prefix="bench-fanout-") as tmp:
        daemon = Daemon(sim_path, Path(tmp), ready=ChannelId.CLI)
        try:
            connect_when_served(daemon).sock.close()
            client = connect(daemon.sock_path.parent)
            session = Session(client)
            session.open()
            if session.wait_for(ANY_PROMPT, 0, WAIT) is None:
                daemon.fail("no shell prompt within %.0f s" % WAIT)
            listeners = Listeners(daemon.sock_path, args.subscribers - 1, args.read_every / 1e3)
            help_seconds(session)  # warm-up
            alone, shared = [], []
            for _ in range(args.rounds):
                alone.append(help_seconds(session))
                listeners.request_all("subscribe")
                shared.append(help_seconds(session))
                listeners.request_all("unsubscribe")
            session.disconnect()
            client.close()
        finally:
            daemon.stop()
    a, s = statistics.median(alone), statistics.median(shared)
    print("help line to prompt, median of %d: %.1f ms with 1 Cli subscriber, %.1f ms with %d (the others reading "
          "every %g ms); ratio %.3f" % (args.rounds, a * 1e3, s * 1e3, args.subscribers, args.read_every, s / a))
    print("  range %.1f-%.1f ms and %.1f-%.1f ms; %d bytes of the device's shell output read by the other "
          "subscribers" % (min(alone) * 1e3, max(alone) * 1e3, min(shared) * 1e3, max(shared) * 1e3,
                           listeners.bytes))


if __name__ == "__main__":
    main()
