"""The data path's throughput through `kelu-host bridge`: kelu-sim and its daemon in one network namespace
with the access point's TAP, the bridge's TAP in another, frames sent and counted on packet sockets of the
two TAPs (made inside each namespace by a short-lived thread that enters it), at most 8 frames on their way.
Needs root and /dev/net/tun; run from bench_wifi_data.py --bridge."""

import ctypes
import os
import socket
import subprocess
import sys
import threading
import time

from tests.blackbox.support.host_daemon import KELU_HOST, HostDaemon, host_env
from tests.blackbox.support.netns import Namespace, tap_unavailable
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.wifi_support import MAC, PASSPHRASE, home_scenario, write_scenario

CLONE_NEWNET = 0x40000000
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
ETHERTYPE = b"\x88\xb5"
WINDOW = 8
AP_TAP, HOST_TAP = "kelu0", "kbr0"
DEVICE_MAC = bytes.fromhex(MAC.replace(":", ""))
PEER_MAC = bytes.fromhex("020000000009")


class WifiDaemon(HostDaemon):
    ready_channels = frozenset((1, 2))


def packet_socket(namespace, ifname):
    """A packet socket on ifname inside namespace; the socket keeps the namespace it was made in."""
    made = []

    def make():
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + namespace.name, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.bind((ifname, 0))
        made.append(s)

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if not made:
        raise SystemExit("cannot open a packet socket on %s in %s" % (ifname, namespace.name))
    return made[0]


def stream(sender, receiver, dst, src, count, size):
    """Seconds from the first arrival to the last and the frames that arrived."""
    arrivals = []
    lock = threading.Condition()
    done = threading.Event()

    def read():
        receiver.settimeout(3.0)
        try:
            while len(arrivals) < count:
                data, address = receiver.recvfrom(2048)
                if address[2] != PACKET_OUTGOING and data[12:14] == ETHERTYPE and len(data) == size:
                    with lock:
                        arrivals.append(time.monotonic())
                        lock.notify_all()
        except OSError:
            pass
        done.set()

    threading.Thread(target=read, daemon=True).start()
    for n in range(count):
        with lock:
            if not lock.wait_for(lambda: n - len(arrivals) < WINDOW or done.is_set(), 3.0):
                break
        if done.is_set():
            break
        sender.send(dst + src + ETHERTYPE + n.to_bytes(4, "big") + bytes(size - 18))
    done.wait(60)
    return (arrivals[-1] - arrivals[0] if len(arrivals) > 1 else 0.0), len(arrivals)


def run(frames, size, report):
    reason = tap_unavailable()
    if reason:
        print("bridged: skipped: %s" % reason)
        return
    size = min(size, 1005 + 14)
    with Namespace("kelu-ap") as ap, Namespace("kelu-host") as host:
        scenario = home_scenario()
        scenario["access_points"][0]["tap"] = AP_TAP
        folder, path = write_scenario(scenario)
        daemon = WifiDaemon("--sim-arg=--scenario", "--sim-arg=" + path, image=PRODUCT_IMAGE, prefix=ap.prefix)
        try:
            bridge = host.popen(sys.executable, str(KELU_HOST), "bridge", "--tap", HOST_TAP, cwd=daemon.folder,
                                env=host_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if "carries WifiData" not in bridge.stdout.readline():
                raise SystemExit("the bridge did not start")
            connect = subprocess.run([sys.executable, str(KELU_HOST), "wifi", "connect", "KeluHome",
                                      "--passphrase", PASSPHRASE], cwd=daemon.folder, env=host_env(),
                                     capture_output=True, text=True, timeout=120)
            if connect.returncode != 0 or not daemon.wait_log(b"IPv6 link-local addr: ", 30):
                raise SystemExit("no connection: %s" % connect.stderr)
            ap_side, host_side = packet_socket(ap, AP_TAP), packet_socket(host, HOST_TAP)
            print("through kelu-host bridge (two namespaces, TAP to TAP)")
            for frame_size in (size, 60):
                stream(host_side, ap_side, PEER_MAC, DEVICE_MAC, 20, frame_size)  # warm-up
                seconds, n = stream(host_side, ap_side, PEER_MAC, DEVICE_MAC, frames, frame_size)
                report("host -> air", n - 1, frame_size, seconds, frames - n)
                seconds, n = stream(ap_side, host_side, DEVICE_MAC, PEER_MAC, frames, frame_size)
                report("air -> host", n - 1, frame_size, seconds, frames - n)
            ap_side.close()
            host_side.close()
        finally:
            daemon.cleanup()
            folder.cleanup()
