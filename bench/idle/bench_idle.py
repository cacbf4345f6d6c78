"""Boot times and idle cost of kelu-sim, on the host's clock.

Boots the product image as `kelu-host run` does (--wait-for-host, the host connects as soon as the link
socket is there, synchronises, announces channels 0 to 10, heartbeats every 5 s) and reports the host time
from starting the process to the link socket, to "Startup complete" on the log port and to link
synchronisation. Then it reads the process's CPU time (user + system, /proc) over a quiet stretch, once
held in reset before any host connects and once synchronised and idle with heartbeats flowing, as a share
of one host core. Numbers to report, not a pass or fail.
"""

import argparse
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

from kelu_host.buildinfo import default_build_dir, read_git_hash
from kelu_host.channels import SERVICE_CHANNELS
from kelu_host.link import Link
from kelu_host.simulator import Simulator

WAIT = 60.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system time of every thread of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_share(pid, seconds):
    """CPU time over `seconds` of host time, as a share of one core."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10.0, help="length of each idle sample (default 10)")
    p.add_argument("--settle", type=float, default=3.0,
                   help="seconds after synchronisation before sampling (default 3)")
    p.add_argument("--build-dir", type=Path, default=None, help="build folder (default: $KELU_BINARY_DIR)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    build = args.build_dir or default_build_dir()
    sim_path = Path(build) / "sim" / "kelu-sim"
    if not sim_path.exists():
        raise SystemExit("%s not built: build the sim preset first" % sim_path)
    with tempfile.TemporaryDirectory(prefix="bench-idle-") as tmp:
        started = threading.Event()
        marks = {}

        def on_line(text):
            if "Startup complete" in text and "startup" not in marks:
                marks["startup"] = time.monotonic()
                started.set()

        t0 = time.monotonic()
        sim = Simulator(sim_path, Path(tmp), Path(tmp) / "log.txt", on_line=on_line).start()
        try:
            socket_path = sim.wait_for_socket()
            marks["socket"] = time.monotonic()
            reset_share = cpu_share(sim.pid, args.seconds)
            connected = time.monotonic()  # the connection powers the chip on
            link = Link.connect(socket_path, read_git_hash(build), announce=SERVICE_CHANNELS).start()
            try:
                if not link.wait_synced(WAIT):
                    raise SystemExit("the link did not come up: %s" % link.error)
                marks["synced"] = time.monotonic()
                if not started.wait(WAIT):
                    raise SystemExit("no \"Startup complete\" on the log port")
                time.sleep(args.settle)
                beats = link.heartbeats.count
                idle_share = cpu_share(sim.pid, args.seconds)
                beats = link.heartbeats.count - beats
                if link.error is not None:
                    raise SystemExit("the link stopped while idle: %s" % link.error)
            finally:
                link.close()
        finally:
            status = sim.stop()
        if status != 0:
            raise SystemExit("kelu-sim ended with status %d" % status)
    print("boot (host time):")
    print("  start to link socket           %7.1f ms" % ((marks["socket"] - t0) * 1e3))
    print("  power-on to \"Startup complete\" %7.1f ms" % ((marks["startup"] - connected) * 1e3))
    print("  power-on to link synchronised  %7.1f ms" % ((marks["synced"] - connected) * 1e3))
    print("  start to \"Startup complete\" with a host at once: %.1f ms"
          % ((marks["socket"] - t0 + marks["startup"] - connected) * 1e3))
    print("idle cost (share of one host core, over %.0f s):" % args.seconds)
    print("  held in reset, no host         %7.1f %%" % (reset_share * 100))
    print("  synchronised, idle             %7.1f %%  (%d heartbeats from the firmware meanwhile)"
          % (idle_share * 100, beats))


if __name__ == "__main__":
    main()
