"""The worst-case depth: the deepest path with wraps and aliases, what the printer's output passes down,
unresolved calls, and recursion cut and bounded."""

import unittest

from tests.unit.chip_stacks.fixtures import fn, graph

from chip_stacks.bound import Bound


class BoundTest(unittest.TestCase):
    def bound(self, g, entry, scope="applications/services/a/"):
        b = Bound(g, scope, {})
        return b, b.depth(entry)[:2]

    def test_the_deepest_direct_path_with_wraps_and_aliases(self):
        g = graph(
            fn("entry", 16, calls=["shallow", "vsnprintf", "_ZN1AC1Ev"]),
            fn("shallow", 100),
            fn("__wrap_vsnprintf", 48, calls=["__real_vsnprintf"]),
            fn("vsnprintf", 400),
            fn("_ZN1AC2Ev", 8, calls=["sl_wifi_connect"]),
            wraps={"vsnprintf"}, aliases={"_ZN1AC1Ev": "_ZN1AC2Ev"}, unseen={"sl_wifi_connect"})
        b, (depth, path) = self.bound(g, "entry")
        self.assertEqual(depth, 16 + 48 + 400)
        self.assertEqual(path, ["entry", "__wrap_vsnprintf", "vsnprintf"])
        self.assertEqual(b.below["entry"], {"sl_wifi_connect": 16 + 8})

    def test_a_unit_local_function_folded_into_its_twin_is_followed_to_it(self):
        # Identical code folding leaves a file-local template instance with no node of its own, only a
        # symbol at its twin's address: the call is the twin's, not an unseen chip-SDK function.
        g = graph(
            fn("a.cpp:entry", 16, calls=["a.cpp:_ZN12_GLOBAL__N_14readImEEbv"]),
            fn("a.cpp:_ZN12_GLOBAL__N_14readIhEEbv", 200, calls=["sl_wifi_connect"]),
            fn("b.cpp:_ZN12_GLOBAL__N_14readIhEEbv", 8),
            aliases={"_ZN12_GLOBAL__N_14readImEEbv": "_ZN12_GLOBAL__N_14readIhEEbv"}, unseen={"sl_wifi_connect"})
        b, (depth, path) = self.bound(g, "a.cpp:entry")
        self.assertEqual(depth, 16 + 200)
        self.assertEqual(path, ["a.cpp:entry", "a.cpp:_ZN12_GLOBAL__N_14readIhEEbv"])
        self.assertEqual(b.below["a.cpp:entry"], {"sl_wifi_connect": 16 + 200})

    def test_the_printers_output_is_what_a_caller_on_the_path_passes(self):
        site = "core_libs/lib/print/printf_tiny.cpp:54:13"
        out_t = ("fn", ("void", ["char", "void*", "size_t", "size_t"]))
        printer = "core_libs/lib/print/printf_tiny.cpp"
        g = graph(
            fn("to_string", 16, "core_libs/lib/vorn/core/string.cpp", calls=["vsn"]),
            fn("to_stdout", 16, "core_libs/lib/print/wrappers.cpp", calls=["vsn"]),
            fn("entry_a", 8, calls=["to_string"]),
            fn("entry_b", 8, calls=["to_stdout", "to_string"]),
            fn("vsn", 100, printer, indirect=[site]),
            fn("out_buffer", 0, printer, "void out_buffer(char, void*, size_t, size_t)"),
            fn("out_char", 400, printer, "void out_char(char, void*, size_t, size_t)"),
            taken={"out_buffer", "out_char"}, sites={site: out_t})
        g.functions["to_string"].takes = {"out_buffer"}
        g.functions["to_stdout"].takes = {"out_char"}
        g.passed_down = {"out_buffer", "out_char"}
        for entry, want in (("entry_a", 8 + 16 + 100), ("entry_b", 8 + 16 + 100 + 400)):
            with self.subTest(entry=entry):
                b = Bound(g, "applications/services/a/", {})
                self.assertEqual(b.depth(entry)[0], want)
        # One bound serves both paths: what a memo holds depends on what the path passes.
        b = Bound(g, "applications/services/a/", {})
        self.assertEqual(b.depth("entry_a")[0], 124)
        self.assertEqual(b.depth("entry_b")[0], 524)

    def test_an_unknown_type_or_no_candidate_is_listed_unresolved(self):
        g = graph(fn("e", 8, indirect=["applications/services/a/a.cpp:9:9"]))
        b, (depth, _) = self.bound(g, "e")
        self.assertEqual(depth, 8)
        self.assertEqual(b.unresolved, {"applications/services/a/a.cpp:9:9"})

    def test_recursion_is_cut_and_bounded_where_a_rule_says(self):
        cases = [
            # (names of the pair, frame each, depth expected from the entry)
            (("_ftoa", "_etoa"), 88, 8 + 88 + 88 + 88),  # _ftoa, _etoa, _ftoa once more
            (("walk", "walk_child"), 50, 8 + 50 + 50),  # no rule: counted once
        ]
        for (head, other), frame, want in cases:
            with self.subTest(head=head):
                g = graph(fn("e", 8, calls=[head]), fn(head, frame, calls=[other]), fn(other, frame, calls=[head]))
                b, (depth, _) = self.bound(g, "e")
                self.assertEqual(depth, want)
                self.assertIn(head, b.recursive)
                self.assertEqual(b.recursive[head][0], 2 if head == "_ftoa" else None)


if __name__ == "__main__":
    unittest.main()
