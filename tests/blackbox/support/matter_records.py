"""The Matter records of the key store's Main partition, made at test time for a device to be commissioned:
the commissionable data (type 14: salt 0, SPAKE2+ verifier w0 || L 1, iterations 2, discriminator 3,
passcode 4) and the device information (type 15: vendor id 0, product id 1, texts 2 to 7, date 8), integers
little-endian. The verifier is computed here from the passcode as a commissioner's tools compute it
(Matter Core, section 3.10: PBKDF2-HMAC-SHA256 of the passcode, 80 bytes split into w0s and w1s, each reduced
modulo the P-256 group order; L = w1 G uncompressed).

    image = area_image(main=matter_slots(MatterIdentity()))
    write_flash(run_folder / "flash.bin", image)
"""

import dataclasses
import struct

from tests.blackbox.support.provisioning import slot

COMMISSIONABLE_TYPE = 14
DEVICE_INFO_TYPE = 15
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


@dataclasses.dataclass
class MatterIdentity:
    passcode: int = 20202021
    discriminator: int = 3840
    salt: bytes = b"SPAKE2P Key Salt"
    iterations: int = 1000
    vendor_id: int = 0xFFF1
    product_id: int = 0x8001
    vendor_name: bytes = b"Kelu"
    product_name: bytes = b"Kelu Pane"
    serial_number: bytes = b"KP0001"


def spake2p_w0_w1(passcode, salt, iterations):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

    ws = PBKDF2HMAC(algorithm=hashes.SHA256(), length=80, salt=salt, iterations=iterations).derive(
        struct.pack("<I", passcode))
    w0 = int.from_bytes(ws[:40], "big") % P256_ORDER
    w1 = int.from_bytes(ws[40:], "big") % P256_ORDER
    return w0, w1


def spake2p_verifier(passcode, salt, iterations):
    """w0 (32 bytes) || L (65 bytes, uncompressed), 97 bytes."""
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    w0, w1 = spake2p_w0_w1(passcode, salt, iterations)
    point = ec.derive_private_key(w1, ec.SECP256R1()).public_key()
    return w0.to_bytes(32, "big") + point.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def matter_slots(identity):
    """The key-store slots of the identity's commissionable data and device information."""
    i = identity
    return [
        slot(COMMISSIONABLE_TYPE, 0, i.salt),
        slot(COMMISSIONABLE_TYPE, 1, spake2p_verifier(i.passcode, i.salt, i.iterations)),
        slot(COMMISSIONABLE_TYPE, 2, struct.pack("<I", i.iterations)),
        slot(COMMISSIONABLE_TYPE, 3, struct.pack("<H", i.discriminator)),
        slot(COMMISSIONABLE_TYPE, 4, struct.pack("<I", i.passcode)),
        slot(DEVICE_INFO_TYPE, 0, struct.pack("<H", i.vendor_id)),
        slot(DEVICE_INFO_TYPE, 1, struct.pack("<H", i.product_id)),
        slot(DEVICE_INFO_TYPE, 2, i.vendor_name),
        slot(DEVICE_INFO_TYPE, 3, i.product_name),
        slot(DEVICE_INFO_TYPE, 7, i.serial_number),
        slot(DEVICE_INFO_TYPE, 8, struct.pack("<HBB", 2026, 1, 15)),
    ]
