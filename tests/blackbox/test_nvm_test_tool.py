"""The shell's `nvm_test` sub-shell over the link: reading, writing and deleting objects of the object store
with their refusals, erasing it, and the self-test, which leaves the BLE bond's object and the Matter
settings alone."""

import unittest

from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_shell import DISCONNECT, PROMPT, SPAWN, CliPeer
from tests.blackbox.test_status_lights_verbs import ProductDaemon
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 30.0
SUB_PROMPT = b"\r\nnvm_test>: "
BANNER = (b"\r\n+----------------------------+\r\n| Welcome to nvm test shell! |\r\n"
          b"+----------------------------+\r\n\r\n"
          b"Read the manual: https://docs.silabs.com/gecko-platform/latest/platform-driver/nvm3\r\n"
          b"Read the manual: https://www.silabs.com/documents/public/application-notes/"
          b"an1135-using-third-generation-nonvolatile-memory.pdf\r\n")
WRITE_USAGE = b"Usage: write <key> <hex data>\r\n"
BOND_KEY = 0x10001
MATTER_KEY = 0x87200
SELF_TEST = b"Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nCounter 0x10002 OK\r\n"


@requires(image_missing(PRODUCT_IMAGE))
class NvmTestToolTest(unittest.TestCase):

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
        self.peer.send(SPAWN)
        at = self.peer.wait_for(PROMPT)
        self.peer.type(b"nvm_test\r")
        self.at = self.peer.wait_for(SUB_PROMPT, at, WAIT)
        self.assertEqual(bytes(self.peer.stream[at:self.at]), b"nvm_test\r\n" + BANNER + SUB_PROMPT)
        self.addCleanup(self.leave)
        self.assertEqual(self.run_line("erase"), b"Erasing nvm storage...\r\nSuccessfully erased nvm storage\r\n")

    def leave(self):
        self.peer.type(b"exit\r")
        self.peer.wait_for(b"exit\r\n" + PROMPT, self.at, WAIT)
        self.peer.send(DISCONNECT)
        self.peer.wait_disconnect()

    def run_line(self, line):
        """One line in the sub-shell: what it printed, without the echo and the prompt."""
        self.peer.type(line.encode() + b"\r")
        end = self.peer.wait_for(SUB_PROMPT, self.at, WAIT)
        out = bytes(self.peer.stream[self.at:end - len(SUB_PROMPT)])
        self.at = end
        self.assertTrue(out.startswith(line.encode() + b"\r\n"), out)
        return out[len(line) + 2:]

    def test_read_write_and_delete(self):
        hundred = bytes(range(100)).hex()
        # (line, exact output)
        cases = [
            ("write 65536 0102ff", b"Wrote 3 bytes to key 0x10000\r\n"),
            # Two digits a byte: 01 02 FF, not "12FF".
            ("read 65536", b"Read 3 bytes: 0102FF\r\n"),
            ("write 65536 0a0B", b"Wrote 2 bytes to key 0x10000\r\n"),
            ("read 65536", b"Read 2 bytes: 0A0B\r\n"),
            ("write 65536 " + hundred, b"Wrote 100 bytes to key 0x10000\r\n"),
            ("read 65536", b"Read 100 bytes: " + hundred.upper().encode() + b"\r\n"),
            ("write 65536 " + "00" * 101, b"Data too long: 101 > 100\r\n"),
            # An odd count is a typing error, whatever its length.
            ("write 65536 " + "0" * 201, WRITE_USAGE),
            ("write 65536 abc", WRITE_USAGE),
            ("write 65536 zz", WRITE_USAGE),
            ("write 65536 0", WRITE_USAGE),
            ("write 65536", WRITE_USAGE),
            ("write x 00", WRITE_USAGE),
            ("read 65536", b"Read 100 bytes: " + hundred.upper().encode() + b"\r\n"),
            ("read", b"Usage: read <key>\r\n"),
            # Keys are decimal; a prefix is refused rather than read as another key.
            ("read 0x10000", b"Usage: read <key>\r\n"),
            ("read 65536x", b"Usage: read <key>\r\n"),
            ("read -1", b"Failed to find key 0xFFFFFFFF\r\n"),
            ("del", b"Usage: del <key>\r\n"),
            ("del 70000", b"Failed to find key 0x11170\r\n"),
            ("write 70000 00", b"Wrote 1 bytes to key 0x11170\r\n"),
            ("del 70000", b"Deleted key 0x11170\r\n"),
            ("read 70000", b"Failed to find key 0x11170\r\n"),
            # The store holds keys up to 0xFFFFF.
            ("write 1048575 00", b"Wrote 1 bytes to key 0xFFFFF\r\n"),
            ("write 1048576 00", b"Failed to write 1 bytes to key 0x100000\r\n"),
            ("erase", b"Erasing nvm storage...\r\nSuccessfully erased nvm storage\r\n"),
            ("read 65536", b"Failed to find key 0x10000\r\n"),
            ("read 1048575", b"Failed to find key 0xFFFFF\r\n"),
        ]
        for line, expected in cases:
            with self.subTest(line=line[:40]):
                self.assertEqual(self.run_line(line), expected)

    def test_self_test_leaves_the_bond_and_the_matter_settings(self):
        bond = bytes(range(0x40, 0x40 + 100)).hex()
        matter = "c0ffee"
        self.assertIn(b"Wrote 100 bytes", self.run_line("write %d %s" % (BOND_KEY, bond)))
        self.assertIn(b"Wrote 3 bytes", self.run_line("write %d %s" % (MATTER_KEY, matter)))
        for _ in range(2):
            self.assertEqual(self.run_line("test"), SELF_TEST)
        self.assertEqual(self.run_line("read %d" % BOND_KEY), b"Read 100 bytes: " + bond.upper().encode() + b"\r\n")
        self.assertEqual(self.run_line("read %d" % MATTER_KEY), b"Read 3 bytes: C0FFEE\r\n")
        # The data object is gone; the counter stays, and read shows no data in it.
        self.assertEqual(self.run_line("read 65536"), b"Failed to find key 0x10000\r\n")
        self.assertEqual(self.run_line("read 65538"), b"Failed to read 4 bytes from key 0x10002\r\n")
        # The test's data key was in use: the self-test takes it over.
        self.assertIn(b"Wrote", self.run_line("write 65536 11"))
        self.assertEqual(self.run_line("test"), SELF_TEST)
        self.assertEqual(self.run_line("read 65536"), b"Failed to find key 0x10000\r\n")


if __name__ == "__main__":
    unittest.main()
