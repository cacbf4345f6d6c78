"""kelu-host provision-dev: a DEVELOPMENT identity written into a running device's key store, over the
CryptoBackup channel. Never for a product: its keys are made on this machine and its Matter records are
the well-known test ones.

    kelu-host provision-dev [--replace] [--out DIR]

Writes into the key store's Main partition:
- a TLS chain made here with openssl (root, intermediate, device; P-256, SHA-256): the intermediate and
  device certificates (type 12, ids 16 and 17) and the device's private key in the clear (type 8, id 17);
- the Matter attestation records (type 13: the device key as PK 0, its certificate as DAC 1, the
  intermediate as PAI 2);
- the Matter setup records (type 14: salt 0, SPAKE2+ verifier w0 || L 1, iterations 2, discriminator 3,
  passcode 4) of the test passcode 20202021 and discriminator 3840;
- the Matter device information (type 15: vendor 0xFFF1, product 0x8001, names, serial number, date).

The area is read first; a store that already holds any of those (type, id) pairs is refused unless
--replace, which drops the old records and keeps every other one. The area is then wiped, written back
with the new records and read again to check, with CryptoBackup owned for the whole time, so no other verb
writes the store meanwhile. The certificates (no keys) go to --out DIR for openssl to check against. Matter
reads its records at its start: the device must be restarted (`kelu-host run --restart --matter`).

Exit status 0 once the records are in and checked, 1 when the store holds some already (without
--replace), the device refused or failed a step, openssl is missing or failed, or the link stopped; 3
without a daemon.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

from .. import cli
from .backup import DeviceError, Progress, Session, fail
from .common import PATH, add_client_options, client_verb, described

VERB = "provision-dev"
LABEL = "DEVELOPMENT ONLY"

MAIN_END = 0x4000
SLOT_MAGIC = 0x5A454D42
SLOT_HEADER = struct.Struct("<IHHIIII")
SLOT_HEADER_SIZE = SLOT_HEADER.size + 4
SLOT_DATA_MAX = 996

ECDSA_PRIV_256, CRT_DER_ECDSA_256 = 8, 12
INTERMEDIATE_ID, DEVICE_ID = 16, 17
MATTER_ATTESTATION, MATTER_SETUP, MATTER_DEVICE_INFO = 13, 14, 15

# The Matter test identity (Matter's own test vendor 0xFFF1 and its well-known passcode).
PASSCODE, DISCRIMINATOR = 20202021, 3840
SALT, ITERATIONS = b"SPAKE2P Key Salt", 1000
VENDOR_ID, PRODUCT_ID = 0xFFF1, 0x8001
VENDOR_NAME, PRODUCT_NAME, SERIAL_NUMBER = b"Kelu", b"Kelu Pane", b"KP-DEV-0001"
MANUFACTURING_DATE = (2026, 1, 15)


class ProvisionError(Exception):
    """A one-line reason why the identity could not be made."""


# ------------------------------------------------------------------ P-256 (FIPS 186-4, D.1.2.3)

P256_P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
P256_G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
          0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


def _add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    p = P256_P
    if a[0] == b[0]:
        if (a[1] + b[1]) % p == 0:
            return None
        slope = (3 * a[0] * a[0] - 3) * pow(2 * a[1], -1, p) % p  # curve coefficient a = -3
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, p) % p
    x = (slope * slope - a[0] - b[0]) % p
    return x, (slope * (a[0] - x) - a[1]) % p


def p256_public(scalar):
    """scalar * G, uncompressed (0x04 || X || Y)."""
    point, addend = None, P256_G
    while scalar:
        if scalar & 1:
            point = _add(point, addend)
        addend = _add(addend, addend)
        scalar >>= 1
    return b"\x04" + point[0].to_bytes(32, "big") + point[1].to_bytes(32, "big")


def spake2p_verifier(passcode, salt, iterations):
    """w0 (32 bytes) || L (65 bytes) as a commissioner's tools compute it (Matter Core, section 3.10):
    PBKDF2-HMAC-SHA256 of the passcode (4 bytes little-endian), 80 bytes split into w0s and w1s, each
    reduced modulo the group order; L = w1 G."""
    ws = hashlib.pbkdf2_hmac("sha256", struct.pack("<I", passcode), salt, iterations, 80)
    w0 = int.from_bytes(ws[:40], "big") % P256_N
    w1 = int.from_bytes(ws[40:], "big") % P256_N
    return w0.to_bytes(32, "big") + p256_public(w1)


# ------------------------------------------------------------------ key-store slots

def slot(key_type, key_id, data):
    """One slot in the store's layout: the 28-byte header (CRC-32 over its first 24 bytes and the data
    padded to 996 bytes), then the data."""
    head = SLOT_HEADER.pack(SLOT_MAGIC, 0xFFFF, len(data), key_type, 0, key_id, 0xFFFFFFFF)
    crc = zlib.crc32(data.ljust(SLOT_DATA_MAX, b"\0"), zlib.crc32(head))
    return head + struct.pack("<I", crc) + data


def main_slots(area):
    """((type, id), raw slot bytes) of the Main partition's slots, walked from its start as the store does."""
    out, at = [], 0
    while at + SLOT_HEADER_SIZE <= MAIN_END:
        magic, _, size, kind, _, ident, _ = SLOT_HEADER.unpack_from(area, at)
        if magic != SLOT_MAGIC or at + SLOT_HEADER_SIZE + size > MAIN_END:
            break
        out.append(((kind, ident), area[at:at + SLOT_HEADER_SIZE + size]))
        at += SLOT_HEADER_SIZE + size
    return out


