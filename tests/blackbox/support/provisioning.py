"""The test provisioning kit: a device identity made at test time and written into the key store's flash
layout, so that a device booted on the image (or restored from it over CryptoBackup) has one.

    chain = make_chain(folder)                  # root, intermediate and device on P-256, by Debian's openssl
    image = tls_identity_image(chain)           # the 20 KiB key-store area holding the device's records
    write_flash(run_folder / "flash.bin", image)

The key store (docs/flash-file.md) is two partitions at the start of the common flash, Main 0x0000 to
0x3FFF and User 0x4000 to 0x4FFF. Each holds slots back to back from its start, then erased bytes (0xFF). A
slot is a 28-byte little-endian header and the key's bytes: magic 0x5A454D42, 0xFFFF, the size (u16, at most
996), the type, the flags (1: wrapped), the id, 0xFFFFFFFF, then a CRC-32 (IEEE 802.3) over the first 24
header bytes followed by the data padded with zeros to 996 bytes. Later issues add their own records with
`slot` and `area_image`.
"""

import os
import struct
import subprocess
import zlib
from pathlib import Path

FLASH_SIZE = 1 << 20
AREA_SIZE = 0x5000
MAIN_START, MAIN_END = 0x0000, 0x4000
USER_START, USER_END = 0x4000, 0x5000

SLOT_MAGIC = 0x5A454D42
SLOT_HEADER_SIZE = 28
SLOT_DATA_MAX = 996
FLAG_WRAPPED = 1

# Key types of the store.
ECDSA_PRIV_256 = 8
CRT_DER_ECDSA_256 = 12

# The TLS identity's ids in the Main partition.
INTERMEDIATE_ID, DEVICE_ID = 16, 17


def slot(key_type, key_id, data, flags=0):
    """One key-store slot: the header and the data."""
    if len(data) > SLOT_DATA_MAX:
        raise ValueError("a slot holds at most %d bytes, not %d" % (SLOT_DATA_MAX, len(data)))
    head = struct.pack("<IHHIIII", SLOT_MAGIC, 0xFFFF, len(data), key_type, flags, key_id, 0xFFFFFFFF)
    crc = zlib.crc32(data.ljust(SLOT_DATA_MAX, b"\0"), zlib.crc32(head))
    return head + struct.pack("<I", crc) + data


def byte_to_damage(data, usual):
    """Where in a slot's data a damaged byte makes the slot read as damaged: `usual`, or the last byte where
    the data ends in an erased one. A slot whose CRC fails and whose data ends in 0xFF reads as an append a cut
    left unfinished, which the device steps over; a drawn key ends so once in 256."""
    return len(data) - 1 if data[-1] == 0xFF else usual


def area_image(main=(), user=()):
    """The 20 KiB key-store area with the slots given (each from `slot`) at the start of their partition."""
    main_bytes, user_bytes = b"".join(main), b"".join(user)
    if len(main_bytes) > MAIN_END - MAIN_START or len(user_bytes) > USER_END - USER_START:
        raise ValueError("the slots do not fit their partition")
    return (main_bytes.ljust(MAIN_END - MAIN_START, b"\xff") + user_bytes.ljust(USER_END - USER_START, b"\xff"))


def write_flash(path, image=b""):
    """A flash file for kelu-sim --flash: image at address 0, the rest erased."""
    with open(path, "wb") as f:
        f.write(image + b"\xff" * (FLASH_SIZE - len(image)))
    return str(path)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Chain:
    """A root, an intermediate and a device certificate (P-256, SHA-256) with their keys in `folder`:
    NAME.key (PEM), NAME.pem, NAME.der for root, intermediate and device."""

    NAMES = ("root", "intermediate", "device")

    def __init__(self, folder):
        self.folder = Path(folder)

    def path(self, name, suffix):
        return self.folder / (name + "." + suffix)

    def der(self, name):
        return self.path(name, "der").read_bytes()

    def private_scalar(self, name):
        """The 32-byte big-endian private scalar of a key: the form the key store keeps."""
        from cryptography.hazmat.primitives.serialization import load_pem_private_key

        key = load_pem_private_key(self.path(name, "key").read_bytes(), password=None)
        return key.private_numbers().private_value.to_bytes(32, "big")


def make_chain(folder):
    """A fresh Chain in folder, made by Debian's openssl."""
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
    for name in Chain.NAMES:
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key", cwd=folder)
    openssl("req", "-new", "-x509", "-key", "root.key", "-subj", "/CN=Kelu Test Root", "-days", "30",
            "-sha256", "-out", "root.pem", "-extensions", "ca", "-config", ext, cwd=folder)
    for name, issuer, section in (("intermediate", "root", "ca"), ("device", "intermediate", "leaf")):
        openssl("req", "-new", "-key", name + ".key", "-subj", "/CN=Kelu Test " + name, "-out", name + ".csr",
                "-config", ext, cwd=folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                "-CAcreateserial", "-days", "30", "-sha256", "-extfile", ext, "-extensions", section, "-out",
                name + ".pem", cwd=folder)
    for name in Chain.NAMES:
        openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der", cwd=folder)
    return Chain(folder)


def tls_identity_slots(chain):
    """The Main partition's TLS records: both certificates and the device's private key (in the clear,
    as a factory writes it before the device wraps anything)."""
    return [slot(CRT_DER_ECDSA_256, INTERMEDIATE_ID, chain.der("intermediate")),
            slot(CRT_DER_ECDSA_256, DEVICE_ID, chain.der("device")),
            slot(ECDSA_PRIV_256, DEVICE_ID, chain.private_scalar("device"))]


def tls_identity_image(chain):
    """The key-store area of a device with the chain's TLS identity."""
    return area_image(main=tls_identity_slots(chain))


def slot_offset(image, key_type, key_id, start=MAIN_START, end=MAIN_END):
    """The address of the first slot of (type, id) in a partition of an area image, walking the slots as the
    store does; None when it is not there."""
    at = start
    while at + SLOT_HEADER_SIZE <= end:
        magic, _, size, kind, _, ident, _ = struct.unpack_from("<IHHIIII", image, at)
        if magic != SLOT_MAGIC:
            return None
        if (kind, ident) == (key_type, key_id):
            return at
        at += SLOT_HEADER_SIZE + size
    return None


def key_forms(scalar):
    """The forms a leaked private key would take in a log: raw and in hex of either case."""
    return (scalar, scalar.hex().encode(), scalar.hex().upper().encode())
