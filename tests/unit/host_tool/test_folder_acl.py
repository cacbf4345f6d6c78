"""A folder's access ACL as the folder rule reads it (system.posix_acl_access): whatever bytes the attribute
holds, the rule passes the folder, or refuses it in one line, and never fails otherwise. The bytes are
handed to the rule in place of the kernel's: made-up and seeded random ones, beside well-formed ACLs."""

import os
import random
import struct
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kelu_host import trust

UNKNOWN_FORM = "has an ACL of a form the tool does not know"


def acl(*entries, version=2):
    return struct.pack("<I", version) + b"".join(struct.pack("<HHI", *e) for e in entries)


# The minimal ACL of mode 0700 (owner rwx, group and others nothing), and one with a named user that may
# write under a mask that lets it.
MINIMAL = acl((0x01, 7, 0xFFFFFFFF), (0x04, 0, 0xFFFFFFFF), (0x20, 0, 0xFFFFFFFF))
OTHER_WRITES = acl((0x01, 7, 0xFFFFFFFF), (0x02, 7, 64123), (0x04, 0, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
                   (0x20, 0, 0xFFFFFFFF))


class FolderAclTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name).resolve() / "mine"
        self.folder.mkdir(0o700)
        self.real_getxattr = os.getxattr

    def check(self, value):
        """The rule's answer for the folder with `value` as its ACL (the folders above keep their own): None
        when it passes, else the refusal's line."""

        def getxattr(where, name, *args, **kwargs):
            if name == "system.posix_acl_access" and where == str(self.folder):
                return value
            return self.real_getxattr(where, name, *args, **kwargs)

        with mock.patch.object(trust.os, "getxattr", getxattr):
            try:
                trust.check_folder(self.folder, "the folder")
            except trust.Untrusted as e:
                return str(e)
        return None

    def test_a_malformed_acl_is_refused_in_one_line(self):
        cases = [
            ("the minimal ACL of its mode", MINIMAL, None),
            ("another user who may write", OTHER_WRITES, "is writable by uid 64123 through an ACL entry"),
            ("empty", b"", UNKNOWN_FORM),
            ("a header cut short", b"\x02\x00", UNKNOWN_FORM),
            ("an entry cut short", MINIMAL[:-3], UNKNOWN_FORM),
            ("another version", acl((0x01, 7, 0xFFFFFFFF), version=1), UNKNOWN_FORM),
            ("a header alone", acl(), None),
        ]
        for what, value, reason in cases:
            with self.subTest(what):
                line = self.check(value)
                if reason is None:
                    self.assertIsNone(line)
                    continue
                self.assertIn("%s %s" % (self.folder, reason), line)
                self.assertNotIn("\n", line)

    def test_random_bytes_are_passed_or_refused_in_one_line(self):
        seeds = [1, 2, 3] + ([int(os.environ["KELU_RANDOM_SEED"])] if os.environ.get("KELU_RANDOM_SEED") else [])
        for seed in seeds:
            rng = random.Random(seed)
            for _ in range(500):
                if rng.random() < 0.5:
                    value = bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
                else:
                    # Well-formed in its frame, any tags, permissions and ids.
                    value = acl(*[(rng.choice((0x01, 0x02, 0x04, 0x08, 0x10, 0x20, rng.randrange(1 << 16))),
                                   rng.randrange(1 << 16), rng.choice((0xFFFFFFFF, 0, 64123, rng.randrange(1 << 32))))
                                  for _ in range(rng.randrange(6))])
                with self.subTest(seed=seed, value=value.hex()):
                    line = self.check(value)
                    if line is not None:
                        self.assertTrue(line.startswith("refused the folder %s: " % self.folder), line)
                        self.assertNotIn("\n", line)


if __name__ == "__main__":
    unittest.main()