def new_area(area, records, replace):
    """The area with the records' slots added after the kept ones; ProvisionError naming the pairs the
    store already holds, unless replace."""
    wanted = [pair for pair, _ in records]
    present = [(pair, raw) for pair, raw in main_slots(area)]
    held = sorted({pair for pair, _ in present if pair in wanted})
    if held and not replace:
        raise ProvisionError("the key store already holds %s; nothing written (--replace replaces them)"
                             % ", ".join("(%d, %d)" % pair for pair in held))
    main = b"".join(raw for pair, raw in present if pair not in wanted)
    main += b"".join(slot(kind, ident, data) for (kind, ident), data in records)
    if len(main) > MAIN_END:
        raise ProvisionError("the records do not fit the Main partition (%d of %d bytes)" % (len(main), MAIN_END))
    return main.ljust(MAIN_END, b"\xff") + area[MAIN_END:], held


# ------------------------------------------------------------------ the identity

def _openssl(*args, cwd):
    try:
        subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)
    except subprocess.CalledProcessError as e:
        last = (e.stderr or b"").decode("utf-8", "replace").strip().splitlines()
        raise ProvisionError("openssl %s failed: %s" % (args[0], last[-1] if last else "status %d" % e.returncode))
    except (OSError, subprocess.TimeoutExpired) as e:
        raise ProvisionError("openssl %s: %s" % (args[0], e))


def _private_scalar(der):
    """The 32-byte private scalar of an ECPrivateKey (RFC 5915, section 3) in DER."""
    marker = b"\x02\x01\x01\x04\x20"  # version 1, then the 32-byte private key octet string
    at = der.find(marker)
    if at < 0 or at + len(marker) + 32 > len(der):
        raise ProvisionError("openssl wrote a private key of an unexpected form")
    return der[at + len(marker):at + len(marker) + 32]


def make_chain(folder):
    """A development chain in folder: {name: (certificate DER)} and the device's private scalar."""
    ext = Path(folder) / "ext.cnf"
    ext.write_text("[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                   "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
    for name in ("root", "intermediate", "device"):
        _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key", cwd=folder)
    _openssl("req", "-new", "-x509", "-key", "root.key", "-subj", "/CN=Kelu Development Root (not for products)",
             "-days", "365", "-sha256", "-out", "root.pem", "-extensions", "ca", "-config", str(ext), cwd=folder)
    for name, issuer, section in (("intermediate", "root", "ca"), ("device", "intermediate", "leaf")):
        _openssl("req", "-new", "-key", name + ".key", "-subj", "/CN=Kelu Development %s" % name,
                 "-out", name + ".csr", "-config", str(ext), cwd=folder)
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                 "-CAcreateserial", "-days", "365", "-sha256", "-extfile", str(ext), "-extensions", section,
                 "-out", name + ".pem", cwd=folder)
    der = {}
    for name in ("root", "intermediate", "device"):
        _openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der", cwd=folder)
        der[name] = (Path(folder) / (name + ".der")).read_bytes()
    _openssl("ec", "-in", "device.key", "-outform", "DER", "-out", "device.key.der", cwd=folder)
    return der, _private_scalar((Path(folder) / "device.key.der").read_bytes())


