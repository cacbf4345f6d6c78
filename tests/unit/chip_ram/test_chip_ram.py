"""scripts/chip-ram's verdict: the heap's peak against the region decides it; the stack column is the
simulator's painted figure and decides nothing."""

import io
import unittest

from bench.chip_ram.chip_ram import report

FREE = "Free heap size: {free}\nTotal heap size: {total}\nMinimum heap size: {minimum}\n"
TOP = "\n".join([
    "AppID             Name                 State       Prio  Stack start  Stack  Stack Min    Heap  %CPU",
    "tls_crypto        TlsCryptoSrv         Blocked       16   0x20001000   1024 {tls_free:>10}     512   0.0",
    "supervisor        Supervisor           Blocked       16   0x20002000   2048        408    1024   0.1",
])


class VerdictTest(unittest.TestCase):
    def test_the_heap_decides_and_the_simulators_stacks_do_not(self):
        cases = [
            # peak of the 100,000-byte region, TlsCryptoSrv's least free stack, the verdict
            (45000, 300, True),
            (45000, 0, True),       # the painted stack full: the simulator's figure, no overflow
            (80000, 0, True),       # 20 % left at the peak
            (80001, 300, False),    # less than 20 % left
        ]
        for peak, tls_free, fits in cases:
            with self.subTest(peak=peak, tls_free=tls_free):
                out = io.StringIO()
                free = FREE.format(free=100000 - peak, total=100000, minimum=100000 - peak)
                self.assertEqual(report(free, TOP.format(tls_free=tls_free), out), fits, out.getvalue())
                text = out.getvalue()
                self.assertIn("peak heap %d of 100000 bytes" % peak, text)
                self.assertRegex(text, r"TlsCryptoSrv\s+1024\s+%d\s" % (1024 - tls_free))
        # The column says whose figure it is.
        self.assertIn("stack high-water: the simulator's", text)
        self.assertIn("sim high-water", text)


if __name__ == "__main__":
    unittest.main()
