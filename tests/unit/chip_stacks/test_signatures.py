"""Function types: a prototype and the optimized tree's spelling of one type compare equal."""

import unittest

from chip_stacks.signatures import c_param_types, normalize_type, proto_signature


class SignatureTest(unittest.TestCase):
    def test_prototypes_and_types_compare_as_the_compiler_means_them(self):
        cases = [
            ("void f(void*)", ("void", ["void*"])),
            ("void f(const void*, void*)", ("void", ["voidconst*", "void*"])),
            ("int32_t {anonymous}::g(void*)", ("int32_t", ["void*"])),
            ("virtual CHIP_ERROR chip::A::B(const uint8_t*, size_t) const", ("CHIP_ERROR", ["uint8_tconst*", "size_t"])),
            ("void h()", ("void", [])),
        ]
        for proto, want in cases:
            with self.subTest(proto=proto):
                self.assertEqual(proto_signature(proto), want)
        # The tree spells out typedefs the prototypes name.
        for spelled, named in (("void (*IntercomSerialTxCallback) (IntercomSerialHandle *, uint32_t, void *)",
                                "IntercomSerialTxCallback"), ("struct tmrTimerControl *", "tmrTimerControl*"),
                               ("TimerHandle_t", "tmrTimerControl*")):
            with self.subTest(spelled=spelled):
                self.assertEqual(normalize_type(spelled), normalize_type(named))
        self.assertEqual(c_param_types("struct pbuf *p, u8_t len, const char *name, void (*cb)(void *)"),
                         ["pbuf*", "uint8_t", "charconst*", "void(*)(void*)"])


if __name__ == "__main__":
    unittest.main()
