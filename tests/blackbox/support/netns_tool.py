"""What the TAP tests run inside a network namespace (`ip netns exec NS python3 netns_tool.py ...`), with the
standard library only, so that nothing but `ip` is needed on the machine:

    netns_tool.py ping ADDRESS [--count N] [--wait S]    echo requests through the kernel's own stack
    netns_tool.py capture IFNAME                         every frame on IFNAME, one hex line each

`ping` sends ICMP (IPv4) or ICMPv6 echo requests from a raw socket, so the namespace's stack resolves the
neighbour and routes them as `ping` would (`fe80::1%tap0` names the interface), and prints one line per
reply, `reply seq=N from=ADDRESS`; it exits 0 when every request got its reply, 1 otherwise. `capture`
prints each frame the interface sends or receives (a Linux packet socket) as `out HEX`
or `in HEX` until it is stopped; its first line `ready` says the socket is bound.
"""

import argparse
import os
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def checksum(data):
    """The Internet checksum (RFC 1071)."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ping(address, count, wait):
    info = socket.getaddrinfo(address, None, proto=socket.IPPROTO_RAW)[0]
    family, target = info[0], info[4]
    ipv6 = family == socket.AF_INET6
    sock = socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_ICMPV6 if ipv6 else socket.IPPROTO_ICMP)
    ident = os.getpid() & 0xFFFF
    replies = 0
    for seq in range(1, count + 1):
        body = struct.pack("!HH", ident, seq) + b"kelu-ping-%04d" % seq
        if ipv6:
            message = struct.pack("!BBH", 128, 0, 0) + body  # the kernel fills in the ICMPv6 checksum
        else:
            message = struct.pack("!BBH", 8, 0, checksum(struct.pack("!BBH", 8, 0, 0) + body)) + body
        sock.sendto(message, target)
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                print("no reply seq=%d" % seq, flush=True)
                break
            sock.settimeout(left)
            try:
                data, source = sock.recvfrom(4096)
            except socket.timeout:
                continue
            if not ipv6:
                data = data[(data[0] & 0x0F) * 4:]  # past the IPv4 header
            if len(data) < 8 or data[0] != (129 if ipv6 else 0) or data[4:] != body:
                continue
            print("reply seq=%d from=%s" % (seq, source[0]), flush=True)
            replies += 1
            break
    return 0 if replies == count else 1


def capture(ifname):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((ifname, 0))
    print("ready", flush=True)
    while True:
        data, address = sock.recvfrom(65536)
        print("%s %s" % ("out" if address[2] == PACKET_OUTGOING else "in", data.hex()), flush=True)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="what", required=True)
    q = sub.add_parser("ping")
    q.add_argument("address")
    q.add_argument("--count", type=int, default=3)
    q.add_argument("--wait", type=float, default=5.0, help="seconds to wait for each reply")
    c = sub.add_parser("capture")
    c.add_argument("ifname")
    args = p.parse_args(argv)
    if args.what == "ping":
        return ping(args.address, args.count, args.wait)
    try:
        capture(args.ifname)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
