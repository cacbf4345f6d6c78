"""The 1024-byte intercom frame, the meta channel's 2-byte records and the
cutting of long messages into frames.

Layout, little-endian: channel id (1 byte), payload size (2), payload (1019,
only the first `size` bytes count), CRC-16 (2) at offset 1022 over the
3 + size bytes of header and payload.
"""

import enum
import struct
from typing import List, Optional, Tuple

from .channels import ChannelId
from .crc import crc16

FRAME_SIZE = 1024
HEADER_SIZE = 3
MAX_PAYLOAD = 1019
CHECK_OFFSET = FRAME_SIZE - 2

_HEADER = struct.Struct("<BH")
_CHECK = struct.Struct("<H")


class FrameError(ValueError):
    """A received block that the link must treat as corrupt.

    `reason` is one of the BadFrame values; `channel`, `size`, `stored_check`
    and `computed_check` describe the block without repeating its payload,
    which may hold key material.
    """

    def __init__(self, reason: "BadFrame", message: str, channel: Optional[int] = None,
                 size: Optional[int] = None, stored_check: Optional[int] = None,
                 computed_check: Optional[int] = None) -> None:
        super().__init__(message)
        self.reason = reason
        self.channel = channel
        self.size = size
        self.stored_check = stored_check
        self.computed_check = computed_check


class BadFrame(enum.Enum):
    LENGTH = "block is not 1024 bytes"
    SIZE = "payload size above 1019"
    CRC = "CRC mismatch"
    CHANNEL = "unknown channel"
    META = "bad meta frame"


class MetaType(enum.IntEnum):
    CHANNEL_READY = 0
    HEARTBEAT = 1


def encode_frame(channel: int, payload: bytes) -> bytes:
    """Build one block. The padding is zeroed so nothing of an earlier message
    ever rides along in a later frame."""
    if not 0 <= channel <= 0xFF:
        raise ValueError("channel id %r does not fit a byte" % channel)
    if len(payload) > MAX_PAYLOAD:
        raise ValueError("payload of %d bytes exceeds %d" % (len(payload), MAX_PAYLOAD))
    block = bytearray(FRAME_SIZE)
    _HEADER.pack_into(block, 0, channel, len(payload))
    block[HEADER_SIZE:HEADER_SIZE + len(payload)] = payload
    _CHECK.pack_into(block, CHECK_OFFSET, crc16(block[:HEADER_SIZE + len(payload)]))
    return bytes(block)


def check_block(block: bytes) -> Tuple[int, bytes]:
    """Validity of a block as the link defines it: size first, so an oversized
    size never drives the CRC past the block, then the CRC. The channel id plays
    no part. Returns (channel, payload) or raises FrameError."""
    if len(block) != FRAME_SIZE:
        raise FrameError(BadFrame.LENGTH, "block of %d bytes, not %d" % (len(block), FRAME_SIZE))
    channel, size = _HEADER.unpack_from(block, 0)
    (stored,) = _CHECK.unpack_from(block, CHECK_OFFSET)
    if size > MAX_PAYLOAD:
        raise FrameError(BadFrame.SIZE, "channel %d: payload size %d exceeds %d"
                         % (channel, size, MAX_PAYLOAD), channel, size, stored)
    computed = crc16(block[:HEADER_SIZE + size])
    if computed != stored:
        raise FrameError(BadFrame.CRC, "channel %d size %d: stored CRC 0x%04X, computed 0x%04X"
                         % (channel, size, stored, computed), channel, size, stored, computed)
    return channel, bytes(block[HEADER_SIZE:HEADER_SIZE + size])


def decode_frame(block: bytes) -> Tuple[int, bytes]:
    """A block as the host accepts it from the firmware: valid, on a service
    channel (0 to 10) or a good meta frame. Returns (channel, payload); a meta
    frame's payload is returned as is, check it with parse_meta."""
    channel, payload = check_block(block)
    if channel > ChannelId.META:
        raise FrameError(BadFrame.CHANNEL, "frame on unknown channel %d" % channel,
                         channel, len(payload))
    if channel == ChannelId.META:
        parse_meta(payload)
    return channel, payload


def encode_meta(meta_type: int, channel: int = 0) -> bytes:
    return bytes((meta_type, channel))


def channel_ready(channel: int) -> bytes:
    """The meta payload announcing that the sender has opened `channel`."""
    if not 0 <= channel <= ChannelId.DEBUG:
        raise ValueError("ChannelReady for %r: only channels 0 to 10 can be announced" % channel)
    return encode_meta(MetaType.CHANNEL_READY, channel)


HEARTBEAT = encode_meta(MetaType.HEARTBEAT, 0)


def parse_meta(payload: bytes) -> Tuple[MetaType, int]:
    """Validate a meta payload the way the firmware does: exactly 2 bytes, a
    ChannelReady for 0 to 10, or a heartbeat whatever its second byte.
    Returns (MetaType, channel) or raises FrameError."""
    if len(payload) != 2:
        raise FrameError(BadFrame.META, "meta frame of %d bytes, not 2" % len(payload),
                         ChannelId.META, len(payload))
    kind, channel = payload[0], payload[1]
    if kind == MetaType.CHANNEL_READY:
        if channel > ChannelId.DEBUG:
            raise FrameError(BadFrame.META, "ChannelReady for channel %d" % channel,
                             ChannelId.META, 2)
        return MetaType.CHANNEL_READY, channel
    if kind == MetaType.HEARTBEAT:
        return MetaType.HEARTBEAT, channel
    raise FrameError(BadFrame.META, "meta frame of type %d" % kind, ChannelId.META, 2)


def split_message(data: bytes) -> List[bytes]:
    """Payloads for one message: 1019-byte frames and a shorter last one. The
    frames carry no marker; the channel's own format tells where a message ends.
    An empty message is one empty frame."""
    data = bytes(data)
    if not data:
        return [b""]
    return [data[i:i + MAX_PAYLOAD] for i in range(0, len(data), MAX_PAYLOAD)]


class MessageAssembler:
    """Joins the frames of one message of known length.

    A message of n bytes arrives as full 1019-byte frames and one shorter last
    frame, so a short frame before the end, or a frame that runs past n, means
    the frames do not belong to one message of that length (a sender cut off
    mid-message, or two senders mixing on one channel).
    """

    def __init__(self, size: int) -> None:
        if size < 0:
            raise ValueError("negative message size")
        self.size = size
        self._parts: List[bytes] = []
        self._have = 0
        self._done = False

    @property
    def complete(self) -> bool:
        return self._done

    def feed(self, payload: bytes) -> Optional[bytes]:
        """Add one frame's payload; returns the message once complete, else None."""
        if self._done:
            raise ValueError("message already complete")
        remaining = self.size - self._have
        if len(payload) > remaining:
            raise ValueError("frame of %d bytes runs past the message end (%d bytes left)"
                             % (len(payload), remaining))
        if len(payload) < min(remaining, MAX_PAYLOAD):
            raise ValueError("short frame of %d bytes inside a message (%d bytes left)"
                             % (len(payload), remaining))
        self._parts.append(bytes(payload))
        self._have += len(payload)
        if self._have == self.size:
            self._done = True
            return b"".join(self._parts)
        return None
