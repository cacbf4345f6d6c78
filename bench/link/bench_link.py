"""Bulk echo throughput over the intercom link, against the line rate.

Boots kelu-sim-test (the black-box test image, whose echo service answers every frame on the Debug channel),
synchronises as the host, and streams frames at the echo as fast as flow control lets them go. Prints the
payload bytes per second each way and their ratio to the payload capacity of the link's 11,250,000 baud
(1,125,000 bytes/s on the wire, 8N1, of which 1019 in 1024 are payload: 1,119,507 bytes/s). With --runs N it
boots N times and gives the median. A number to report, not a pass or fail.

The timed run starts once the image's boot-time work is over (its key-store exercise, which ends with the
log line "csr end"): until then that work takes the device's processor from the echo, which is no property
of the link. --from-boot times from the first frame instead.

By default the bench holds the link itself, through the host tool's Link. With --host-sock it starts
`kelu-host run` on the image and streams through the daemon's host.sock instead, as a verb would: send
requests written ahead of their replies, the echoes taken as message events. With --bare it is the host
tool's peer: a client with no Link that answers the handshake, writes the frames encoded in advance in one
write and only cuts the echoes into blocks, which is as near the line as a Python host gets on this machine
at this moment (quote it beside the others: on a loaded machine it falls short of the line too).
"""

import argparse
import base64
import contextlib
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from kelu_host import frame as fr
from kelu_host.buildinfo import default_build_dir, read_git_hash
from kelu_host.channels import ChannelId
from kelu_host.frame import FRAME_SIZE, MAX_PAYLOAD
from kelu_host.link import Link, _unix_path
from kelu_host.simulator import Simulator
from kelu_host.sync import run_handshake

LINE_BYTES_PER_S = 11_250_000 // 10  # 8N1: ten bit times a byte
PAYLOAD_BYTES_PER_S = round(LINE_BYTES_PER_S * MAX_PAYLOAD / FRAME_SIZE)  # 1,119,507
WAIT = 60.0
BOOT_DONE = "csr end"  # the test image's last boot-time log line
WARM_UP = 20
KELU_HOST = Path(__file__).resolve().parent.parent.parent / "tools" / "kelu-host"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=1000, help="frame times in the timed run (default 1000)")
    p.add_argument("--size", type=int, default=MAX_PAYLOAD,
                   help="payload bytes a frame, 1 to %d (default %d)" % (MAX_PAYLOAD, MAX_PAYLOAD))
    p.add_argument("--runs", type=int, default=1, help="boots of the timed run; the median is reported")
    how = p.add_mutually_exclusive_group()
    how.add_argument("--host-sock", action="store_true", help="through `kelu-host run` and its host.sock")
    how.add_argument("--bare", action="store_true", help="the peer: a bare client with no Link")
    p.add_argument("--from-boot", action="store_true",
                   help="start at once, while the image's boot-time work still runs")
    p.add_argument("--build-dir", type=Path, default=None, help="build folder (default: $KELU_BINARY_DIR)")
    args = p.parse_args(argv)
    if not 1 <= args.size <= MAX_PAYLOAD or args.frames < 1 or args.runs < 1:
        p.error("--size must be 1 to %d, --frames and --runs at least 1" % MAX_PAYLOAD)
    return args


def payloads(frames, size):
    pattern = bytes((i * 7) & 0xFF for i in range(size + 256))
    return [pattern[n & 0xFF:(n & 0xFF) + size] for n in range(frames)]


def echo_seconds(sent, arrivals):
    """Seconds from the first echo back to the last, every echo checked against what was sent.

    The echo gives back one frame for each it has taken in, holding at most a few, so in the steady state
    the echoes come back at the rate the firmware receives: one figure serves both directions. (The host's
    own writes finish early: they only fill its socket buffer.)"""
    for n, (payload, (_, echo)) in enumerate(zip(sent, arrivals)):
        if echo != payload:
            raise SystemExit("echo %d differs from what was sent" % n)
    return arrivals[-1][0] - arrivals[0][0]


class Echoes:
    """The Debug frames coming back, with their times: a link observer."""

    def __init__(self):
        self.arrivals = []
        self.want = 0
        self.done = threading.Event()

    def expect(self, n):
        self.arrivals, self.want = [], n
        self.done.clear()

    def add(self, when, payload):
        self.arrivals.append((when, payload))
        if len(self.arrivals) >= self.want:
            self.done.set()

    def __call__(self, event):
        if event.kind == "frame" and event.channel == ChannelId.DEBUG:
            self.add(event.time, event.detail)

    def wait(self):
        if not self.done.wait(WAIT):
            raise SystemExit("%d of %d echoes within %.0f s" % (len(self.arrivals), self.want, WAIT))
        return self.arrivals


