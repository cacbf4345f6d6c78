"""The report: bounds with the switch frames, the chip-SDK calls' room, the warning and the overflow's exit
status."""

import io
import unittest

from tests.unit.chip_stacks.fixtures import fn, graph

from chip_stacks.report import report
from chip_stacks.threads import Thread


class ReportTest(unittest.TestCase):
    def run_report(self, size, fp):
        g = graph(
            fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp", calls=["deep_log"]),
            fn("t_entry", 100, "applications/services/t/t.cpp", "int32_t t_entry(void*)", calls=["sl_net_up"]),
            fn("deep_log", 5000, "core_libs/lib/vorn/core/log.cpp"),
            unseen={"sl_net_up"})
        t = Thread("T", size, "t_entry", ["vorn_thread_body"], "test")
        out = io.StringIO()
        status = report(g, [t], {"t_entry"} if fp else set(), set(), out)
        return status, out.getvalue()

    def test_bounds_switch_frames_room_and_status(self):
        cases = [
            # size, FP, status, what the line says
            (1024, False, 0, "204"),      # 32 + 100 + 72: the wrapper's frame, not its other calls
            (1024, True, 0, "340"),       # with the FP state
            (220, False, 0, "warning: above 90 %"),
            (200, False, 1, "OVERFLOW"),
            (300, True, 1, "OVERFLOW"),
        ]
        for size, fp, status, text in cases:
            with self.subTest(size=size, fp=fp):
                got, out = self.run_report(size, fp)
                self.assertEqual(got, status, out)
                row = [line for line in out.splitlines() if line.startswith("T ")][0]
                self.assertIn(text, row)
        _, out = self.run_report(1024, False)
        # The SDK's room at the call: the size less the callers' frames and the switch frame.
        self.assertIn("sl_net_up 820", out)
        self.assertRegex(out, r"sl_net_up\s+820\s+\(T; 1 threads\)")


class SdkCallbackTest(unittest.TestCase):
    """What the firmware gives the chip SDK runs on the SDK's threads: listed with its depth, counted on no
    thread of the table."""

    APP = "applications/system/rf/rf.cpp"
    PRINT = "core_libs/lib/print/printf_tiny.cpp"

    def test_the_sdks_callbacks_and_their_depths(self):
        g = graph(
            fn("vorn_thread_body", 32, "core_libs/lib/vorn/core/thread.cpp"),
            fn("rf_start", 16, self.APP, "int32_t rf_start(void*)", calls=["sl_wifi_set_callback"]),
            fn("stats_cb", 16, self.APP, "int32_t stats_cb(void*)", calls=["vorn_log"]),
            fn("scan_cb", 8, self.APP, "int32_t scan_cb(void*)", calls=["rf_queue"]),
            fn("rf_queue", 40, self.APP),
            fn("vorn_log", 24, "core_libs/lib/vorn/core/log.cpp", calls=["_vsnprintf"]),
            fn("_vsnprintf", 100, self.PRINT, calls=["_ftoa"]),
            fn("_ftoa", 300, self.PRINT),
            unseen={"sl_wifi_set_callback"})
        # stats_cb formats a float (its code lies in a listed caller's lines).
        g.functions["stats_cb"].call_locs = [self.APP + ":12:5"]
        g.float_ranges = {self.APP: [(10, 20)]}
        g.sdk_callbacks = {"stats_cb": {"rf_start"}, "scan_cb": {"rf_start"}}
        for sdk_only in (False, True):
            with self.subTest(sdk_only=sdk_only):
                out = io.StringIO()
                status = report(g, [Thread("T", 1024, "rf_start", ["vorn_thread_body"], "test")],
                                {"_vsnprintf", "_ftoa"}, set(), out, sdk_only)
                self.assertEqual(status, 0, out.getvalue())
                text = out.getvalue()
                lines = text[text.index("callbacks the firmware gives the chip SDK"):].splitlines()[1:3]
                # Deepest first, the float printer below the one that formats a float.
                self.assertRegex(lines[0], r"^  stats_cb\s+%d FP  \(given by rf_start\)" % (16 + 24 + 100 + 300))
                self.assertRegex(lines[1], r"^  scan_cb\s+%d     \(given by rf_start\)" % (8 + 40))
        # The thread that gives them does not run them.
        out = io.StringIO()
        report(g, [Thread("T", 1024, "rf_start", ["vorn_thread_body"], "test")], set(), set(), out)
        row = [line for line in out.getvalue().splitlines() if line.startswith("T ")][0]
        self.assertEqual(row.split()[2], str(32 + 16 + 72))


if __name__ == "__main__":
    unittest.main()
