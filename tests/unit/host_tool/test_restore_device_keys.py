"""kelu-host restore and the device key: a backup whose device key (type 8, id 17 of Main) the device could not
sign with is refused before the device is touched, --accept-damaged or not, and a backup it signs with is
written with a line saying what the store holds. The images are built here from the slot layout, with keys
and certificates made by python3-cryptography; the device side is a stand-in Session."""

import datetime
import struct
import sys
import unittest
import zlib
from unittest import mock

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from kelu_host import cli, keystore
from tests.unit.host_tool.offline import FakeRestoreSession, RestoreCase, signer

KEY, CERT, PUB224 = 8, 12, 9
# The order of P-256's base point (FIPS 186-4, D.1.2.3).
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def setUpModule():
    cli.build_parser()


def slot(key_type, key_id, data, flags=0):
    head = struct.pack("<IHHIIII", 0x5A454D42, 0xFFFF, len(data), key_type, flags, key_id, 0xFFFFFFFF)
    return head + struct.pack("<I", zlib.crc32(data.ljust(996, b"\0"), zlib.crc32(head))) + data


def area(*main, user=b""):
    return b"".join(main).ljust(0x4000, b"\xff") + user.ljust(0x1000, b"\xff")


def certificate(key, name):
    """A self-signed P-256 certificate of key, DER."""
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def scalar(key):
    return key.private_numbers().private_value.to_bytes(32, "big")


DEVICE = ec.generate_private_key(ec.SECP256R1())
OTHER = ec.generate_private_key(ec.SECP256R1())
INTERMEDIATE_SLOT = slot(CERT, 16, certificate(OTHER, "intermediate"))
CERT_SLOT = slot(CERT, 17, certificate(DEVICE, "device"))
KEY_SLOT = slot(KEY, 17, scalar(DEVICE))
IDENTITY = (INTERMEDIATE_SLOT, CERT_SLOT)
SETUP = slot(14, 0, b"SPAKE2P Key Salt")
KEY_AT = len(INTERMEDIATE_SLOT) + len(CERT_SLOT)


def last_byte_erased(whole):
    """The slot with a data byte changed and its last byte read as erased, its CRC as it was: what a cut
    leaves, or damage."""
    b = bytearray(whole)
    b[28] ^= 0x01
    b[-1] = 0xFF
    return bytes(b)


def flipped(whole, at):
    b = bytearray(whole)
    b[at] ^= 0x01
    return bytes(b)


