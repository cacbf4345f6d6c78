"""Bulk echo throughput over the intercom link, against the line rate.

Boots kelu-sim-test (the black-box test image, whose echo service answers every frame on the Debug channel),
synchronises as the host, and streams frames at the echo as fast as flow control lets them go. Prints the
payload bytes per second each way and their ratio to the payload capacity of the link's 11,250,000 baud
(1,125,000 bytes/s on the wire, 8N1, of which 1019 in 1024 are payload: 1,119,507 bytes/s). With --runs N it
boots N times and gives the median. A number to report, not a pass or fail.
"""

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

from kelu_host.buildinfo import default_build_dir, read_git_hash
from kelu_host.channels import ChannelId
from kelu_host.frame import FRAME_SIZE, MAX_PAYLOAD
from kelu_host.link import Link
from kelu_host.simulator import Simulator

LINE_BYTES_PER_S = 11_250_000 // 10  # 8N1: ten bit times a byte
PAYLOAD_BYTES_PER_S = round(LINE_BYTES_PER_S * MAX_PAYLOAD / FRAME_SIZE)  # 1,119,507
WAIT = 60.0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=200, help="frame times in the timed run (default 200)")
    p.add_argument("--size", type=int, default=MAX_PAYLOAD,
                   help="payload bytes a frame, 1 to %d (default %d)" % (MAX_PAYLOAD, MAX_PAYLOAD))
    p.add_argument("--runs", type=int, default=1, help="boots of the timed run; the median is reported")
    p.add_argument("--build-dir", type=Path, default=None, help="build folder (default: $KELU_BINARY_DIR)")
    args = p.parse_args(argv)
    if not 1 <= args.size <= MAX_PAYLOAD or args.frames < 1 or args.runs < 1:
        p.error("--size must be 1 to %d, --frames and --runs at least 1" % MAX_PAYLOAD)
    return args


def echo_run(link, frames, size):
    """Seconds from the first echo back to the last; every echo checked.

    The echo gives back one frame for each it has taken in, holding at most a few, so in the steady state
    the echoes come back at the rate the firmware receives: one figure serves both directions. (The host's
    own writes finish early: they only fill its socket buffer.)"""
    payloads = [bytes(((n + i) * 7) & 0xFF for i in range(size)) for n in range(frames)]
    arrivals = []
    link.add_observer(lambda e: arrivals.append(e.time) if e.kind == "frame" else None)
    for payload in payloads:
        link.send(ChannelId.DEBUG, payload, wait=False)
    for n, payload in enumerate(payloads):
        if link.recv(ChannelId.DEBUG, WAIT) != payload:
            raise SystemExit("echo %d differs from what was sent" % n)
    return arrivals[-1] - arrivals[0]


def one_run(sim_path, build, frames, size):
    """Seconds of one timed echo run of frames + 1 frames on a freshly booted image."""
    with tempfile.TemporaryDirectory(prefix="bench-link-") as tmp:
        sim = Simulator(sim_path, Path(tmp), Path(tmp) / "log.txt").start()
        try:
            link = Link.connect(sim.wait_for_socket(), read_git_hash(build), announce=(ChannelId.DEBUG,),
                                heartbeat_interval=None).start()
            try:
                if not link.wait_synced(WAIT) or not link.wait_fw_ready(ChannelId.DEBUG, WAIT):
                    raise SystemExit("the link did not come up: %s" % link.error)
                echo_run(link, 5, size)  # warm-up
                seconds = echo_run(link, frames + 1, size)
            finally:
                link.close()
        finally:
            status = sim.stop()
        if status != 0:
            raise SystemExit("kelu-sim-test ended with status %d" % status)
    return seconds


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    build = args.build_dir or default_build_dir()
    sim_path = Path(build) / "sim" / "kelu-sim-test"
    if not sim_path.exists():
        raise SystemExit("%s not built: build the sim preset first" % sim_path)
    ratios = []
    for _ in range(args.runs):
        seconds = one_run(sim_path, build, args.frames, args.size)
        # frames + 1 echoes arrive over frames frame times.
        rate = args.frames * args.size / seconds
        ratios.append(rate / PAYLOAD_BYTES_PER_S)
        print("link echo: %d frames of %d payload bytes (%d on the wire) in %.2f s" % (
            args.frames, args.size, FRAME_SIZE, seconds))
        print("  payload each way: %.0f bytes/s, %.1f frames/s; ratio %.4f of the payload capacity %d bytes/s"
              % (rate, args.frames / seconds, ratios[-1], PAYLOAD_BYTES_PER_S))
    if args.runs > 1:
        print("median ratio %.4f over %d runs (range %.4f-%.4f)"
              % (statistics.median(ratios), args.runs, min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
