"""kelu-host bridge: the device's WifiData channel as a TAP device on this machine, through the daemon, so
that the machine's own Linux stack uses the device's Wi-Fi station as its network interface, as the main
controller does.

    kelu-host bridge [--tap NAME] [--duration S]

One WifiData message is one Ethernet frame, both ways, and one message holds at most 1019 bytes. The TAP's
MTU is therefore 1005 (1019 less the 14-byte header), so no frame of this machine is ever split, and its
hardware address is the station's MAC (asked of the device on WifiControl). IPv6 is switched off on it:
the device keeps the air's IPv6 frames for its own stack, so IPv6 on the TAP could never be answered, and
its link-local address would be the device's own.

A frame from the air longer than 1019 bytes reaches the host as two messages with nothing that joins them.
The bridge joins the two pieces of an IPv4 frame, whose header gives its length; a first piece that the
next message does not complete is dropped and counted, never written as a frame of its own. (A second
piece whose first the device could not send cannot be told from a frame, and goes on as one.) Exit status 0 when stopped (Ctrl-C,
SIGTERM, --duration), 1 when the TAP cannot be made (no root, the name taken) or the link stopped, 3
without a daemon.
"""

import errno
import fcntl
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

from .. import cli
from .. import wifi_records as wr
from ..client import ClientError
from .arguments import Text
from .common import SECONDS, add_client_options, client_verb, described

CHANNEL = "WifiData"
MESSAGE_MAX = 1019  # a link frame's payload
ETHERNET_HEADER = 14
MTU = MESSAGE_MAX - ETHERNET_HEADER
MIN_FRAME = 60  # the device raises shorter frames to this (IEEE 802.3 minimum without check sequence)
ETHERTYPE_IPV4 = 0x0800
# How long the second piece of a split frame may take to follow the first: they leave the device back to back.
JOIN_WINDOW_S = 1.0

# Linux interfaces (linux/if_tun.h, linux/sockios.h, linux/if.h, linux/if_arp.h).
TUNSETIFF = 0x400454CA
IFF_TAP, IFF_NO_PI, IFF_UP = 0x0002, 0x1000, 0x0001
SIOCGIFFLAGS, SIOCSIFFLAGS, SIOCSIFMTU, SIOCSIFHWADDR = 0x8913, 0x8914, 0x8922, 0x8924
ARPHRD_ETHER = 1
IFNAMSIZ = 16
TAP_NAME = Text("device name", max_bytes=IFNAMSIZ - 1)


class TapError(Exception):
    """The TAP device cannot be made or set up; the message is the one-line reason."""


def make_tap(name):
    """(file descriptor, name) of a new TAP device; `name` may hold the kernel's %d."""
    if "%" not in name and os.path.exists("/sys/class/net/" + name):
        raise TapError("the name %s is taken by another network device" % name)
    if len(name.encode()) >= IFNAMSIZ:
        raise TapError("a device name has at most %d bytes" % (IFNAMSIZ - 1))
    try:
        fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        raise TapError("this machine has no /dev/net/tun")
    except PermissionError:
        raise TapError("making a TAP device needs root (or CAP_NET_ADMIN): /dev/net/tun: permission denied")
    try:
        reply = fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", name.encode(), IFF_TAP | IFF_NO_PI))
    except OSError as e:
        os.close(fd)
        if e.errno == errno.EPERM:
            raise TapError("making a TAP device needs root (or CAP_NET_ADMIN)")
        if e.errno in (errno.EBUSY, errno.EINVAL, errno.EEXIST):
            raise TapError("the name %s is taken by another network device" % name)
        raise TapError("cannot make TAP %s: %s" % (name, e.strerror))
    return fd, reply[:IFNAMSIZ].rstrip(b"\0").decode()


def configure_tap(name, mac):
    """MTU 1005, the station's MAC, no IPv6, up."""
    key = name.encode()
    try:
        with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name, "w") as f:
            f.write("1")
    except FileNotFoundError:
        pass  # a kernel without IPv6
    except OSError as e:
        raise TapError("cannot switch IPv6 off on %s: %s" % (name, e.strerror))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            fcntl.ioctl(s, SIOCSIFMTU, struct.pack("16si20x", key, MTU))
            fcntl.ioctl(s, SIOCSIFHWADDR, struct.pack("16sH14s8x", key, ARPHRD_ETHER, mac))
            (flags,) = struct.unpack_from("16xH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16s24x", key)))
            fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", key, flags | IFF_UP))
        except OSError as e:
            raise TapError("cannot set up %s: %s" % (name, e.strerror))


def frame_length(frame):
    """The whole frame's length as its IPv4 header gives it, or None for a frame that does not say."""
    if len(frame) < ETHERNET_HEADER + 20 or struct.unpack_from("!H", frame, 12)[0] != ETHERTYPE_IPV4:
        return None
    if frame[ETHERNET_HEADER] >> 4 != 4:
        return None
    (total,) = struct.unpack_from("!H", frame, ETHERNET_HEADER + 2)
    return max(MIN_FRAME, ETHERNET_HEADER + total)


class Joiner:
    """Turns the device's WifiData messages back into frames: the first piece of a split IPv4 frame waits
    for the piece that completes it; one that is never completed is dropped and counted."""

    def __init__(self):
        self.dropped = 0
        self._held = None
        self._held_at = 0.0

    def feed(self, message, now):
        """The frames that message completes (none, one, or two when a held piece is let go)."""
        if self._held is not None:
            held, self._held = self._held, None
            joined = held + message
            if now - self._held_at <= JOIN_WINDOW_S and frame_length(held) == len(joined):
                return [joined]
            self.dropped += 1
        expected = frame_length(message)
        if len(message) == MESSAGE_MAX and expected is not None and expected > MESSAGE_MAX:
            self._held, self._held_at = message, now
            return []
        return [message]


