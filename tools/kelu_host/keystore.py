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


# ------------------------------------------------------------------ the device's identity

DEVICE_CERTIFICATE = (12, 17)  # DER X.509, the device's id
INTERMEDIATE_CERTIFICATE = (12, 16)
DEVICE_KEY_SIZE = 32  # a P-256 private scalar, big-endian
FLAG_WRAP = 1
# The order of P-256's base point (FIPS 186-4, D.1.2.3).
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
# Ids 17 of these types belong to the device's key pair too: the certificate, its public key and its CSR.
_DEVICE_ID_TYPES = frozenset((10, 11, 12))


class CryptoMissing(Exception):
    """python3-cryptography, which checks a device key against its certificate, is not installed."""


def _slot_data(image, slot):
    start = slot.address + HEADER_SIZE
    return bytes(image[start:start + slot.size])


def _slot_flags(image, slot):
    return struct.unpack_from("<I", image, slot.address + 12)[0]


def _first(store, pair, partition="Main"):
    return next((s for s in store.keys() if s.partition == partition and (s.type, s.id) == pair), None)


def device_key_problem(image, store=None):
    """Why the device could not sign with the device key (type 8, id 17 of Main) that the area holds, in one
    line (None when it can, or when the area holds no device key and no device certificate to want one). The
    device's TLS service and its health check take the first device-key slot of Main, a wrong one stops the
    device at every boot (its health check signs each second), and a key that is not the certificate's
    signs what no peer accepts. CryptoMissing when the certificate check needs python3-cryptography."""
    image = bytes(image)
    store = read_area(image) if store is None else store
    slots = [s for s in store.slots if s.partition == "Main" and s.is_device_key()]
    if not slots:
        damaged = [s for s in store.damaged() if s.partition == "Main"]
        if damaged:
            # A lookup that meets a damaged slot and not the key reports the damage, and the health check
            # takes it for a damaged device key.
            return ("the damaged %s lies in Main, which holds no device key: the device's health check reads "
                    "it as a damaged device key and stops the device" % damaged[0].describe())
        certificate = _first(store, DEVICE_CERTIFICATE)
        if certificate is None:
            return None
        others = [s for s in store.keys() if s.partition == "Main" and s.id == DEVICE_KEY[1]
                  and s.type != DEVICE_KEY[0] and s.type not in _DEVICE_ID_TYPES]
        return ("the device certificate (%s) has no device key (type %d, id %d) to sign with%s"
                % (certificate.describe(), DEVICE_KEY[0], DEVICE_KEY[1],
                   "; the %s holds %d bytes under the device's id" % (others[0].describe(), others[0].size)
                   if others else ""))
    first = slots[0]
    problem = _key_problem(image, first)
    if problem is None and len(slots) > 1:
        problem = ("a second device-key slot, the %s: the device signs with the first (at 0x%04X) only, and a "
                   "store it wrote holds one" % (slots[1].describe(), first.address))
    if problem is not None or _slot_flags(image, first) & FLAG_WRAP:
        # A wrapped key is sealed by the device's own engine: only the device can read it.
        return problem
    certificate = _first(store, DEVICE_CERTIFICATE)
    if certificate is None:
        return None
    public = certificate_public_key(_slot_data(image, certificate))
    scalar = int.from_bytes(_slot_data(image, first), "big")
    if public is None:
        return ("the device certificate (%s) is not a DER X.509 certificate of a P-256 key, so the device key "
                "cannot be its key" % certificate.describe())
    if public != p256_public(scalar):
        return ("the device key (%s) is not the device certificate's (%s holds another public key)"
                % (first.describe(), certificate.describe()))
    return None


def _key_problem(image, slot):
    """Why the device cannot sign with the key of this device-key slot (None when it can)."""
    if slot.state == "damaged":
        return ("the device key's %s is damaged (its CRC fails), and a device with a damaged device key stops"
                % slot.describe())
    if slot.state == "unfinished":
        return ("the device key's %s fails its CRC and ends in an erased byte: the device reads it as an append "
                "a cut left unfinished and steps over it" % slot.describe())
    if slot.size != DEVICE_KEY_SIZE:
        return ("the device key (%s) is %d bytes; the device signs only with a P-256 private key of %d bytes"
                % (slot.describe(), slot.size, DEVICE_KEY_SIZE))
    if _slot_flags(image, slot) & FLAG_WRAP:
        return None
    scalar = int.from_bytes(_slot_data(image, slot), "big")
    if not 0 < scalar < P256_N:
        return ("the device key (%s) is not a P-256 private key: its scalar is %s, outside 1 to n - 1 (n the "
                "curve's order)" % (slot.describe(), "0" if scalar == 0 else "n or above"))
    return None


