"""The image's disassembly: library frames from their prologues, and the calls a function makes."""

import unittest

from chip_stacks.elf import call_targets, functions_passed_out, prologue_frame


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


class Words:
    """An image's words at their addresses, as Elf.word_at reads them."""

    def __init__(self, words):
        self.words = words

    def word_at(self, address):
        return self.words.get(address)


class PassedOutTest(unittest.TestCase):
    def test_the_functions_a_call_out_of_the_image_is_given(self):
        # Three functions of the image; the literal pool holds two of them (thumb bit set), a third one's
        # address as data (even) and the third one for a firmware call.
        a, b, c = 0x8000100, 0x8000200, 0x8000300
        pool = Words({0x9000: a | 1, 0x9004: b | 1, 0x9008: c, 0x900C: c | 1})
        sdk = "8000000 <__stack_top+0x7fb0400>"  # the chip SDK's calls link to no symbol
        insns = [
            (0x8000400, "ldr", "r1, [pc, #8]\t@ (9000 <x+0x10>)"),     # a, an argument in a register
            (0x8000402, "ldr", "r3, [pc, #8]\t@ (9004 <x+0x14>)"),
            (0x8000404, "str", "r3, [sp, #0]"),                         # b, an argument on the stack
            (0x8000406, "mov", "r3, r4"),
            (0x8000408, "bl", sdk),
            (0x800040C, "ldr", "r0, [pc, #8]\t@ (900c <x+0x1c>)"),     # c, to a function of the image
            (0x800040E, "bl", "8000100 <a>"),
            (0x8000412, "ldr", "r5, [pc, #8]\t@ (900c <x+0x1c>)"),     # c, kept in a register no call reads
            (0x8000414, "ldr", "r2, [pc, #8]\t@ (9008 <x+0x18>)"),     # c's address as data
            (0x8000416, "bl", sdk),
            (0x800041A, "movw", "r0, #769\t@ 0x301"),                  # c, in two halves, to a tail call
            (0x800041E, "movt", "r0, #2048\t@ 0x800"),
            (0x8000422, "b.w", sdk),
        ]
        starts = {a, b, c, 0x8000400}
        self.assertEqual(functions_passed_out(pool, insns[:10], starts), {a, b})
        self.assertEqual(functions_passed_out(pool, insns, starts), {a, b, c})


if __name__ == "__main__":
    unittest.main()