def link_echo(link, echoes, frames, size):
    sent = payloads(frames, size)
    echoes.expect(frames)
    for payload in sent:
        link.send(ChannelId.DEBUG, payload, wait=False)
    return echo_seconds(sent, echoes.wait())


@contextlib.contextmanager
def powered_image(sim_path):
    """(simulator, an event set once its boot-time work is over) for a fresh image in a folder of its own."""
    booted = threading.Event()
    with tempfile.TemporaryDirectory(prefix="bench-link-") as tmp:
        sim = Simulator(sim_path, Path(tmp), Path(tmp) / "log.txt",
                        on_line=lambda line: booted.set() if BOOT_DONE in line else None).start()
        try:
            yield sim, booted
        finally:
            status = sim.stop()
        if status != 0:
            raise SystemExit("kelu-sim-test ended with status %d" % status)


def image_path(args, name):
    """The image `name` of the build folder args name, or the bench's end with the reason."""
    sim_path = Path(args.build_dir or default_build_dir()) / "sim" / name
    if not sim_path.exists():
        raise SystemExit("%s not built: build the sim preset first" % sim_path)
    return sim_path


def one_link_run(sim_path, build, frames, size, from_boot):
    """Seconds of one timed echo run of frames + 1 frames on a freshly booted image."""
    with powered_image(sim_path) as (sim, booted):
        echoes = Echoes()
        link = Link.connect(sim.wait_for_socket(), read_git_hash(build), announce=(ChannelId.DEBUG,),
                            heartbeat_interval=None, queue_received=False)
        link.add_observer(echoes)
        link.start()
        try:
            if not link.wait_synced(WAIT) or not link.wait_fw_ready(ChannelId.DEBUG, WAIT):
                raise SystemExit("the link did not come up: %s" % link.error)
            if not from_boot and not booted.wait(WAIT):
                raise SystemExit("no %r in the log within %.0f s" % (BOOT_DONE, WAIT))
            link_echo(link, echoes, WARM_UP, size)
            seconds = link_echo(link, echoes, frames + 1, size)
        finally:
            link.close()
    return seconds


