"""The float rule: the float printer and the FP frame only below a float-formatting caller, and no float
format outside the listed callers."""

import io
import os
import tempfile
import unittest

from tests.unit.chip_stacks import ROOT
from tests.unit.chip_stacks.fixtures import fn, graph

from chip_stacks.floats import FLOAT_CALLERS, float_formats
from chip_stacks.report import report
from chip_stacks.threads import Thread


class FloatPathTest(unittest.TestCase):
    """The float printer and the FP frame count only below a caller that formats a float."""

    CLI = "applications/services/cli/cli.cpp"
    PRINT = "core_libs/lib/print/printf_tiny.cpp"

    def report(self, entry, size=2048):
        g = graph(
            fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp"),
            fn("plain_cmd", 16, self.CLI, "int32_t plain_cmd(void*)", calls=["vorn_log"]),
            fn("float_cmd", 16, self.CLI, "int32_t float_cmd(void*)", calls=["vorn_log"]),
            fn("vorn_log", 24, "core_libs/lib/vorn/core/log.cpp", calls=["_vsnprintf"]),
            fn("_vsnprintf", 100, self.PRINT, calls=["_ntoa", "_ftoa"]),
            fn("_ntoa", 40, self.PRINT),
            fn("_ftoa", 300, self.PRINT, calls=["_etoa"]),
            fn("_etoa", 50, self.PRINT, calls=["_ftoa"]))
        # float_cmd's code (its call of the log, inlined or not) lies in the listed caller's lines.
        g.functions["float_cmd"].call_locs = [self.CLI + ":12:5"]
        g.functions["plain_cmd"].call_locs = [self.CLI + ":3:5"]
        g.float_ranges = {self.CLI: [(10, 20)]}
        out = io.StringIO()
        # The formatter has FP instructions on its float branches only; _ftoa and _etoa are all float.
        status = report(g, [Thread("T", size, entry, ["vorn_thread_body"], "test")],
                           {"_vsnprintf", "_ftoa", "_etoa"}, set(), out)
        row = [line for line in out.getvalue().splitlines() if line.startswith("T ")][0]
        return status, row

    def test_a_thread_with_and_without_a_float_conversion(self):
        cases = [
            # entry, bound, FP frame, the deepest path's end
            ("plain_cmd", 32 + 16 + 24 + 100 + 40 + 72, False, "_ntoa"),
            ("float_cmd", 32 + 16 + 24 + 100 + 300 + 50 + 300 + 208, True, "_etoa (FP frame)"),
        ]
        for entry, bound, fp, end in cases:
            with self.subTest(entry=entry):
                status, row = self.report(entry)
                self.assertEqual(status, 0, row)
                self.assertEqual(row.split()[2], str(bound), row)
                self.assertEqual("(FP frame)" in row, fp, row)
                self.assertTrue(row.rstrip().endswith(end), row)
        # Cut below its corrected bound, the thread without a float still overflows.
        status, row = self.report("plain_cmd", 280)
        self.assertEqual(status, 1, row)
        self.assertIn("OVERFLOW", row)

    def test_float_formats_outside_the_listed_callers_are_found(self):
        text = "\n".join([
            "// A comment's \"%f\" is no format.",
            "namespace {",
            "void listed(double v) {",
            '    printf("%5.1f %-8.3e %G\\n", v, v, v);',
            "}",
            "}  // namespace",
            "int other(int x) {",
            '    if (x) { log("%d%% done, %%f literal, %s", x, "a"); }',
            '    auto f = [](double v) { printf("%.2f", v); };',
            '    return printf("%lg", 1.0) + printf("%zu", sizeof(int));',
            "}",
            "struct S { void m() const { printf(\"%e\", 1.0); } };",
        ])
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "applications", "x", "x.cpp")
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(text)
            sim = os.path.join(root, "platform", "chip_sdk", "sim", "s.cpp")
            os.makedirs(os.path.dirname(sim))
            with open(sim, "w") as f:
                f.write('void s() { printf("%f", 1.0); }\n')  # the simulator's own: not the chip's
            callers = [("applications/x/x.cpp", "listed", ""), ("applications/x/x.cpp", "gone", "")]
            ranges, stray, missing = float_formats(root, callers)
        self.assertEqual(ranges, {"applications/x/x.cpp": [(3, 5)]})
        self.assertEqual(stray, [("applications/x/x.cpp", 9, "%.2f", "other"),
                                 ("applications/x/x.cpp", 10, "%lg", "other"),
                                 ("applications/x/x.cpp", 12, "%e", "m")])
        self.assertEqual(missing, [("applications/x/x.cpp", "gone")])

    def test_every_float_format_of_the_chips_sources_is_in_a_listed_caller(self):
        ranges, stray, missing = float_formats(ROOT)
        self.assertEqual(stray, [], "a float format outside FLOAT_CALLERS: list its function there")
        self.assertEqual(missing, [])
        self.assertEqual(sorted(ranges), sorted({file for file, _, _ in FLOAT_CALLERS}))


if __name__ == "__main__":
    unittest.main()
