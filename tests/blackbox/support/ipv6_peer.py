"""Peers on the air's socket (air.sock in the run folder, one Ethernet frame per datagram), written from the
frame formats alone: Ethernet II, IPv6 (RFC 8200), ICMPv6 (RFC 4443), neighbour discovery (RFC 4861),
duplicate-address detection (RFC 4862 section 5.4) and MLD (RFC 2710, RFC 3810).

`AirPeer` sends and receives raw frames. `Ipv6Peer` is a small IPv6 host with a link-local address from its
MAC: it answers neighbour solicitations for its own address (DAD probes included, as a defence), learns its
neighbours from their advertisements, answers echo requests, and pings (resolving the target first). With
`claim` set it also answers every other host's DAD probe, claiming that address as its own.
"""

import collections
import os
import queue
import socket
import struct
import tempfile
import threading
import time

ETHERTYPE_IPV6 = 0x86DD
ICMPV6 = 58
HOP_BY_HOP = 0
ECHO_REQUEST, ECHO_REPLY = 128, 129
MLD_REPORT, MLD_DONE, MLDV2_REPORT = 131, 132, 143
ROUTER_SOLICITATION, NEIGHBOUR_SOLICITATION, NEIGHBOUR_ADVERTISEMENT = 133, 135, 136
NA_SOLICITED, NA_OVERRIDE = 0x40, 0x20
UNSPECIFIED = bytes(16)
ALL_NODES = bytes.fromhex("ff020000000000000000000000000001")
WAIT = 20.0


def link_local(mac):
    """fe80::/64 with the modified EUI-64 interface identifier of a MAC (RFC 4291 appendix A)."""
    return bytes.fromhex("fe80000000000000") + bytes([mac[0] ^ 0x02]) + mac[1:3] + b"\xff\xfe" + mac[3:6]


def solicited_node(address):
    return bytes.fromhex("ff0200000000000000000001ff") + address[13:]


def multicast_mac(address):
    """The Ethernet group address of an IPv6 multicast address (RFC 2464 section 7)."""
    return b"\x33\x33" + address[12:]


def text(address):
    return socket.inet_ntop(socket.AF_INET6, address)


def checksum(data):
    """The Internet checksum (RFC 1071)."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmpv6_checksum(source, destination, message):
    """Over the pseudo-header of RFC 8200 section 8.1 and the message (its checksum field zero)."""
    return checksum(source + destination + struct.pack("!IxxxB", len(message), ICMPV6) + message)


def icmpv6_frame(dst_mac, src_mac, source, destination, kind, code, body, hop_limit=255):
    message = struct.pack("!BBH", kind, code, 0) + body
    message = message[:2] + struct.pack("!H", icmpv6_checksum(source, destination, message)) + message[4:]
    ip = struct.pack("!IHBB", 0x60000000, len(message), ICMPV6, hop_limit) + source + destination
    return dst_mac + src_mac + struct.pack("!H", ETHERTYPE_IPV6) + ip + message


def neighbour_solicitation(src_mac, source, target):
    """To the target's solicited-node group; with our link-layer address unless it is a DAD probe."""
    destination = solicited_node(target)
    option = b"" if source == UNSPECIFIED else b"\x01\x01" + src_mac
    return icmpv6_frame(multicast_mac(destination), src_mac, source, destination, NEIGHBOUR_SOLICITATION, 0,
                        bytes(4) + target + option)


def neighbour_advertisement(dst_mac, src_mac, source, destination, target, flags):
    return icmpv6_frame(dst_mac, src_mac, source, destination, NEIGHBOUR_ADVERTISEMENT, 0,
                        struct.pack("!B3x", flags) + target + b"\x02\x01" + src_mac)


Icmpv6 = collections.namedtuple("Icmpv6", "dst_mac src_mac source destination hop_limit kind code body "
                                "checksum_ok frame")


def parse(frame):
    """The ICMPv6 message of an Ethernet frame (past a hop-by-hop header), or None for anything else."""
    if len(frame) < 54 or struct.unpack_from("!H", frame, 12)[0] != ETHERTYPE_IPV6 or frame[14] >> 4 != 6:
        return None
    length, next_header, hop_limit = struct.unpack_from("!HBB", frame, 18)
    source, destination = frame[22:38], frame[38:54]
    payload = frame[54:54 + length]
    if len(payload) != length:
        return None
    if next_header == HOP_BY_HOP and len(payload) >= 8:
        next_header, size = payload[0], (payload[1] + 1) * 8
        payload = payload[size:]
    if next_header != ICMPV6 or len(payload) < 4:
        return None
    zeroed = payload[:2] + b"\0\0" + payload[4:]
    ok = struct.unpack_from("!H", payload, 2)[0] == icmpv6_checksum(source, destination, zeroed)
    return Icmpv6(frame[0:6], frame[6:12], source, destination, hop_limit, payload[0], payload[1], payload[4:],
                  ok, frame)


