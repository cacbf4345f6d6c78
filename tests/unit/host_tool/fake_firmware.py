"""A scripted firmware end of the link, for tests of the host library.

It follows the link's description on its own: the sync loop (send a hash
character, drop bytes until it comes back), frames built with the reference
bitwise CRC, blocks counted from the end of sync.
"""

import socket
import struct
import time

from kelu_host.crc import crc16_bitwise


def block(channel, payload, size=None, check=None):
    size = len(payload) if size is None else size
    b = bytearray(1024)
    struct.pack_into("<BH", b, 0, channel, size)
    b[3:3 + len(payload)] = payload
    if check is None:
        check = crc16_bitwise(b[:3 + min(size, 1019)])
    struct.pack_into("<H", b, 1022, check)
    return bytes(b)


def heartbeat():
    return block(11, b"\x01\x00")


def channel_ready(ch):
    return block(11, bytes((0, ch)))


class FakeFirmware:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            raise EOFError
        self.buf += data
        return True

    def sync(self, git_hash, window=2.0):
        """The firmware's handshake; True when every character came back."""
        deadline = time.monotonic() + window
        for c in git_hash.encode():
            self.sock.sendall(bytes((c,)))
            while True:
                while not self.buf:
                    if not self._fill(deadline):
                        return False
                b = self.buf.pop(0)
                if b == c:
                    break
        return True

    def send(self, data):
        self.sock.settimeout(None)
        self.sock.sendall(data)

    def read_block(self, timeout=2.0):
        deadline = time.monotonic() + timeout
        while len(self.buf) < 1024:
            if not self._fill(deadline):
                raise TimeoutError("only %d bytes of a block" % len(self.buf))
        b = bytes(self.buf[:1024])
        del self.buf[:1024]
        return b

    def read_frame(self, timeout=2.0):
        """(channel, payload) of the next block, checked as the firmware would."""
        b = self.read_block(timeout)
        channel, size = struct.unpack_from("<BH", b, 0)
        assert size <= 1019, "host sent size %d" % size
        (check,) = struct.unpack_from("<H", b, 1022)
        assert check == crc16_bitwise(b[:3 + size]), "host frame with bad CRC"
        assert b[3 + size:1022] == bytes(1019 - size), "host padding not zeroed"
        return channel, b[3:3 + size]

    def read_quiet(self, seconds):
        """Bytes received within `seconds` (for checks that the host stays silent)."""
        deadline = time.monotonic() + seconds
        try:
            while self._fill(deadline):
                pass
        except EOFError:
            pass
        data = bytes(self.buf)
        self.buf.clear()
        return data
