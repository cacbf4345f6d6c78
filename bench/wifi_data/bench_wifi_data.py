"""Throughput of the station's data path, host to air and air to host, against the link's line rate.

Boots kelu-sim with a one-network scenario, connects the station, and streams Ethernet frames (ethertype
88 B5, local experimental, so the device hands them on) between the host's WifiData channel and a peer on
the air's socket: host to air as fast as the link's flow control lets them go, air to host with at most
8 frames on their way (the air holds 16 for the device). Prints frames/s, bytes/s and the ratio to the
link's 11,250,000 baud (1,125,000 bytes/s, 8N1; each message takes one 1024-byte link frame whatever its
size), and the delay from an air frame to its arrival on WifiData, one frame at a time. With --bridge (root
and /dev/net/tun), the same through `kelu-host bridge` between two network namespaces, frames sent and
counted on the two TAP devices. Numbers to report, not a pass or fail; host-clock times.
"""

import argparse
import statistics
import sys
import threading
import time

from kelu_host.channels import ChannelId
from kelu_host.frame import FRAME_SIZE, MAX_PAYLOAD

from tests.blackbox.support.ipv6_peer import AirPeer
from tests.blackbox.support.wifi_support import MAC, WifiDevice, home_scenario

LINE_BYTES_PER_S = 11_250_000 // 10
WINDOW = 8
WAIT = 60.0
DEVICE_MAC = bytes.fromhex(MAC.replace(":", ""))
PEER_MAC = bytes.fromhex("020000000009")


def frame(dst, src, seq, size):
    head = dst + src + b"\x88\xb5" + seq.to_bytes(4, "big")
    return head + bytes((seq + i) & 0xFF for i in range(size - len(head)))


def seq_of(f):
    return int.from_bytes(f[14:18], "big")


def report(direction, count, size, seconds, lost=0):
    rate = count / seconds
    print("%-12s %5d frames of %4d bytes in %6.2f s: %7.1f frames/s, %9.0f bytes/s, ratio %.3f of the line "
          "(link frames %.3f)%s" % (direction, count, size, seconds, rate, rate * size, rate * size /
                                    LINE_BYTES_PER_S, rate * FRAME_SIZE / LINE_BYTES_PER_S,
                                    ", %d lost" % lost if lost else ""))


def host_to_air(dev, peer, count, size):
    arrivals = []
    done = threading.Event()

    def read():
        peer.sock.settimeout(5.0)
        try:
            while len(arrivals) < count:
                f = peer.sock.recv(2048)
                if len(f) == size and f[12:14] == b"\x88\xb5":
                    arrivals.append(time.monotonic())
        except OSError:
            pass
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    for n in range(count):
        dev.link.send(ChannelId.WIFI_DATA, frame(PEER_MAC, DEVICE_MAC, n, size), wait=False)
    done.wait(WAIT)
    if len(arrivals) < 2:
        raise SystemExit("host to air: only %d frames arrived" % len(arrivals))
    report("host -> air", len(arrivals) - 1, size, arrivals[-1] - arrivals[0], count - len(arrivals))


def air_to_host(dev, peer, count, size):
    received = []
    lock = threading.Condition()
    done = threading.Event()

    def read():
        try:
            while len(received) < count:
                f = dev.link.recv(ChannelId.WIFI_DATA, 5.0)
                if len(f) == size and f[12:14] == b"\x88\xb5":
                    with lock:
                        received.append(time.monotonic())
                        lock.notify_all()
        except TimeoutError:
            pass
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    for n in range(count):
        with lock:
            if not lock.wait_for(lambda: n - len(received) < WINDOW or done.is_set(), 5.0):
                break
        if done.is_set():
            break
        peer.send(frame(DEVICE_MAC, PEER_MAC, n, size))
    done.wait(WAIT)
    if len(received) < 2:
        raise SystemExit("air to host: only %d frames arrived" % len(received))
    report("air -> host", len(received) - 1, size, received[-1] - received[0], count - len(received))


def air_to_host_delay(dev, peer, count):
    delays = []
    for n in range(count):
        sent = time.monotonic()
        peer.send(frame(DEVICE_MAC, PEER_MAC, n, 60))
        while True:
            f = dev.link.recv(ChannelId.WIFI_DATA, 5.0)
            if f[12:14] == b"\x88\xb5" and seq_of(f) == n:
                break
        delays.append((time.monotonic() - sent) * 1000)
    print("air -> host delay, one frame at a time: median %.2f ms, mean %.2f ms, max %.2f ms (%d frames)"
          % (statistics.median(delays), statistics.mean(delays), max(delays), count))


def direct(args):
    dev = WifiDevice(home_scenario())
    try:
        dev.connect_home()
        if not dev.sim.read_until(b"IPv6 link-local addr: ", WAIT):
            raise SystemExit("the device's interface never came up")
        peer = AirPeer(dev.sim.run_dir.name)
        try:
            peer.send(b"\0")  # the air sends the radio's frames to the latest sender
            print("data path through kelu-sim (air.sock and the link), %s" % time.strftime("%Y-%m-%d %H:%M"))
            for size in (args.size, 60):
                host_to_air(dev, peer, 20, size)  # warm-up
                host_to_air(dev, peer, args.frames, size)
                air_to_host(dev, peer, args.frames, size)
            air_to_host_delay(dev, peer, 50)
        finally:
            peer.close()
    finally:
        status = dev.close()
    if status != 0:
        raise SystemExit("kelu-sim ended with status %d" % status)


def bridged(args):
    from bench_bridge import run

    run(args.frames, args.size, report)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=1000, help="frames in each timed run (default 1000)")
    p.add_argument("--size", type=int, default=MAX_PAYLOAD,
                   help="frame bytes, 60 to %d (default %d)" % (MAX_PAYLOAD, MAX_PAYLOAD))
    p.add_argument("--bridge", action="store_true", help="also through kelu-host bridge (root)")
    args = p.parse_args(argv)
    if not 60 <= args.size <= MAX_PAYLOAD or args.frames < 2:
        p.error("--size must be 60 to %d and --frames at least 2" % MAX_PAYLOAD)
    direct(args)
    if args.bridge:
        bridged(args)


if __name__ == "__main__":
    main()
