"""The shell's `crypto_test` sub-shell over the link: every self-test passing with and without the chip's
key-wrap engine, failing visibly when the accelerators give an error or a wrong result, and its ECDSA
signature and certificate signing request checked by Debian's openssl."""

import re
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_shell import DISCONNECT, PROMPT, SPAWN, CliPeer
from tests.blackbox.test_status_lights_verbs import ProductDaemon
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 60.0
SUB_PROMPT = b"\r\ncrypto_test>: "
WRAP_UNSUPPORTED = 0x1CCA1
TESTS = ("aes", "ecdsa", "hmac", "sha", "mbedtls_edsa", "csr")
P256_PUBLIC = ("047a157ebce612dd29121ad901df71d1e3ceada7c066c30882ddfda97f87722f637505c9c1155e2c7f6aaeaa597a55bd"
               "8f19828835b59c7bd3267df66e9285efc1")
MESSAGE = b"KELU Pane self-test message 0001"
BANNER = (b"crypto_test\r\n\r\n+-------------------------------+\r\n| Welcome to crypto test shell! |\r\n"
          b"+-------------------------------+\r\n\r\n")


@requires(image_missing(PRODUCT_IMAGE))
class CryptoTestToolTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = ProductDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def setUp(self):
        self.client = self.daemon.client()
        self.addCleanup(self.client.close)
        self.peer = CliPeer(self.client)
        self.addCleanup(self.daemon.control, {"op": "fault", "kind": "clear"})

    def fault(self, **request):
        reply = self.daemon.control(dict(op="fault", **request))
        self.assertTrue(reply["ok"], reply)

    def no_wrap_engine(self):
        self.fault(kind="fail", call="sl_si91x_wrap", status=WRAP_UNSUPPORTED, count=1000)

    def enter(self):
        self.peer.send(SPAWN)
        at = self.peer.wait_for(PROMPT)
        self.peer.type(b"crypto_test\r")
        end = self.peer.wait_for(SUB_PROMPT, at, WAIT)
        self.assertEqual(bytes(self.peer.stream[at:end]), BANNER + SUB_PROMPT)
        return end

    def run_test(self, at, name):
        """One self-test in the sub-shell: its output (without the echo and the prompt) and the new offset."""
        self.peer.type(name.encode() + b"\r")
        end = self.peer.wait_for(SUB_PROMPT, at, WAIT)
        out = bytes(self.peer.stream[at:end - len(SUB_PROMPT)])
        self.assertTrue(out.startswith(name.encode() + b"\r\n"), out[:100])
        return out[len(name) + 2:].decode("latin-1"), end

    def leave(self, at):
        mark = len(self.daemon.log())
        self.peer.type(b"exit\r")
        self.peer.wait_for(b"exit\r\n" + PROMPT, at, WAIT)
        deadline = time.monotonic() + WAIT
        while b"[CryptoTestApp] \x1b[0mStopping" not in self.daemon.log()[mark:]:
            self.assertLess(time.monotonic(), deadline, "no Stopping line")
            time.sleep(0.05)
        self.peer.send(DISCONNECT)
        self.peer.wait_disconnect()

    def run_all(self, names=TESTS):
        at = self.enter()
        outputs = {}
        for name in names:
            outputs[name], at = self.run_test(at, name)
        self.leave(at)
        return outputs

    def assert_result(self, out, result):
        # A line of its own, after a line end or a colour reset.
        self.assertRegex(out, r"(\r\n|\x1b\[0m)%s\r\n$" % result)

    def test_every_self_test_passes_with_key_wrapping(self):
        out = self.run_all()
        for name in TESTS:
            with self.subTest(name=name):
                self.assert_result(out[name], "SUCCESS")
                self.assertNotIn("failed", out[name])
                self.assertNotIn("unsupported", out[name])
        # Three key sizes, three modes, raw and wrapped.
        self.assertEqual(len(re.findall(r"\x1b\[32mVornHalCryptoAesMode(ECB|CTR|CBC)(, Wrap key)? mode success",
                                        out["aes"])), 18)
        self.assertEqual(out["aes"].count("Wrapped key =\tAES-"), 3)
        self.assertEqual(out["ecdsa"].count("\x1b[32mECDSA mode success"), 12)
        self.assertIn("\x1b[32m ECDSA signature_test success\x1b[0m\r\n", out["ecdsa"])
        self.assertEqual(out["hmac"].count(" mode success"), 8)
        self.assertEqual(re.findall(r"\x1b\[32m(SHA\d+) mode success", out["sha"]),
                         ["SHA1", "SHA256", "SHA384", "SHA512", "SHA224"])
        # The message line shows 112 characters and the terminating zero.
        self.assertRegex(out["sha"], r"Message =\t\t(?:[0-9A-F]{2}){112}00\r\n")
        edsa = out["mbedtls_edsa"]
        self.assertEqual(edsa.count("\x1b[32mSignature Verification with Public Key Success"), 2)
        self.assertIn("Wrapped Key: ", edsa)
        self.assertIn("Crypto MbedTLS ECDSA done\r\n", edsa)

    def test_without_a_wrap_engine_the_raw_parts_pass_alone(self):
        self.no_wrap_engine()
        out = self.run_all()
        unsupported = "\x1b[33mKey wrapping is unsupported\r\n\x1b[0m"
        self.assertEqual(out["aes"].count(unsupported), 3)
        self.assertEqual(len(re.findall(r"mode success", out["aes"])), 9)
        self.assertNotIn("Wrap key", out["aes"])
        for name in ("ecdsa", "hmac"):
            self.assertEqual(out[name].count(unsupported), 1)
            self.assertNotIn("wrap on test", out[name])
        self.assertEqual(out["ecdsa"].count("\x1b[32mECDSA mode success"), 6)
        self.assertEqual(out["hmac"].count(" mode success"), 4)
        edsa = out["mbedtls_edsa"]
        # Signed and verified with the raw key; the wrapped part is reported skipped.
        self.assertEqual(edsa.count("\x1b[32mSignature Verification with Public Key Success"), 1)
        self.assertTrue(edsa.endswith("\x1b[31mwrap key operation failed (status = 7)\x1b[0m\r\n"
                                      "\x1b[33mWrapped key sign and verify SKIPPED\x1b[0m\r\nSUCCESS\r\n"), edsa[-300:])
        self.assertNotIn("done", edsa)
        for name in TESTS:
            with self.subTest(name=name):
                self.assert_result(out[name], "SUCCESS")

    def test_accelerator_faults_fail_their_test(self):
        # (fault, test, the failing step's line)
        cases = [
            # The third AES command is the 128-bit key's CTR encryption.
            (dict(kind="fail", call="sl_si91x_aes", status=0x21, after=2), "aes",
             "\x1b[31mAES encrypt operation failed (status = 9)\x1b[0m\r\n"),
            (dict(kind="crypto_wrong", call="sl_si91x_aes"), "aes",
             "\x1b[31mVornHalCryptoAesModeECB mode failed\r\n\x1b[0m"),
            # The stored signature's check is the test's first ECDSA command: its verdict comes back wrong.
            (dict(kind="crypto_wrong", call="sl_si91x_ecdsa"), "ecdsa",
             "\x1b[31mECDSA verify operation failed (status = 1)\x1b[0m\r\n"),
            (dict(kind="crypto_wrong", call="sl_si91x_hmac"), "hmac", "\x1b[31mHMAC_SHA1 mode failed\x1b[0m\r\n"),
            (dict(kind="crypto_wrong", call="sl_si91x_sha"), "sha", "\x1b[31mSHA1 mode failed\x1b[0m\r\n"),
            (dict(kind="fail", call="sl_si91x_wrap", status=0x21), "hmac",
             "\x1b[31mKey wrapping check failed\r\n\x1b[0m"),
            # The wrapped key signs on the accelerator: a damaged signature is refused.
            (dict(kind="crypto_wrong", call="sl_si91x_ecdsa"), "mbedtls_edsa",
             "\x1b[31mSign Message with Private key Failed with error: 0x"),
            # A wrap engine that fails (not one that is absent) fails the test.
            (dict(kind="fail", call="sl_si91x_wrap", status=0x21), "mbedtls_edsa",
             "\x1b[31mwrap key operation failed (status = 9)\x1b[0m\r\n"),
        ]
        at = self.enter()
        for fault, name, line in cases:
            with self.subTest(fault=fault, name=name):
                self.fault(**fault)
                out, at = self.run_test(at, name)
                self.assertIn(line, out)
                self.assert_result(out, "FAIL")
                self.fault(kind="clear")
        self.leave(at)

    def test_openssl_checks_the_signature_and_the_request(self):
        out = self.run_all(("ecdsa", "csr"))
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(P256_PUBLIC))
        # The first signature after the P-256 raw-key heading is SHA-256's.
        p256 = out["ecdsa"].split("ECDSA SECP256R1 key wrap off test", 1)[1]
        signature = re.search(r"ECDSA SHA256 mode\r\nSignature =\t([0-9A-F]+)\r\n", p256).group(1)
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "pub.pem").write_bytes(key.public_bytes(serialization.Encoding.PEM,
                                                              serialization.PublicFormat.SubjectPublicKeyInfo))
            (folder / "msg.bin").write_bytes(MESSAGE)
            (folder / "sig.der").write_bytes(bytes.fromhex(signature))
            proc = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(folder / "pub.pem"), "-signature",
                                   str(folder / "sig.der"), str(folder / "msg.bin")], capture_output=True, text=True)
            self.assertEqual((proc.returncode, proc.stdout.strip()), (0, "Verified OK"), proc.stderr)

            csr = out["csr"]
            pem = re.search(r"-----BEGIN CERTIFICATE REQUEST-----\n.*?-----END CERTIFICATE REQUEST-----\n", csr,
                            re.S).group(0)
            (folder / "csr.pem").write_text(pem)
            proc = subprocess.run(["openssl", "req", "-in", str(folder / "csr.pem"), "-verify", "-noout", "-subject"],
                                  capture_output=True, text=True)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn("subject=CN = SELF-TEST Mvid:FFF1 Mpid:8005", proc.stdout)
            self.assertRegex(proc.stdout + proc.stderr, r"[Vv]erif(y|ication) OK")
            # The DER lines hold the same request, 16 bytes a line.
            size = int(re.search(r"CSR in DER format, size: (\d+) bytes\r\n\r\n", csr).group(1))
            block = csr.split(" bytes\r\n\r\n", 1)[1].rsplit("SUCCESS", 1)[0]
            rows = [row for row in block.split("\r\n") if row]
            self.assertEqual(len(rows), (size + 15) // 16)
            self.assertTrue(all(len(row.split()) == 16 for row in rows[:-1]), rows)
            # A request of its own (signed again), as valid.
            (folder / "csr.der").write_bytes(bytes.fromhex("".join(rows)))
            self.assertEqual(len((folder / "csr.der").read_bytes()), size)
            proc = subprocess.run(["openssl", "req", "-inform", "DER", "-in", str(folder / "csr.der"), "-verify",
                                   "-noout", "-subject"], capture_output=True, text=True)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn("subject=CN = SELF-TEST Mvid:FFF1 Mpid:8005", proc.stdout)


if __name__ == "__main__":
    unittest.main()