def identity_records(der, device_key):
    """((type, id), data) of every record the verb writes, in the order they are written."""
    year, month, day = MANUFACTURING_DATE
    return [
        ((CRT_DER_ECDSA_256, INTERMEDIATE_ID), der["intermediate"]),
        ((CRT_DER_ECDSA_256, DEVICE_ID), der["device"]),
        ((ECDSA_PRIV_256, DEVICE_ID), device_key),
        ((MATTER_ATTESTATION, 0), device_key),
        ((MATTER_ATTESTATION, 1), der["device"]),
        ((MATTER_ATTESTATION, 2), der["intermediate"]),
        ((MATTER_SETUP, 0), SALT),
        ((MATTER_SETUP, 1), spake2p_verifier(PASSCODE, SALT, ITERATIONS)),
        ((MATTER_SETUP, 2), struct.pack("<I", ITERATIONS)),
        ((MATTER_SETUP, 3), struct.pack("<H", DISCRIMINATOR)),
        ((MATTER_SETUP, 4), struct.pack("<I", PASSCODE)),
        ((MATTER_DEVICE_INFO, 0), struct.pack("<H", VENDOR_ID)),
        ((MATTER_DEVICE_INFO, 1), struct.pack("<H", PRODUCT_ID)),
        ((MATTER_DEVICE_INFO, 2), VENDOR_NAME),
        ((MATTER_DEVICE_INFO, 3), PRODUCT_NAME),
        ((MATTER_DEVICE_INFO, 7), SERIAL_NUMBER),
        ((MATTER_DEVICE_INFO, 8), struct.pack("<HBB", year, month, day)),
    ]


def _write_certificates(folder, out):
    out.mkdir(parents=True, exist_ok=True)
    for name in ("root", "intermediate", "device"):
        shutil.copyfile(Path(folder) / (name + ".pem"), out / (name + ".pem"))


# ------------------------------------------------------------------ the verb

def register(sub):
    p = sub.add_parser(VERB, help="DEVELOPMENT ONLY: write a development TLS chain and the Matter test "
                       "identity into the device's key store",
                       description="DEVELOPMENT ONLY, never for a product: makes a TLS chain with openssl and "
                       "writes it, the Matter attestation records and the Matter test setup records (passcode "
                       "%d, discriminator %d) and device information into the running device's key store over "
                       "CryptoBackup, keeping every other record. Refuses a store that already holds any of "
                       "those records unless --replace. Matter reads its records at its start: restart the "
                       "device afterwards (`kelu-host run --restart --matter`)." % (PASSCODE, DISCRIMINATOR))
    add_client_options(p)
    p.add_argument("--replace", action="store_true",
                   help="replace records of the same type and id that the store holds already")
    p.add_argument("--out", type=PATH, metavar="DIR", help=described(
                   "folder for the chain's certificates (root.pem, intermediate.pem, device.pem; no keys), "
                   "for openssl to check against (default: dev-identity in the run folder)", PATH))
    p.set_defaults(func=_verb)


def _verb(args):
    if shutil.which("openssl") is None:
        return fail(VERB, "openssl is not installed (Debian's openssl package): it makes the TLS chain")
    return client_verb(_body)(args)


def _body(client, args):
    out = Path(args.out) if args.out else Path(client.state()["run_dir"]) / "dev-identity"
    print("%s: %s: the keys are made on this machine and the Matter passcode is the well-known test one"
          % (VERB, LABEL), file=sys.stderr, flush=True)
    with tempfile.TemporaryDirectory(prefix="kelu-dev-identity-") as folder:
        os.chmod(folder, 0o700)  # the chain's private keys, while they exist
        try:
            der, device_key = make_chain(folder)
            records = identity_records(der, device_key)
            session = Session(client)
            area = session.read_area(Progress("reading"))
            image, replaced = new_area(area, records, args.replace)
            stored = session.write_area(image)
        except (ProvisionError, DeviceError) as e:
            return fail(VERB, str(e))
        if stored != image:
            return fail(VERB, "the key store does not read back as written")
        try:
            _write_certificates(folder, out)
        except OSError as e:
            return fail(VERB, "the records are in, but the certificates cannot be written to %s: %s"
                        % (out, e.strerror))
    print("%s: %s identity written: TLS chain (certificates in %s), Matter attestation, setup (passcode %d, "
          "discriminator %d) and device information%s" % (
              VERB, LABEL, out, PASSCODE, DISCRIMINATOR,
              "; replaced %d records" % len(replaced) if replaced else ""))
    print("%s: Matter reads its records at its start: restart the device with `kelu-host run --restart "
          "--matter`" % VERB)
    return cli.EXIT_OK
