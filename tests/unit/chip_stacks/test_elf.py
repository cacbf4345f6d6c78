"""The image's disassembly: library frames from their prologues, and the calls a function makes."""

import unittest

from chip_stacks.elf import call_targets, prologue_frame


class DisassemblyTest(unittest.TestCase):
    def test_library_prologues(self):
        cases = [
            ([(0, "push", "{r4, r5, r6, lr}")], 16),
            ([(0, "push", "{r4, r5, r6, r7, r8, lr}"), (2, "sub", "sp, #36")], 60),
            ([(0, "stmdb", "sp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}"), (4, "vpush", "{d8-d9}"),
              (8, "sub", "sp, #132")], 36 + 16 + 132),
            ([(0, "bx", "lr")], 0),
        ]
        for insns, want in cases:
            with self.subTest(insns=insns):
                self.assertEqual(prologue_frame(insns), want)
        self.assertEqual(call_targets([(0, "bl", "8000 <memcpy>"), (4, "b.w", "8100 <_free_r>"),
                                          (8, "b.n", "8010 <own+0x10>")], "own"), ["memcpy", "_free_r"])


if __name__ == "__main__":
    unittest.main()