def ns_target(message):
    return message.body[4:20]


class AirPeer:
    """A scripted peer on the air's socket, bound to a path of its own so the air can answer it."""

    def __init__(self, run_dir):
        self._folder = tempfile.TemporaryDirectory(prefix="kelu-air-")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(self._folder.name, "peer.sock"))
        self.air = os.path.join(run_dir, "air.sock")

    def send(self, frame):
        self.sock.sendto(frame, self.air)

    def receive(self, match, timeout=WAIT):
        """The first frame from the air for which match(frame) holds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching frame from the air")
            self.sock.settimeout(left)
            frame = self.sock.recv(2048)
            if match(frame):
                return frame

    def close(self):
        self.sock.close()
        self._folder.cleanup()


class Ipv6Peer:
    """An IPv6 host on the air, served by a thread of its own; every ICMPv6 message it receives is kept."""

    def __init__(self, run_dir, mac=bytes.fromhex("020000000009"), claim=False):
        self.mac = mac
        self.address = link_local(mac)
        self.claim = claim
        self.air = AirPeer(run_dir)
        self.received = []  # Icmpv6, in order
        self.neighbours = {}  # address -> MAC, from advertisements
        self._changed = threading.Condition()
        self._replies = queue.Queue()
        self._closed = False
        # Any datagram makes the air send this peer the radio's frames; a 1-byte one reaches nobody else.
        self.air.send(b"\0")
        self._thread = threading.Thread(target=self._serve, name="ipv6-peer", daemon=True)
        self._thread.start()

    def _serve(self):
        self.air.sock.settimeout(0.2)
        while not self._closed:
            try:
                frame = self.air.sock.recv(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            message = parse(frame)
            if message is None:
                continue
            with self._changed:
                self.received.append(message)
                self._changed.notify_all()
            if message.checksum_ok:
                self._answer(message)

    def _answer(self, m):
        if m.kind == NEIGHBOUR_SOLICITATION and len(m.body) >= 20:
            target = ns_target(m)
            dad = m.source == UNSPECIFIED
            if target == self.address or (dad and self.claim):
                if dad:  # a defence (or a claim) goes to every node (RFC 4861 section 7.2.4)
                    self.air.send(neighbour_advertisement(multicast_mac(ALL_NODES), self.mac, self.address,
                                                          ALL_NODES, target, NA_OVERRIDE))
                else:
                    self.air.send(neighbour_advertisement(m.src_mac, self.mac, self.address, m.source, target,
                                                          NA_SOLICITED | NA_OVERRIDE))
        elif m.kind == NEIGHBOUR_ADVERTISEMENT and len(m.body) >= 20:
            option = m.body[20:28]
            mac = option[2:8] if option[:2] == b"\x02\x01" else m.src_mac
            with self._changed:
                self.neighbours[ns_target(m)] = mac
                self._changed.notify_all()
        elif m.kind == ECHO_REQUEST and m.destination == self.address:
            self.air.send(icmpv6_frame(m.src_mac, self.mac, self.address, m.source, ECHO_REPLY, 0, m.body, 64))
        elif m.kind == ECHO_REPLY and m.destination == self.address:
            self._replies.put(m)

    def wait_for(self, match, timeout=WAIT):
        """The first received message with match(message) true."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for m in self.received:
                    if match(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such ICMPv6 message among %d received" % len(self.received))
                self._changed.wait(left)

    def resolve(self, target, timeout=WAIT):
        """The target's MAC, from its answer to our neighbour solicitation."""
        deadline = time.monotonic() + timeout
        while True:
            self.air.send(neighbour_solicitation(self.mac, self.address, target))
            with self._changed:
                self._changed.wait_for(lambda: target in self.neighbours, timeout=1.0)
                if target in self.neighbours:
                    return self.neighbours[target]
            if time.monotonic() > deadline:
                raise AssertionError("%s never answered our neighbour solicitation" % text(target))

    def ping(self, target, count=3, timeout=5.0):
        """The echo replies (Icmpv6) to `count` requests, each checked against its request."""
        mac = self.resolve(target)
        ident = os.getpid() & 0xFFFF
        replies = []
        for seq in range(1, count + 1):
            body = struct.pack("!HH", ident, seq) + b"kelu-echo-%04d" % seq
            self.air.send(icmpv6_frame(mac, self.mac, self.address, target, ECHO_REQUEST, 0, body, 64))
            deadline = time.monotonic() + timeout
            while True:
                try:
                    reply = self._replies.get(timeout=max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    raise AssertionError("no echo reply to seq %d from %s" % (seq, text(target)))
                if reply.body == body:
                    replies.append(reply)
                    break
        return replies

    def close(self):
        self._closed = True
        self._thread.join(2.0)
        self.air.close()