class BareClient:
    """The link socket with nothing of Link: the handshake, then whole blocks written and read."""

    def __init__(self, path, git_hash):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(_unix_path(path))
        self.sock.settimeout(WAIT)
        self.buf = bytearray()
        run_handshake(self._byte, lambda b: self.sock.sendall(bytes((b,))), git_hash, time.monotonic() + WAIT)
        self.sock.sendall(fr.encode_frame(ChannelId.META, fr.channel_ready(ChannelId.DEBUG)))
        while fr.decode_frame(self.block()) != (ChannelId.META, fr.channel_ready(ChannelId.DEBUG)):
            pass

    def _byte(self, deadline):
        self._fill(1)
        b = self.buf[0]
        del self.buf[0]
        return b

    def _fill(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise SystemExit("the link socket closed")
            self.buf += data

    def block(self):
        self._fill(FRAME_SIZE)
        b = bytes(self.buf[:FRAME_SIZE])
        del self.buf[:FRAME_SIZE]
        return b

    def echo(self, frames, size):
        sent = payloads(frames, size)
        blocks = b"".join(fr.encode_frame(ChannelId.DEBUG, p) for p in sent)
        writer = threading.Thread(target=self.sock.sendall, args=(blocks,), daemon=True)
        writer.start()
        arrivals = []
        while len(arrivals) < frames:
            b = self.block()
            # The channel byte alone while timing (the device's heartbeat and announcements come between);
            # the frames are checked after the run.
            if b[0] == ChannelId.DEBUG:
                arrivals.append((time.monotonic(), b))
        writer.join(WAIT)
        return echo_seconds(sent, [(t, fr.decode_frame(b)[1]) for t, b in arrivals])


def one_bare_run(sim_path, build, frames, size, from_boot):
    with powered_image(sim_path) as (sim, booted):
        client = BareClient(sim.wait_for_socket(), read_git_hash(build))
        if not from_boot and not booted.wait(WAIT):
            raise SystemExit("no %r in the log within %.0f s" % (BOOT_DONE, WAIT))
        client.echo(WARM_UP, size)
        seconds = client.echo(frames + 1, size)
        client.sock.close()
    return seconds


class Daemon:
    """`kelu-host run` on the image in a folder of its own, its log port shown on its output, which is read
    for the boot's end and then drained."""

    def __init__(self, sim_path, folder, ready=ChannelId.DEBUG):
        self.ready = ready  # the channel whose readiness means the image is up
        env = dict(os.environ, KELU_BINARY_DIR=str(Path(sim_path).parent.parent))
        self.proc = subprocess.Popen(
            [sys.executable, str(KELU_HOST), "run", "--sim", str(sim_path), "--run-dir", str(folder / "run"),
             "--show-log", "--quiet-frames"],
            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        self.booted = threading.Event()
        self.output = []
        self.sock_path = folder / "run" / "host.sock"
        threading.Thread(target=self._read_output, daemon=True).start()

    def _read_output(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            self.output.append(line)
            if BOOT_DONE in line:
                self.booted.set()

    def fail(self, what):
        raise SystemExit("kelu-host run: %s\n%s" % (what, "".join(self.output[-20:])))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class SocketClient:
    """A client of host.sock on the bare socket: request lines may be written ahead of their replies."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.lines = self.sock.makefile("rb")

    def request(self, **request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        for line in self.lines:
            reply = json.loads(line)
            if "event" not in reply:
                return reply
        raise SystemExit("host.sock closed")


def connect_when_served(daemon):
    deadline = time.monotonic() + WAIT
    while True:
        if daemon.proc.poll() is not None:
            daemon.fail("ended with status %d" % daemon.proc.returncode)
        try:
            client = SocketClient(daemon.sock_path)
            state = client.request(op="state")
            if state.get("link") == "synced" and daemon.ready in state.get("device_ready", ()):
                return client
            client.sock.close()
        except OSError:
            pass
        if time.monotonic() > deadline:
            daemon.fail("no synchronised link with channel %d ready within %.0f s" % (daemon.ready, WAIT))
        time.sleep(0.05)  # the daemon gives no sign of its start to a process that is not yet connected


def sock_echo(client, frames, size):
    sent = payloads(frames, size)
    lines = [json.dumps({"op": "send", "channel": ChannelId.DEBUG, "base64": base64.b64encode(p).decode()})
             .encode() + b"\n" for p in sent]
    writer = threading.Thread(target=client.sock.sendall, args=(b"".join(lines),), daemon=True)
    writer.start()
    echoes = Echoes()
    echoes.expect(frames)
    for line in client.lines:
        message = json.loads(line)
        if message.get("event") == "message":
            echoes.add(time.monotonic(), base64.b64decode(message["base64"]))
            if echoes.done.is_set():
                break
        elif "event" in message or not message.get("ok"):
            raise SystemExit("host.sock: %s" % line.decode().strip())
    writer.join(WAIT)
    return echo_seconds(sent, echoes.arrivals)


def one_sock_run(sim_path, frames, size, from_boot):
    with tempfile.TemporaryDirectory(prefix="bench-link-") as tmp:
        daemon = Daemon(sim_path, Path(tmp))
        try:
            client = connect_when_served(daemon)
            if not from_boot and not daemon.booted.wait(WAIT):
                daemon.fail("no %r in the log within %.0f s" % (BOOT_DONE, WAIT))
            reply = client.request(op="subscribe", channel=ChannelId.DEBUG)
            if not reply.get("ok"):
                daemon.fail("subscribe refused: %s" % reply.get("error"))
            sock_echo(client, WARM_UP, size)
            seconds = sock_echo(client, frames + 1, size)
            client.sock.close()
        finally:
            daemon.stop()
    return seconds


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    build = args.build_dir or default_build_dir()
    sim_path = image_path(args, "kelu-sim-test")
    ratios = []
    path = "host.sock" if args.host_sock else "bare client" if args.bare else "link"
    for _ in range(args.runs):
        if args.host_sock:
            seconds = one_sock_run(sim_path, args.frames, args.size, args.from_boot)
        elif args.bare:
            seconds = one_bare_run(sim_path, build, args.frames, args.size, args.from_boot)
        else:
            seconds = one_link_run(sim_path, build, args.frames, args.size, args.from_boot)
        # frames + 1 echoes arrive over frames frame times.
        rate = args.frames * args.size / seconds
        ratios.append(rate / PAYLOAD_BYTES_PER_S)
        print("%s echo: %d frames of %d payload bytes (%d on the wire) in %.2f s" % (
            path, args.frames, args.size, FRAME_SIZE, seconds))
        print("  payload each way: %.0f bytes/s, %.1f frames/s; ratio %.4f of the payload capacity %d bytes/s"
              % (rate, args.frames / seconds, ratios[-1], PAYLOAD_BYTES_PER_S))
    if args.runs > 1:
        print("%s: median ratio %.4f over %d runs (range %.4f-%.4f)"
              % (path, statistics.median(ratios), args.runs, min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
