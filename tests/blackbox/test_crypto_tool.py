"""The shell's `crypto` command, driven through `kelu-host shell` as a bench script drives it: its result lines
("RET: 0" / "RET: 1"), the key store's slots in the flash file, the refusals, generated keys and a CSR that
Debian's openssl checks, a wipe, the dump with its secret bytes masked, and a damaged slot."""

import re
import struct
import subprocess
import tempfile
import unittest
import zlib
from pathlib import Path

from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_shell import kelu_host_shell
from tests.blackbox.test_status_lights_verbs import ProductDaemon
from tests.blackbox.support.prerequisites import image_missing, requires

MAGIC = 0x5A454D42
HEADER = 28
USER = 0x4000
WRAP_UNSUPPORTED = 0x1CCA1
P256_KEY = "3b6d0f92c84e17a5d2093fb6e14c8a57092de6b1f3c5a8047b19e2d6c03f5a81"
USAGE = (b"Usage:\r\n"
         b"crypto <cmd> <args>\r\n"
         b"Cmd list:\r\n"
         b"\tcrypto wipe <partition> Clear crypto storage.\r\n"
         b"\tcrypto dump Dump crypto storage.\r\n"
         b"\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\n"
         b"\tcrypto write <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in Byte> Write key to NWP "
         b"flash\r\n"
         b"\tcrypto gen <partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP flash\r\n"
         b"\tcrypto gen_csr <partition> <id: in HEX> <reserved: in HEX> <subject_name> Generate CSR from NWP "
         b"flash\r\n"
         b"\tcrypto list <partition> List keys from NWP flash\r\n"
         b"\t\t<partition> 0-partition_main, 1-partition_user.\r\n")
PARTITION_USAGE = b"<partition> 0-partition_main, 1-partition_user\r\n"
WRITE_USAGE = b"usage: crypto write <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in byte>\r\n"
HEADING = b"\t<part>\t<type>\t<id>\r\n"


def slot_crc(header24, data):
    return zlib.crc32(header24 + data + bytes(996 - len(data))) & 0xFFFFFFFF


def key_data(out):
    """The bytes of a `crypto read`'s key_data lines."""
    block = out.split(b"key_data:\r\n", 1)[1].split(b"\r\n\r\n", 1)[0]
    return bytes.fromhex("".join(line.split(b": ", 1)[1].decode() for line in block.split(b"\r\n")))