def identity_summary(image, store=None, verified=False):
    """What the area holds, for the line a restore ends with: its number of records and whether the device's
    TLS identity (the intermediate and device certificates and the device key) is whole, `verified` when the
    device's signature has been seen to verify with the certificate. Meant for an area device_key_problem
    found nothing wrong with."""
    image = bytes(image)
    store = read_area(image) if store is None else store
    count = len(store.keys())
    parts = [("intermediate certificate", INTERMEDIATE_CERTIFICATE), ("device certificate", DEVICE_CERTIFICATE),
             ("device key", DEVICE_KEY)]
    missing = [name for name, pair in parts if _first(store, pair) is None]
    records = "%d record%s" % (count, "" if count == 1 else "s")
    if len(missing) == len(parts):
        return "%s, no TLS identity of the device" % records
    if missing:
        return "%s; the device's TLS identity is not whole: no %s" % (records, " and no ".join(missing))
    key = "its key (wrapped)" if _slot_flags(image, _first(store, DEVICE_KEY)) & FLAG_WRAP else "its key"
    if verified:
        return ("%s; the device's TLS identity is whole, %s the device certificate's: the device's signature "
                "verifies with it" % (records, key))
    return "%s; the device's TLS identity is whole, %s the device certificate's" % (records, key)


def _crypto():
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
    except ImportError:
        raise CryptoMissing("python3-cryptography is not installed (Debian's python3-cryptography package): "
                            "it checks the device key against the device certificate") from None
    return x509, serialization, ec


def check_crypto():
    """CryptoMissing unless python3-cryptography, which checks keys against certificates, is installed."""
    _crypto()


def p256_public(scalar):
    """scalar * G, uncompressed (0x04 || X || Y)."""
    _, serialization, ec = _crypto()
    key = ec.derive_private_key(scalar, ec.SECP256R1())
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def certificate_public_key(der):
    """The uncompressed P-256 point of a DER certificate's key; None for bytes that are no certificate or one
    of another kind of key."""
    x509, serialization, ec = _crypto()
    try:
        public = x509.load_der_x509_certificate(der).public_key()
    except ValueError:
        return None
    if not isinstance(public, ec.EllipticCurvePublicKey) or not isinstance(public.curve, ec.SECP256R1):
        return None
    return public.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


# ------------------------------------------------------------------ whose identity an area holds

def device_certificate(image, store=None):
    """The DER bytes of the area's device certificate (the first of Main), None when it holds none."""
    image = bytes(image)
    store = read_area(image) if store is None else store
    certificate = _first(store, DEVICE_CERTIFICATE)
    return None if certificate is None else _slot_data(image, certificate)


def certificate_label(der):
    """A device certificate as a person tells two apart: its subject, when it reads as a certificate, and
    the start of its SHA-256 fingerprint, which differs for any two certificates."""
    import hashlib

    fingerprint = "SHA-256 %s" % hashlib.sha256(der).hexdigest()[:16]
    try:
        x509, _, _ = _crypto()
        subject = x509.load_der_x509_certificate(der).subject.rfc4514_string()
    except (CryptoMissing, ValueError):
        return "a certificate of fingerprint %s" % fingerprint
    return "%s (fingerprint %s)" % (subject or "an empty subject", fingerprint)


def identity_change(current, image):
    """(the current device certificate, the image's) when the area `image` would give a device whose store
    is `current` another device's certificate; None when it keeps the device's own, or when either holds no
    device certificate (a device with none yet, or a restore that takes the identity away)."""
    ours, theirs = device_certificate(current), device_certificate(image)
    if ours is None or theirs is None or ours == theirs:
        return None
    return ours, theirs


def signature_verifies(certificate_der, message, signature):
    """Whether `signature` (DER ECDSA over SHA-256) of `message` verifies with the certificate's key; False
    for a certificate or signature that does not read. CryptoMissing without python3-cryptography."""
    x509, _, ec = _crypto()
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes

    try:
        public = x509.load_der_x509_certificate(certificate_der).public_key()
        if not isinstance(public, ec.EllipticCurvePublicKey):
            return False
        public.verify(signature, message, ec.ECDSA(hashes.SHA256()))
    except (InvalidSignature, ValueError):
        return False
    return True


def holds_identity(image, store=None):
    """Whether the area holds a device certificate and a device key, the pair a signature can be checked by."""
    image = bytes(image)
    store = read_area(image) if store is None else store
    return _first(store, DEVICE_CERTIFICATE) is not None and _first(store, DEVICE_KEY) is not None
