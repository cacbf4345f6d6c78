"""kelu-host provision-dev: a DEVELOPMENT identity written into a running device's key store, over the
CryptoBackup channel. Never for a product: its keys are made on this machine and its Matter records are
the well-known test ones.

    kelu-host provision-dev [--replace] [--out DIR]

Writes into the key store's Main partition:
- a TLS chain made here, in this process's memory, with python3-cryptography (root, intermediate, device;
  P-256, SHA-256; no key is ever written to a file of this machine): the intermediate and
  device certificates (type 12, ids 16 and 17) and the device's private key in the clear (type 8, id 17);
- the Matter attestation records (type 13: the device key as PK 0, its certificate as DAC 1, the
  intermediate as PAI 2);
- the Matter setup records (type 14: salt 0, SPAKE2+ verifier w0 || L 1, iterations 2, discriminator 3,
  passcode 4) of the test passcode 20202021 and discriminator 3840;
- the Matter device information (type 15: vendor 0xFFF1, product 0x8001, names, serial number, date).

The area is read first; a store that already holds any of those (type, id) pairs is refused unless
--replace, which drops the old records and keeps every other one (read by the store's own rules: an append
a cut left unfinished counts as never written and is dropped, the records behind it are kept). The store as
it was read is then kept, whole and owner-only, in a fresh file of the run folder,
key-store-before-provision-<UTC time>.bin, named on standard error before anything is written, with the
restore that puts it back (`kelu-host restore --move-identity FILE` where it held a device identity, since
that restore replaces the new one). The area is then wiped, written back with the new records and read
again to check, with CryptoBackup owned for the whole time, so no other verb writes the store meanwhile;
progress lines on standard error tell the steps (reading, wiping, writing, checking). A run cut short after
the wipe (the link, the device, Ctrl-C) says how to put the old store back (that restore of the kept file);
one killed before it leaves the store as it was. The kept file is not removed: it is the only copy of the records --replace drops.

The certificates (root.pem, intermediate.pem, device.pem; no keys) go to --out DIR (created when missing) for
openssl to check against, each written whole, owner-only, through a fresh file renamed over its name (a
symlink planted there is replaced, its target untouched). DIR is checked before anything is written: a DIR
that is not a folder or cannot be made or written, or a folder, FIFO or device at a certificate's name, is
refused and nothing changes. Matter reads the records when commissioning asks for them, so a device run with
--matter takes them with no restart; one run without it starts Matter only with `kelu-host run --restart
--matter`.

Exit status 0 once the records are in and checked, 1 when the store holds some already (without
--replace), the device refused or failed a step, python3-cryptography is missing, or the link stopped; 2
for an --out DIR that cannot take the certificates; 3 without a daemon.
"""

import datetime
import hashlib
import os
import struct
import sys
import zlib
from pathlib import Path

from .. import cli, keystore
from ..files import target_problem, write_whole
from ..trust import Untrusted, check_folder
from .backup import MOVE_IDENTITY, DeviceError, KeepFailed, Progress, Session, fail, keep_area, restore_command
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


# The order of P-256's base point (FIPS 186-4, D.1.2.3).
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


class ProvisionError(Exception):
    """A one-line reason why the identity could not be made."""


# ------------------------------------------------------------------ P-256

def _crypto():
    """The python3-cryptography modules the chain is made with; ProvisionError when the package is missing."""
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID
    except ImportError:
        raise ProvisionError("python3-cryptography is not installed (Debian's python3-cryptography package): "
                             "it makes the TLS chain") from None
    return x509, hashes, serialization, ec, NameOID


def p256_public(scalar):
    """scalar * G, uncompressed (0x04 || X || Y)."""
    _, _, serialization, ec, _ = _crypto()
    key = ec.derive_private_key(scalar, ec.SECP256R1())
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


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
    """((type, id), raw slot bytes) of the Main partition's slots as the store reads them, damaged ones
    included; an unfinished append counts as never written (the slots behind it are kept)."""
    return [((s.type, s.id), area[s.address:s.address + SLOT_HEADER_SIZE + s.size])
            for s in keystore.read_area(area).slots if s.partition == "Main" and s.state != "unfinished"]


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

def make_chain():
    """A development chain made in memory: ({name: certificate DER}, {name: certificate PEM}) and the device's
    private scalar (32 bytes). The private keys live only in this process."""
    x509, hashes, serialization, ec, NameOID = _crypto()
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    keys = {name: ec.generate_private_key(ec.SECP256R1()) for name in ("root", "intermediate", "device")}
    subjects = {
        "root": "Kelu Development Root (not for products)",
        "intermediate": "Kelu Development intermediate",
        "device": "Kelu Development device",
    }
    certificates = {}
    for name, issuer in (("root", "root"), ("intermediate", "root"), ("device", "intermediate")):
        ca = name != "device"
        public = keys[name].public_key()
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subjects[name])]))
                   .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subjects[issuer])]))
                   .public_key(public)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=365))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=not ca, content_commitment=False,
                                                key_encipherment=False, data_encipherment=False,
                                                key_agreement=False, key_cert_sign=ca, crl_sign=False,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(keys[issuer].public_key()),
                                  critical=False))
        certificates[name] = builder.sign(keys[issuer], hashes.SHA256())
    der = {name: c.public_bytes(serialization.Encoding.DER) for name, c in certificates.items()}
    pem = {name: c.public_bytes(serialization.Encoding.PEM) for name, c in certificates.items()}
    return der, pem, keys["device"].private_numbers().private_value.to_bytes(32, "big")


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