@requires(image_missing(PRODUCT_IMAGE))
class CryptoToolTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = ProductDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def setUp(self):
        # Every test starts on an empty store.
        for partition in (0, 1):
            self.assertEqual(self.crypto("wipe %d" % partition)[-len(b"RET: 0\r\n"):], b"RET: 0\r\n")
        self.addCleanup(self.daemon.control, {"op": "fault", "kind": "clear"})

    def crypto(self, line):
        proc = kelu_host_shell(self.daemon.folder, "-c", "crypto " + line)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout

    def listing(self, partition):
        out = self.crypto("list %d" % partition)
        self.assertTrue(out.startswith(HEADING) and out.endswith(b"RET: 0\r\n"), out)
        return [tuple(int(v, 0) for v in m) for m in re.findall(rb"key:\t(\d+)\t(\d+)\t(0x[0-9A-F]{8})\r\n", out)]

    def flash(self, address, size):
        with open(self.daemon.run_dir / "flash.bin", "rb") as f:
            f.seek(address)
            return f.read(size)

    def no_wrap_engine(self):
        """The chip answers every wrap as one without a wrap engine."""
        reply = self.daemon.control({"op": "fault", "kind": "fail", "call": "sl_si91x_wrap",
                                     "status": WRAP_UNSUPPORTED, "count": 1000})
        self.assertTrue(reply["ok"], reply)

    def test_bare_and_unknown_words_print_the_usage_without_a_result_line(self):
        for line in ("", "foo"):
            with self.subTest(line=line):
                self.assertEqual(self.crypto(line), USAGE)

    def test_write_then_read_round_trip_and_the_slot_in_flash(self):
        data = bytes.fromhex(P256_KEY)
        self.assertEqual(self.crypto("write 0 8 11 0 32 " + P256_KEY), b"Key 0:8:11 write SUCCESS\r\nRET: 0\r\n")
        header = struct.pack("<IHHIIII", MAGIC, 0xFFFF, 32, 8, 0, 0x11, 0xFFFFFFFF)
        crc = slot_crc(header[:24], data)
        self.assertEqual(self.flash(0, HEADER + 32), header[:24] + struct.pack("<I", crc) + data)
        expected = (b"partition: 0\r\nmagic_number: 0x5a454d42\r\nkey_reserved: 0xFFFF\r\nkey_size: 32\r\n"
                    b"key_type: 8\r\nkey_type_name: VornHalCryptoKeyTypeEcdsaPriv256\r\nkey_flags: 0x00000000\r\n"
                    b"key_id: 0x00000011\r\nkey_reserved1: 0xFFFFFFFF\r\nkey_crc32: 0x%08X\r\nkey_data:\r\n"
                    b"00000000: %s\r\n\r\nKey 0:8:11 read SUCCESS\r\nRET: 0\r\n"
                    % (crc, b"".join(b"%02x " % b for b in data)))
        # The id is hexadecimal with or without its prefix.
        self.assertEqual(self.crypto("read 0 8 11"), expected)
        self.assertEqual(self.crypto("read 0 8 0x11"), expected)
        # The store only appends: the same key again is refused, with one result line.
        self.assertEqual(self.crypto("write 0 8 11 0 32 " + P256_KEY),
                         b"Key 0:8:11 write ERROR: Duplicate key\r\nRET: 1\r\n")
        self.assertEqual(self.crypto("read 0 8 12"), b"Key 0:8:12 read ERROR: Key not found\r\nRET: 1\r\n")

    def test_read_layout_of_32_and_33_bytes(self):
        # A full last line and a short one end alike: each data line, then one empty line.
        for size, key_id in ((32, "40"), (33, "41")):
            with self.subTest(size=size):
                data = bytes(range(size))
                self.assertIn(b"RET: 0", self.crypto("write 1 12 %s 0 %d %s" % (key_id, size, data.hex())))
                out = self.crypto("read 1 12 " + key_id)
                lines = out.split(b"key_data:\r\n", 1)[1].split(b"\r\n")
                self.assertEqual(lines[0], b"00000000: " + b"".join(b"%02x " % b for b in data[:32]))
                if size == 33:
                    self.assertEqual(lines[1], b"00000020: 20 ")
                self.assertEqual(lines[(size + 31) // 32:], [b"", b"Key 1:12:%s read SUCCESS" % key_id.encode(),
                                                             b"RET: 0", b""])
                self.assertEqual(key_data(out), data)

    def test_refusals_print_one_result_line_and_store_nothing(self):
        cases = [
            ("write 0 8 11 0 31 " + "ab" * 31,
             b"Invalid data length for selected key type\r\n" + WRITE_USAGE + b"RET: 1\r\n"),
            ("write 0 16 1 0 1 00", WRITE_USAGE + b"RET: 1\r\n"),
            ("write 256 8 11 0 32 " + P256_KEY, WRITE_USAGE + b"RET: 1\r\n"),
            ("write 0 3 1 0 0 ", b"Invalid data length\r\n" + WRITE_USAGE + b"RET: 1\r\n"),
            # The size is checked before the data.
            ("write 0 3 1 0 997 00", b"Invalid data length\r\n" + WRITE_USAGE + b"RET: 1\r\n"),
            ("write 0 3 1 0 2 abc", WRITE_USAGE + b"RET: 1\r\n"),
            ("write 0 3 1 0 2 abcg", WRITE_USAGE + b"RET: 1\r\n"),
            ("write 0 3 1x 0 2 abcd", WRITE_USAGE + b"RET: 1\r\n"),
            ("write 0 3 100000000 0 2 abcd", WRITE_USAGE + b"RET: 1\r\n"),
            ("list 2", b"crypto list: illegal option -- 2\r\nusage: crypto list " + PARTITION_USAGE + b"RET: 1\r\n"),
            ("list", b"usage: crypto list <partition> List keys from NWP flash.\r\nRET: 1\r\n"),
            ("read", b"usage: crypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\nRET: 1\r\n"),
            ("read 0 8", b"usage: crypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\nRET: 1\r\n"),
            ("wipe x", b"crypto wipe: illegal option -- x\r\nusage: crypto wipe " + PARTITION_USAGE + b"RET: 1\r\n"),
            ("wipe", b"usage: crypto wipe " + PARTITION_USAGE + b"RET: 1\r\n"),
            ("gen", b"usage: crypto gen <partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP "
                    b"flash.\r\nRET: 1\r\n"),
            ("gen 0 8", b"usage: crypto gen <partition> <type> <id: in HEX> <wrap: 0 or 1> Generate key from NWP "
                        b"flash.\r\nRET: 1\r\n"),
            ("gen 01x 8 1 0", b"crypto gen: illegal option -- 01x\r\nusage: crypto gen " + PARTITION_USAGE +
             b"RET: 1\r\n"),
            ("gen_csr 0", b"usage: crypto gen_csr <partition> <id: in HEX> <reserved: in HEX> <subject_name> "
                          b"Generate CSR from NWP flash.\r\nRET: 1\r\n"),
            ("gen_csr 0 1 0 CN=" + "x" * 300, b"usage: crypto gen_csr <partition> <id: in HEX> <reserved: in HEX> "
                                              b"<subject_name> Generate CSR from NWP flash.\r\nRET: 1\r\n"),
            ("gen 0 9 1 0", b"Error: Unsupported key type: 9\r\nRET: 1\r\n"),
            ("gen 0 16 1 0", b"Error: Unsupported key type: 16\r\nRET: 1\r\n"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.crypto(line), expected)
        self.assertEqual(self.listing(0), [])
        self.assertEqual(self.listing(1), [])

    def test_hex_ids_take_only_a_0x_prefix(self):
        # "0bad" is the hexadecimal number 0xBAD, not 0xAD after a binary prefix.
        self.assertEqual(self.crypto("write 1 12 0bad 0 1 00"), b"Key 1:12:BAD write SUCCESS\r\nRET: 0\r\n")
        self.assertEqual(self.listing(1), [(1, 12, 0xBAD)])
        self.assertIn(b"Key 1:12:BAD read SUCCESS", self.crypto("read 1 12 0xbad"))

    def test_gen_stores_the_pair_and_a_refused_wrap_stores_nothing(self):
        self.assertEqual(self.crypto("gen 0 8 5 0"), b"Generated public key successfully\r\n"
                                                     b"Generated private key successfully\r\n"
                                                     b"Key 0:8:5 write SUCCESS\r\nRET: 0\r\n")
        self.assertEqual(self.listing(0), [(0, 10, 5), (0, 8, 5)])
        # The public key is the private key's.
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.hazmat.primitives import serialization
        private = int.from_bytes(key_data(self.crypto("read 0 8 5")), "big")
        public = ec.derive_private_key(private, ec.SECP256R1()).public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        self.assertEqual(key_data(self.crypto("read 0 10 5")), public)
        # A wrapped key carries its flag; its bytes are the wrapped form.
        self.assertIn(b"Key 0:7:6 write SUCCESS", self.crypto("gen 0 7 6 1"))
        self.assertIn(b"key_flags: 0x00000001\r\n", self.crypto("read 0 7 6"))
        # No wrap engine: refused before anything is stored, so the id stays free.
        self.no_wrap_engine()
        self.assertEqual(self.crypto("gen 0 8 7 1"), b"Error: Key wrapping is unsupported\r\nRET: 1\r\n")
        self.assertEqual(self.crypto("write 0 0 8 1 16 " + "11" * 16),
                         b"Wrapping the key\r\nKey wrapping is unavailable on this device\r\n" + WRITE_USAGE +
                         b"RET: 1\r\n")
        self.assertEqual(self.listing(0), [(0, 10, 5), (0, 8, 5), (0, 9, 6), (0, 7, 6)])

    def test_gen_csr_stores_three_records_and_openssl_verifies_the_request(self):
        out = self.crypto("gen_csr 0 20 0")
        self.assertEqual(out, b"Warning: Subject name is required for CSR generation\r\n"
                              b"Using default subject name: CN=Default Subject, O=Default Org, C=Default Country\r\n"
                              b"Key 0:10:20 write pub key SUCCESS\r\nRET: 0\r\n"
                              b"Generated public key successfully\r\n"
                              b"Key 0:11:20 write CSR SUCCESS\r\nRET: 0\r\n"
                              b"Generated CSR successfully\r\n"
                              b"Generated private key successfully\r\n"
                              b"Key 0:8:20 write private key SUCCESS\r\nRET: 0\r\n")
        self.assertEqual(self.listing(0), [(0, 10, 0x20), (0, 11, 0x20), (0, 8, 0x20)])
        self.assertIn(b"key_flags: 0x00000001\r\n", self.crypto("read 0 8 20"))
        self.assertIn(b"Key 1:11:21 write CSR SUCCESS", self.crypto("gen_csr 1 21 0 CN=Bench 7, O=Kelu"))
        for partition, key_id, subject in ((0, "20", "CN = Default Subject, O = Default Org, C = Default Country"),
                                           (1, "21", "CN = Bench 7, O = Kelu")):
            with self.subTest(key_id=key_id), tempfile.TemporaryDirectory() as folder:
                der = Path(folder) / "csr.der"
                der.write_bytes(key_data(self.crypto("read %d 11 %s" % (partition, key_id))))
                proc = subprocess.run(["openssl", "req", "-inform", "DER", "-in", str(der), "-verify", "-noout",
                                       "-subject", "-pubkey"], capture_output=True, text=True)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn("subject=" + subject, proc.stdout)
                self.assertRegex(proc.stdout + proc.stderr, r"[Vv]erif(y|ication) OK")
                # The request carries the stored public key.
                pub = key_data(self.crypto("read %d 10 %s" % (partition, key_id)))
                self.assertEqual(len(pub), 65)
                from cryptography.hazmat.primitives import serialization
                pem = serialization.load_pem_public_key(proc.stdout[proc.stdout.index("-----BEGIN"):].encode())
                self.assertEqual(pem.public_bytes(serialization.Encoding.X962,
                                                  serialization.PublicFormat.UncompressedPoint), pub)

    def test_wipe_clears_one_partition(self):
        for line in ("write 0 12 1 0 1 01", "write 1 12 2 0 1 02", "write 1 12 3 0 1 03"):
            self.assertIn(b"RET: 0", self.crypto(line))
        self.assertEqual(self.crypto("wipe 1"), b"Wipe NWP flash partition_user\r\nRET: 0\r\n")
        self.assertEqual(self.crypto("list 1"), HEADING + b"RET: 0\r\n")
        self.assertEqual(self.listing(0), [(0, 12, 1)])
        self.assertEqual(self.flash(USER, 0x1000), b"\xff" * 0x1000)
        self.assertEqual(self.crypto("wipe 0"), b"Wipe NWP flash partition_main\r\nRET: 0\r\n")
        self.assertEqual(self.listing(0), [])
        reply = self.daemon.control({"op": "fault", "kind": "fail", "call": "sl_si91x_command_to_write_common_flash",
                                     "status": 0x21})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(self.crypto("wipe 1"), b"Error: Failed to wipe NWP flash partition_user: 0x00000021\r\n"
                                                b"RET: 1\r\n")

    def test_dump_shows_the_store_with_secret_bytes_masked(self):
        public = "04" + "5a" * 64
        self.assertIn(b"RET: 0", self.crypto("write 1 8 31 0 32 " + P256_KEY))
        self.assertIn(b"RET: 0", self.crypto("write 1 10 31 0 65 " + public))
        out = self.crypto("dump")
        lines = out.split(b"\r\n")
        self.assertEqual(lines[-2:], [b"RET: 0", b""])
        headers = [line for line in lines if line.startswith(b"Read data from NWP flash address:: ")]
        self.assertEqual(headers, [b"Read data from NWP flash address:: 0x%08x" % (i * 1024) for i in range(20)])
        data = [line for line in lines if re.fullmatch(rb"[0-9a-f]{8}: ((\*\*|[0-9a-f]{2}) ){32}", line)]
        self.assertEqual(len(data), 640)
        self.assertEqual([int(line[:8], 16) for line in data], [32 * i for i in range(640)])
        self.assertEqual(len(lines), 20 + 640 + 2)
        # The slots as the dump shows them: headers and the public key in the clear, the private key's
        # 32 bytes masked.
        shown = b"".join(line[10:] for line in data).split(b" ")[:-1]
        user = shown[USER:USER + 2 * HEADER + 32 + 65]
        self.assertEqual(bytes.fromhex(b"".join(user[:HEADER]).decode()), self.flash(USER, HEADER))
        self.assertEqual(user[HEADER:HEADER + 32], [b"**"] * 32)
        self.assertEqual(b"".join(user[2 * HEADER + 32:]).decode(), public)
        self.assertNotIn(P256_KEY[:16].encode(), b"".join(shown))
        self.assertEqual(shown[0x1000], b"ff")

    def test_dump_stops_at_a_read_error(self):
        since = self.daemon.control({"op": "call_log", "since": 0})["next"]
        reply = self.daemon.control({"op": "fault", "kind": "fail", "call": "sl_si91x_command_to_read_common_flash",
                                     "status": 0x1BB01, "after": 5, "count": 1000})
        self.assertTrue(reply["ok"], reply)
        # Every read from the sixth on fails while the dump runs: the supervisor's polls may take some.
        try:
            out = self.crypto("dump")
        finally:
            self.assertTrue(self.daemon.control({"op": "fault", "kind": "clear",
                                                 "call": "sl_si91x_command_to_read_common_flash"})["ok"])
        calls = [c for c in self.daemon.control({"op": "call_log", "since": since,
                                                 "call": "sl_si91x_command_to_read_common_flash"})["calls"]
                 if c["thread"] == "crypto"]
        # The supervisor polls the store meanwhile: count the dump's own reads before the failing one.
        good = next(i for i, c in enumerate(calls) if c["status"] != 0)
        self.assertEqual(calls[good]["status"], 0x1BB01)
        self.assertLessEqual(good, 5)
        self.assertEqual(out.count(b"Read data from NWP flash address:: "), good)
        self.assertEqual(len(re.findall(rb"\r\n[0-9a-f]{8}: ", b"\r\n" + out)), 32 * good)
        self.assertTrue(out.endswith(b"Error: Failed to read from NWP flash:: 0x0001bb01\r\nRET: 1\r\n"), out[-200:])

    def test_a_damaged_slot_is_reported_as_a_crc_error(self):
        self.assertIn(b"RET: 0", self.crypto("write 1 12 51 0 4 01020304"))
        self.assertIn(b"RET: 0", self.crypto("write 1 12 52 0 4 05060708"))
        reply = self.daemon.control({"op": "fault", "kind": "flash_flip", "address": USER + HEADER + 1, "mask": 0x10})
        self.assertTrue(reply["ok"], reply)
        # The listing reports the damaged slot, goes on to the key behind it, and closes with RET: 1.
        self.assertEqual(self.crypto("list 1"), HEADING + b"Key 1:12:51 read ERROR: CRC error\r\n"
                         b"key:\t1\t12\t0x00000052\r\nRET: 1\r\n")
        self.assertEqual(self.crypto("read 1 12 51"), b"Key 1:12:51 read ERROR: CRC error\r\nRET: 1\r\n")
        # The slot behind it stays readable.
        self.assertEqual(key_data(self.crypto("read 1 12 52")), bytes([5, 6, 7, 8]))


if __name__ == "__main__":
    unittest.main()