class RestoreDeviceKeyTest(RestoreCase):
    def test_a_device_key_the_device_cannot_sign_with_is_refused(self):
        at = "slot at 0x%04X (partition Main, type 8, id 17)" % KEY_AT
        damaged_last = last_byte_erased(KEY_SLOT)
        cases = [
            # (name, the slots of Main, what the refusal says)
            *[("%d bytes" % size, (*IDENTITY, slot(KEY, 17, (bytes(range(1, 256)) * 4)[:size])),
               "%s) is %d bytes" % (at, size)) for size in (0, 1, 5, 31, 33, 64, 996)],
            ("scalar 0", (*IDENTITY, slot(KEY, 17, bytes(32))), "%s) is not a P-256 private key: its scalar is 0"
             % at),
            ("scalar 0xFF..FF", (*IDENTITY, slot(KEY, 17, b"\xff" * 32)), "its scalar is n or above"),
            ("scalar n", (*IDENTITY, slot(KEY, 17, N.to_bytes(32, "big"))), "its scalar is n or above"),
            ("a bad slot before the good one", (*IDENTITY, slot(KEY, 17, b"\x05" * 5), KEY_SLOT),
             "%s) is 5 bytes" % at),
            ("a second good slot", (*IDENTITY, KEY_SLOT, KEY_SLOT), "a second device-key slot"),
            ("re-typed", (*IDENTITY, slot(PUB224, 17, scalar(DEVICE))),
             "has no device key (type 8, id 17) to sign with; the slot at 0x%04X (partition Main, type 9, id 17)"
             % KEY_AT),
            ("damaged, its last byte 0xFF", (*IDENTITY, damaged_last), "reads it as an append a cut left unfinished"),
            # Its last byte changed, and not to 0xFF: it cannot read as unfinished.
            ("damaged", (*IDENTITY, KEY_SLOT[:-1] + bytes((KEY_SLOT[-1] ^ (0x01 if KEY_SLOT[-1] != 0xFE else 0x02),))),
             "damaged device key stops"),
            ("not the certificate's", (*IDENTITY, slot(KEY, 17, scalar(OTHER))),
             "is not the device certificate's"),
            ("a certificate that is none", (slot(CERT, 17, b"\x30\x03\x02\x01\x01"), KEY_SLOT),
             "is not a DER X.509 certificate of a P-256 key"),
        ]
        for name, main, text in cases:
            for options in ((), ("--accept-damaged",)):
                with self.subTest(name, options=options):
                    FakeRestoreSession.written = []
                    rc, out, err = self.restore(area(*main), *options)
                    lines = err.strip().splitlines()
                    self.assertEqual((rc, out, len(lines)), (cli.EXIT_USAGE, "", 1), err)
                    self.assertIn(text, lines[0])
                    self.assertTrue(lines[0].endswith("; nothing changed"), err)
                    self.assertEqual(FakeRestoreSession.written, [])

    def test_accept_damaged_writes_no_damaged_slot_where_main_holds_no_device_key(self):
        # The device's lookup of a key it does not find reports the damage it met on the way.
        for main, written in (((flipped(SETUP, 40),), False), ((flipped(SETUP, 40), KEY_SLOT), True),
                              ((), True)):
            with self.subTest(slots=len(main)):
                FakeRestoreSession.written = []
                image = area(*main, user=flipped(SETUP, 40))
                rc, out, err = self.restore(image, "--accept-damaged")
                if written:
                    self.assertEqual((rc, FakeRestoreSession.written), (0, [image]), err)
                    continue
                self.assertEqual((rc, FakeRestoreSession.written), (cli.EXIT_USAGE, []), err)
                self.assertIn("the damaged slot at 0x0000 (partition Main, type 14, id 0) lies in Main, which holds "
                              "no device key", err)

    def test_a_store_the_device_signs_with_is_written_saying_what_it_holds(self):
        self.sign = signer(unwraps_to=DEVICE)
        wrapped = slot(KEY, 17, b"\xff" * 32, flags=1)  # sealed by the device's engine: not a scalar here
        verified = "the device certificate's: the device's signature verifies with it"
        cases = [
            ("the identity", area(*IDENTITY, KEY_SLOT, user=SETUP),
             "4 records; the device's TLS identity is whole, its key %s" % verified),
            ("its key wrapped", area(*IDENTITY, wrapped),
             "3 records; the device's TLS identity is whole, its key (wrapped) %s" % verified),
            ("scalar 1, no certificate", area(slot(KEY, 17, (1).to_bytes(32, "big"))),
             "1 record; the device's TLS identity is not whole: no intermediate certificate and no device "
             "certificate"),
            ("scalar n - 1, no certificate", area(slot(KEY, 17, (N - 1).to_bytes(32, "big")), SETUP),
             "2 records; the device's TLS identity is not whole"),
            ("no identity", area(SETUP), "1 record, no TLS identity of the device"),
            ("a key behind an unfinished append of another", area(INTERMEDIATE_SLOT, last_byte_erased(SETUP),
                                                                   CERT_SLOT, KEY_SLOT),
             "3 records; the device's TLS identity is whole"),
        ]
        for name, image, text in cases:
            with self.subTest(name):
                FakeRestoreSession.written = []
                rc, out, err = self.restore(image)
                self.assertEqual(rc, 0, err)
                self.assertEqual(FakeRestoreSession.written, [image])
                self.assertIn("restored into the key store and checked; it holds %s" % text, out)

    def test_a_key_whose_signature_does_not_verify_is_reported_with_the_kept_store(self):
        # A flag in a file proves nothing: what the device signs with decides.
        before = area(*IDENTITY, KEY_SLOT, user=SETUP)
        cases = [
            ("wrapped, its bytes zeroed", slot(KEY, 17, bytes(32), flags=1), signer(unwraps_to=OTHER),
             "the device's signature does not verify with the device certificate"),
            ("another device's key flagged wrapped", slot(KEY, 17, scalar(OTHER), flags=1), signer(unwraps_to=OTHER),
             "the device's signature does not verify with the device certificate"),
            ("wrapped, the device cannot unwrap it", slot(KEY, 17, bytes(32), flags=1), signer(unwraps_to=None),
             "the device failed to sign with its key (ErrorInternal)"),
        ]
        for name, key_slot, sign, text in cases:
            with self.subTest(name):
                FakeRestoreSession.written, FakeRestoreSession.current, self.sign = [], before, sign
                for old in self.kept():
                    old.unlink()
                image = area(*IDENTITY, key_slot)
                rc, out, err = self.restore(image)
                self.assertEqual((rc, out, FakeRestoreSession.written), (cli.EXIT_LINK_ERROR, "", [image]), err)
                (kept,) = self.kept()
                self.assertEqual(kept.read_bytes(), before)
                line = err.strip().splitlines()[-1]
                self.assertIn(text, line)
                self.assertTrue(line.endswith("the store as it was is in %s (`kelu-host restore %s` puts it back)"
                                              % (kept, kept)), err)

    def test_another_devices_identity_is_refused_unless_moved_and_the_old_store_is_kept(self):
        theirs = ec.generate_private_key(ec.SECP256R1())
        ours = area(*IDENTITY, KEY_SLOT, user=SETUP)
        other = area(INTERMEDIATE_SLOT, slot(CERT, 17, certificate(theirs, "other device")), slot(KEY, 17,
                                                                                                 scalar(theirs)))
        FakeRestoreSession.current = ours
        rc, out, err = self.restore(other)
        lines = err.strip().splitlines()
        self.assertEqual((rc, out, len(lines), FakeRestoreSession.written, self.kept()),
                         (cli.EXIT_USAGE, "", 1, [], []), err)
        self.assertIn("holds another device's identity: the device's certificate is CN=device (fingerprint "
                      "SHA-256 ", lines[0])
        self.assertIn("the file's CN=other device (fingerprint SHA-256 ", lines[0])
        self.assertTrue(lines[0].endswith("--move-identity gives the device the file's (moving an identity to new "
                                          "hardware), and two devices then share one; nothing changed"), err)
        rc, out, err = self.restore(other, "--move-identity")
        self.assertEqual((rc, FakeRestoreSession.written), (0, [other]), err)
        self.assertIn("signature verifies with it", out)
        (kept,) = self.kept()
        self.assertEqual(kept.read_bytes(), ours)
        self.assertEqual(kept.stat().st_mode & 0o777, 0o600)
        # Putting the old store back moves the identity again, so the line names the option it needs.
        self.assertIn("the key store as it was is kept in %s (`kelu-host restore --move-identity %s` puts it back)"
                      % (kept, kept), err)
        # The device's own identity again, a device with none yet, and a store that takes it away: no refusal.
        for current, image in ((ours, ours), (b"\xff" * 0x5000, other), (ours, area(SETUP))):
            FakeRestoreSession.current = current
            rc, out, err = self.restore(image)
            self.assertEqual(rc, 0, err)

    def test_without_python3_cryptography_one_line_names_the_package(self):
        hidden = {name: None for name in ("cryptography", "cryptography.x509", "cryptography.hazmat",
                                          "cryptography.hazmat.primitives",
                                          "cryptography.hazmat.primitives.asymmetric")}
        with mock.patch.dict(sys.modules, hidden):
            rc, out, err = self.restore(area(*IDENTITY, KEY_SLOT))
            self.assertEqual((rc, out), (cli.EXIT_LINK_ERROR, ""), err)
            self.assertEqual(err.strip().splitlines(), [
                "kelu-host restore: python3-cryptography is not installed (Debian's python3-cryptography "
                "package): it checks the device key against the device certificate; nothing changed"])
            self.assertEqual(FakeRestoreSession.written, [])
            # A store without the certificate needs no package.
            rc, out, err = self.restore(area(KEY_SLOT))
            self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
