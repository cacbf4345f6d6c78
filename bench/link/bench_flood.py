"""host.sock and control.sock under a flood of connections that close at once.

Starts `kelu-host run` on kelu-sim-test, then for each socket: --threads threads connect and close as fast as
they can for --seconds; meanwhile one request is sent on a connection made a second into the flood, and once
the flood has ended one more on a fresh connection. Prints the connections made, how long after it was sent
the request made during the flood was answered, and how long after the flood's end the fresh client was. A
number to report, not a pass or fail.
"""

import argparse
import json
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_link import WAIT, Daemon, connect_when_served, image_path

# The tree's root, for the tests' flood (run by hand or through its build target).
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from tests.blackbox.support.flood import ConnectionFlood  # noqa: E402

# Each socket: its file in the run folder and a request that changes nothing.
SOCKETS = [("host.sock", {"op": "state"}), ("control.sock", {"op": "lights"})]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--threads", type=int, default=8, help="threads that connect and close (default 8)")
    p.add_argument("--seconds", type=float, default=5.0, help="how long the flood lasts (default 5)")
    p.add_argument("--build-dir", type=Path, default=None, help="build folder (default: $KELU_BINARY_DIR)")
    args = p.parse_args(argv)
    if args.threads < 1 or args.seconds <= 1.0:
        p.error("--threads must be at least 1 and --seconds above 1")
    return args


def answered_after(path, request, deadline):
    """Seconds from connecting (the connect itself waits out a full listen queue) to the reply, or None past
    the deadline."""
    started = time.monotonic()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(max(0.1, deadline - started))
        while True:
            try:
                sock.connect(str(path))
                break
            except BlockingIOError:  # the listen queue is full: wait for room, as a verb's client does
                if time.monotonic() > deadline:
                    return None
                time.sleep(0.001)
        sock.sendall(json.dumps(dict(request, id="timed")).encode() + b"\n")
        for line in sock.makefile("rb"):
            if json.loads(line).get("id") == "timed":
                return time.monotonic() - started
    except (OSError, ValueError):
        pass
    finally:
        sock.close()
    return None


def flood(path, threads, seconds, request):
    churn = ConnectionFlood(path, threads).start()
    during = {}

    def ask_during():
        time.sleep(1.0)
        during["seconds"] = answered_after(path, request, time.monotonic() + WAIT)

    asker = threading.Thread(target=ask_during, daemon=True)
    asker.start()
    time.sleep(seconds)
    churn.stop()
    # Asked at once after the flood's end, so the figure counts from that end.
    after = answered_after(path, request, time.monotonic() + WAIT)
    asker.join(WAIT)
    return churn.made, during.get("seconds"), after


def show(value):
    return "no answer within %.0f s" % WAIT if value is None else "%.3f s" % value


def main(argv=None):
    args = parse_args(argv)
    sim_path = image_path(args, "kelu-sim-test")
    with tempfile.TemporaryDirectory() as tmp:
        daemon = Daemon(sim_path, Path(tmp))
        try:
            connect_when_served(daemon).sock.close()
            for name, request in SOCKETS:
                path = Path(tmp) / "run" / name
                made, during, after = flood(path, args.threads, args.seconds, request)
                print("%-12s %d connections in %.0f s by %d threads; a request during it answered after %s, "
                      "a new client after it after %s" % (name, made, args.seconds, args.threads, show(during),
                                                          show(after)))
                sys.stdout.flush()
                time.sleep(1.0)  # whatever the flood left queued, before the next socket's
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
