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


if __name__ == "__main__":
    unittest.main()