def register(sub):
    p = sub.add_parser("bridge", help="the device's WifiData channel as a TAP network device on this machine",
                       description="Make a TAP device that carries the WifiData channel's Ethernet frames both "
                       "ways (MTU 1005, the station's MAC, IPv4 only), until Ctrl-C. Needs root.")
    add_client_options(p)
    p.add_argument("--tap", type=TAP_NAME, default="kelu%d", metavar="NAME",
                   help=described("the device's name (default kelu%%d: the first free kelu0, kelu1, ...)",
                                  TAP_NAME))
    p.add_argument("--duration", type=SECONDS, default=None, metavar="S",
                   help=described("stop after S seconds", SECONDS))
    p.set_defaults(func=_verb)


def _fail(text, status=cli.EXIT_LINK_ERROR):
    print("kelu-host bridge: %s" % text, file=sys.stderr)
    return status


def tap_name_problem(name):
    """Why `name` can be no network device's name (None when it can), before the kernel is asked."""
    if not name:
        return "--tap: a device name cannot be empty"
    if len(name.encode()) >= IFNAMSIZ:
        return "--tap: a device name has at most %d bytes" % (IFNAMSIZ - 1)
    if name in (".", "..") or any(c in name for c in "/:") or any(c.isspace() for c in name):
        return "--tap: %r is no device name (no '/', ':' or blanks, not '.' or '..')" % name
    if name.count("%") > 1 or ("%" in name and "%d" not in name):
        return "--tap: %r may hold %%d once, for the kernel's number, and no other %%" % name
    return None


def _verb(args):
    problem = tap_name_problem(args.tap)
    if problem:
        return _fail(problem, cli.EXIT_USAGE)
    # The TAP first: without the right to make one there is nothing to ask the daemon.
    try:
        fd, name = make_tap(args.tap)
    except TapError as e:
        return _fail(str(e))
    try:
        return client_verb(lambda client, a: _body(client, a, fd, name))(args)
    finally:
        os.close(fd)  # the device goes with its last descriptor


def _station_mac(client):
    client.own("Wifi")
    try:
        client.subscribe("Wifi")
        client.send("Wifi", wr.request(wr.INIT))
        deadline = time.monotonic() + 10.0
        while True:
            msg = client.next_message(timeout=max(0.0, deadline - time.monotonic()))
            if msg is None:
                return None
            if not msg.kept and len(msg.data) == wr.RESPONSE_SIZE:
                response = wr.parse_response(msg.data)
                if response.type == wr.INIT:
                    return wr.mac(response) if response.status == wr.OK else None
    finally:
        client.unsubscribe("Wifi")
        client.release("Wifi")


class _Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.to_device = [0, 0]
        self.from_device = [0, 0]
        self.too_long = 0

    def add(self, which, size):
        with self.lock:
            which[0] += 1
            which[1] += size


def _to_device(client, fd, counts, stop, failure):
    """This machine's frames to the device, one message each, until stop is set."""
    try:
        while not stop.is_set():
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            frame = os.read(fd, 65536)
            if len(frame) > MESSAGE_MAX:
                with counts.lock:
                    counts.too_long += 1
                continue
            client.send(CHANNEL, frame)
            counts.add(counts.to_device, len(frame))
    except Exception as e:  # the link stopped, the daemon went: the main loop reports it
        failure.append(e)
        stop.set()


def _body(client, args, fd, name):
    mac = _station_mac(client)
    if mac is None:
        return _fail("the device did not give its station's MAC address")
    try:
        configure_tap(name, mac)
    except TapError as e:
        return _fail(str(e))
    client.subscribe(CHANNEL)
    print("bridge: %s (mtu %d, %s) carries WifiData both ways; Ctrl-C stops it" % (name, MTU, wr.format_mac(mac)),
          flush=True)
    stop = threading.Event()
    failure = []
    counts = _Counts()
    joiner = Joiner()
    previous = signal.signal(signal.SIGTERM, lambda *_: stop.set())
    sender = threading.Thread(target=_to_device, args=(client, fd, counts, stop, failure), daemon=True)
    sender.start()
    deadline = None if args.duration is None else time.monotonic() + args.duration
    try:
        while not stop.is_set() and (deadline is None or time.monotonic() < deadline):
            msg = client.next_message(timeout=0.2)
            if msg is None or msg.kept:
                continue
            for frame in joiner.feed(msg.data, time.monotonic()):
                try:
                    os.write(fd, frame)
                except OSError:
                    continue  # the interface was set down meanwhile: the frame is lost, as on a wire
                counts.add(counts.from_device, len(frame))
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        sender.join(2.0)
        signal.signal(signal.SIGTERM, previous)
    print("bridge: %s stopped: %d frames (%d bytes) to the device, %d frames (%d bytes) from it; dropped: %d "
          "longer than %d bytes, %d pieces of split frames not made whole"
          % (name, counts.to_device[0], counts.to_device[1], counts.from_device[0], counts.from_device[1],
             counts.too_long, MESSAGE_MAX, joiner.dropped), flush=True)
    if failure:
        if isinstance(failure[0], ClientError):
            raise failure[0]  # the verb's usual one line for a stopped link or a daemon gone
        return _fail("sending to the device: %s" % failure[0])
    return cli.EXIT_OK
