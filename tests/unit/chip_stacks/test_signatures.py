"""Function types: a prototype and the optimized tree's spelling of one type compare equal."""

import os
import tempfile
import unittest

from tests.unit.chip_stacks.fixtures import fn

from chip_stacks import tree
from chip_stacks.signatures import (c_param_types, function_pointer_typedefs, normalize_type, pointer_parameters,
                                    proto_signature)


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


class PointerParameterTest(unittest.TestCase):
    def test_a_prototypes_function_pointers_under_their_typedefs_names(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "lib", "x"))
            with open(os.path.join(root, "lib", "x", "x.h"), "w") as f:
                f.write("typedef void (*HandOver)(void* context);\n"
                        "typedef int (*Rng)(void *p_rng, unsigned char *out, size_t n);\n"
                        "typedef struct Item* ItemHandle;\n")
            saved = tree.ROOT
            tree.ROOT = root
            try:
                self.assertEqual(function_pointer_typedefs(),
                                 {"HandOver": "void(*)(void*)", "Rng": "int32_t(*)(void*,uint8_t*,size_t)"})
                cases = [
                    ("void hand_over(HandOver, void*)", {"void(*)(void*)"}),
                    ("int mbedtls_ecp_mul(void*, int32_t(*)(void*,uint8_t*,size_t), void*)",
                     {"int32_t(*)(void*,uint8_t*,size_t)"}),
                    ("int seed(void*, Rng, void*)", {"int32_t(*)(void*,uint8_t*,size_t)"}),
                    ("void plain(ItemHandle, void*)", set()),
                ]
                for proto, want in cases:
                    with self.subTest(proto=proto):
                        self.assertEqual(pointer_parameters(fn("f", 0, proto=proto)), want)
            finally:
                tree.ROOT = saved


if __name__ == "__main__":
    unittest.main()
