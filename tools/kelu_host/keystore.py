"""The key-store area (20 KiB) as the device lays it out, read by the device's own rules, so that a backup can
be judged before it is written into a device.

Two partitions, Main (0x0000-0x3FFF) and User (0x4000-0x4FFF), each a run of slots from its start with no
gaps, erased (0xFF) after the last one. A slot is a 28-byte little-endian header (magic 0x5A454D42, a
reserved u16, size u16 of at most 996, type, flags, id, a reserved u32, CRC-32) and then its `size` data
bytes; the CRC is zlib's CRC-32 over the header's first 24 bytes and the data padded with zeros to 996 bytes.

An append the device did not finish (a cut or a failed flash command lands a prefix of the header or of the
data, the rest stays erased) counts as never written, and the device steps over it:
- a header of which at most the magic and the size's low byte landed (a prefix of the magic, then erased
  bytes; or the whole magic, a size that reads more than 996, erased bytes from byte 7): the header alone is
  its place;
- a header whose CRC fails and whose last byte (the last data byte, or the CRC's top byte when the key is
  empty) reads 0xFF: the slot's size is its place.
Any other slot whose CRC fails is damaged. The device reports a damaged slot and goes on behind it; it stops
only when the damaged slot's header names the device key (type 8, id 17). Where no slot starts (no magic,
an impossible size, or no room for the slot before the partition's end) the partition's used area ends, and
everything from there to the partition's end is erased in a store the device wrote.
"""

import struct
import zlib

AREA_SIZE = 0x5000
# (name, first address, one past the last): a slot lies in its partition when its last byte is at or before
# the partition's last one, the rule the device's reader keeps with the partition's last address.
PARTITIONS = (("Main", 0x0000, 0x4000), ("User", 0x4000, 0x5000))
MAGIC = 0x5A454D42
HEADER = struct.Struct("<IHHIIIII")
HEADER_SIZE = HEADER.size
DATA_MAX = 996
CRC_HEADER_BYTES = 24
DEVICE_KEY = (8, 17)  # ECDSA private key, the device's id

_MAGIC_BYTES = struct.pack("<I", MAGIC)
_ERASED_MAGIC = 0xFFFFFFFF


class Slot:
    """One slot of the area: `address` from the area's start, `partition` its name, `state` "ok", "damaged"
    or "unfinished"."""

    def __init__(self, partition, address, size, key_type, key_id, state):
        self.partition = partition
        self.address = address
        self.size = size
        self.type = key_type
        self.id = key_id
        self.state = state

    def describe(self):
        return "slot at 0x%04X (partition %s, type %d, id %d)" % (self.address, self.partition, self.type,
                                                                  self.id)

    def is_device_key(self):
        return (self.type, self.id) == DEVICE_KEY


class Store:
    """What read_area found: every slot in the order of the area, and `not_a_store`, the first place that
    is neither a slot nor erased (None when there is none), as (address, partition name, reason)."""

    def __init__(self):
        self.slots = []
        self.not_a_store = None

    def keys(self):
        return [s for s in self.slots if s.state == "ok"]

    def damaged(self):
        return [s for s in self.slots if s.state == "damaged"]

    def unfinished(self):
        return [s for s in self.slots if s.state == "unfinished"]


def slot_crc(header, data):
    """The slot's CRC from its header bytes (the first 24 count) and its data."""
    return zlib.crc32(bytes(data) + bytes(DATA_MAX - len(data)), zlib.crc32(bytes(header[:CRC_HEADER_BYTES])))


def _header_is_torn(b):
    landed = 0
    while landed < 4 and b[landed] == _MAGIC_BYTES[landed]:
        landed += 1
    if landed == 0:
        return False
    erased_from = landed
    if landed == 4:
        if struct.unpack_from("<H", b, 6)[0] <= DATA_MAX:
            return False
        erased_from = 7
    return all(x == 0xFF for x in b[erased_from:HEADER_SIZE])


def _read_partition(image, store, name, start, end):
    a = start
    while a + HEADER_SIZE <= end:
        header = image[a:a + HEADER_SIZE]
        if _header_is_torn(header):
            store.slots.append(Slot(name, a, 0, None, None, "unfinished"))
            a += HEADER_SIZE
            continue
        magic, _, size, key_type, _, key_id, _, crc = HEADER.unpack(header)
        if magic != MAGIC or size > DATA_MAX or a + HEADER_SIZE + size > end:
            break
        data = image[a + HEADER_SIZE:a + HEADER_SIZE + size]
        if slot_crc(header, data) == crc:
            state = "ok"
        elif (data[-1] if size else header[-1]) == 0xFF:
            state = "unfinished"
        else:
            state = "damaged"
        store.slots.append(Slot(name, a, size, key_type, key_id, state))
        a += HEADER_SIZE + size
    rest = image[a:end]
    if rest.count(0xFF) == len(rest):
        return
    magic, _, size = struct.unpack_from("<IHH", image[a:min(a + 8, end)].ljust(8, b"\xff"))
    if magic == _ERASED_MAGIC or a + HEADER_SIZE > end:
        # The used area ended; what follows it is named where it starts.
        a += next(i for i, x in enumerate(rest) if x != 0xFF)
        reason = "bytes that are not erased after the partition's last slot"
    elif magic != MAGIC:
        reason = "no slot magic (0x%08X)" % magic
    elif size > DATA_MAX:
        reason = "a slot size of %d (at most %d)" % (size, DATA_MAX)
    else:
        reason = "a slot of %d bytes that passes the partition's end" % size
    store.not_a_store = (a, name, reason)


def read_area(image):
    """The Store of a whole area (AREA_SIZE bytes)."""
    if len(image) != AREA_SIZE:
        raise ValueError("a key-store area is %d bytes, not %d" % (AREA_SIZE, len(image)))
    image = bytes(image)
    store = Store()
    for name, start, end in PARTITIONS:
        _read_partition(image, store, name, start, end)
        if store.not_a_store is not None:
            break
    return store


def is_erased(image):
    return bytes(image).count(0xFF) == len(image)