CERTIFICATE_NAMES = ("root", "intermediate", "device")


def out_problem(out):
    """Why the certificates cannot go to the folder `out` (None when they can): asked before anything is
    written, so that a verb that fails changes nothing."""
    if os.path.lexists(out) and not os.path.isdir(out):
        return "--out %s is not a folder; nothing written" % out
    try:
        check_folder(out, "the --out folder", missing_ok=True,
                     hint="give a folder only you can write; nothing written")
    except Untrusted as e:
        return str(e)
    folder = Path(out)
    while not os.path.lexists(folder):
        folder = folder.parent
    if not folder.is_dir():
        return "--out %s: %s is not a folder; nothing written" % (out, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        return "--out %s: the folder %s is not writable; nothing written" % (out, folder)
    for name in CERTIFICATE_NAMES if folder == Path(out) else ():
        problem = target_problem(str(Path(out) / (name + ".pem")), "provision-dev")
        if problem is not None:
            return problem
    return None


def _write_certificates(pem, out):
    Path(out).mkdir(parents=True, exist_ok=True)
    for name in CERTIFICATE_NAMES:
        write_whole(str(Path(out) / (name + ".pem")), pem[name])


# ------------------------------------------------------------------ the verb

def register(sub):
    p = sub.add_parser(VERB, help="DEVELOPMENT ONLY: write a development TLS chain and the Matter test "
                       "identity into the device's key store",
                       description="DEVELOPMENT ONLY, never for a product: makes a TLS chain in memory and "
                       "writes it, the Matter attestation records and the Matter test setup records (passcode "
                       "%d, discriminator %d) and device information into the running device's key store over "
                       "CryptoBackup, keeping every other record. Refuses a store that already holds any of "
                       "those records unless --replace. Matter reads them when commissioning asks for them, "
                       "with no restart." % (PASSCODE, DISCRIMINATOR))
    add_client_options(p)
    p.add_argument("--replace", action="store_true",
                   help="replace records of the same type and id that the store holds already")
    p.add_argument("--out", type=PATH, metavar="DIR", help=described(
                   "folder for the chain's certificates (root.pem, intermediate.pem, device.pem; no keys), "
                   "for openssl to check against (default: dev-identity in the run folder)", PATH))
    p.set_defaults(func=_verb)


def _verb(args):
    try:
        _crypto()
    except ProvisionError as e:
        return fail(VERB, str(e))
    if args.out:
        problem = out_problem(args.out)
        if problem is not None:
            return fail(VERB, problem, cli.EXIT_USAGE)
    return client_verb(_body)(args)


def _body(client, args):
    from ..client import ClientError

    out = Path(args.out) if args.out else Path(client.state()["run_dir"]) / "dev-identity"
    problem = None if args.out else out_problem(out)
    if problem is not None:
        return fail(VERB, problem, cli.EXIT_USAGE)
    print("%s: %s: the keys are made on this machine and the Matter passcode is the well-known test one"
          % (VERB, LABEL), file=sys.stderr, flush=True)
    try:
        der, pem, device_key = make_chain()
        records = identity_records(der, device_key)
        session = Session(client)
        area = session.read_area(Progress("reading"))
        image, replaced = new_area(area, records, args.replace)
    except (ProvisionError, DeviceError) as e:
        return fail(VERB, str(e))
    # The write starts with a wipe of the whole store: until it has been written again, this file is the
    # only copy of what the store held.
    try:
        # The store put back gives the device its old identity again, which restore takes only when told.
        back_options = MOVE_IDENTITY if keystore.device_certificate(area) is not None else ""
        kept = keep_area(client, VERB, "provision", area, back_options)
    except KeepFailed as e:
        return fail(VERB, str(e))
    back = ("the key store may be wiped or partly written: put it back with `%s`"
            % restore_command(kept, back_options))
    try:
        stored = session.write_area(image)
    except (DeviceError, ClientError) as e:
        return fail(VERB, "%s; %s" % (e, back))
    except KeyboardInterrupt:
        return fail(VERB, "interrupted; %s" % back)
    if stored != image:
        return fail(VERB, "the key store does not read back as written; %s" % back)
    try:
        _write_certificates(pem, out)
    except (OSError, ValueError) as e:
        return fail(VERB, "the records are in, but the certificates cannot be written to %s: %s"
                    % (out, getattr(e, "strerror", None) or e))
    print("%s: %s identity written: TLS chain (certificates in %s), Matter attestation, setup (passcode %d, "
          "discriminator %d) and device information%s; the store as it was is in %s" % (
              VERB, LABEL, out, PASSCODE, DISCRIMINATOR,
              "; replaced %d records" % len(replaced) if replaced else "", kept))
    print("%s: Matter reads these records when commissioning asks for them, with no restart; a device run "
          "without --matter starts Matter only with `kelu-host run --restart --matter`" % VERB)
    return cli.EXIT_OK
