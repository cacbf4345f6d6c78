"""The supervisor's health check against a radio hand-over, end to end: a device with a TLS identity (so
that every poll reads the key store and signs through the network processor) runs `wifi_rf_test` from the
remote shell while a poll is in progress.

A poll whose key-store read hangs on the processor holds the tool's take back: the tool starts once the
poll has ended (the processor is restarted under no check of the supervisor's), also when the next poll is
due at once (reads slowed so that every poll outlasts its period, or a read stalled just under the bound),
or, when the poll goes on past the take's bound, says in one line which check held the radio and for how
long, and leaves the services their processor. Many quick hand-overs with the supervisor polling end the
same way: no crash, and no failed health check counted for the tool's use of the radio."""

import contextlib
import os
import re
import tempfile
import time
import unittest

from kelu_host.client import LinkDown

from tests.blackbox.support.provisioning import make_chain, tls_identity_image, write_flash
from tests.blackbox.support.simulator import PRODUCT_IMAGE, log_record
from tests.blackbox.support.tool_session import ToolSession, notification
from tests.blackbox.support.wifi_support import home_scenario, wait_wifi_started, write_scenario
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires
from tests.blackbox.test_wifi_tool_hand_over import HandOverDaemon

WAIT = 60.0
READ = "sl_si91x_command_to_read_common_flash"
SIGN = "sl_si91x_ecdsa"
TOOL = "wifi_rf_test"
# The take's bound (RADIO_TOOL_TAKE_WAIT_MS) and the tool's line when it gives up: the check that held the
# radio, and how long it had run then, in tenths of a second.
TAKE_WAIT_MS = 5000
BUSY = (rb"\x1b\[31mThe radio is busy: a health check of the network processor \(TlsCrypto\) had not ended "
        rb"after (\d+)\.(\d) s\x1b\[0m")
QUICK_ROUNDS = 30
# Every key-store read slowed this much: a poll of six reads and a signature outlasts its 1 s period, so
# the next is due as soon as it ends. Or every signature after the stalled poll's slowed by SLOW_SIGN_MS.
SLOW_READ_MS = 200
SLOW_SIGN_MS = 1100
SLOWED = 1000000


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class SupervisorHandOverTest(unittest.TestCase):
    def boot(self, stack):
        """The device up with its shell session; both end when stack closes, also after a failure."""
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelu-supervisor-hand-over-"))
        chain = make_chain(tmp)
        flash = write_flash(os.path.join(tmp, "flash.bin"), tls_identity_image(chain))
        scenario_folder, scenario = write_scenario(home_scenario())
        stack.callback(scenario_folder.cleanup)
        # The clock at four times host speed, as a bench runs the tool quickly over and over.
        self.daemon = HandOverDaemon("--flash", flash, "--sim-arg=--scenario", "--sim-arg=" + scenario,
                                     "--sim-arg=--speed", "--sim-arg=4", image=PRODUCT_IMAGE)
        stack.callback(self.daemon.cleanup)
        wait_wifi_started(self.daemon.control, self.daemon.log)
        self.session = ToolSession(self.daemon)
        stack.callback(self.session.close)

    def stall(self, call, ms, count=1, after=0):
        self.session.control({"op": "fault", "kind": "stall", "call": call, "ms": ms, "after": after,
                              "count": count})

    def now_ms(self):
        return self.daemon.control({"op": "lights_history"})["now_ms"]

    def stalled_poll(self, ms, count=1):
        """Stalls the next key-store read (or `count` of them), which the next poll makes, and returns its
        call-log entry once the poll is in it: a read still running 100 ms of simulated time after it began
        (the others take about 1 ms)."""
        since = self.session.next_call()
        self.stall(READ, ms, count)
        deadline = time.monotonic() + WAIT
        while True:
            now = self.now_ms()
            reads = [c for c in self.session.calls(since, READ) if c["status"] is None and now - c["time_ms"] >= 100]
            if reads:
                self.assertEqual(reads[-1]["thread"], "Supervisor", reads)
                return reads[-1]
            self.assertLess(time.monotonic(), deadline, "no poll read the key store")
            time.sleep(0.02)

    def typed(self, line, needle):
        """Types a line and returns what came up to needle; a device that stops on the way fails with the
        end of its log (a crash report)."""
        self.session.peer.type(line.encode() + b"\r")
        try:
            return self.session.wait_for(needle, timeout=WAIT)
        except LinkDown:
            self.fail("the device stopped:\n" + self.daemon.log()[-3000:].decode(errors="replace"))

    def start_tool(self, shown):
        """Types the tool's name and waits for the notification `shown`."""
        self.typed(TOOL, notification(TOOL, shown))

    def refused_tool(self):
        """Types the tool's name and waits for its busy line, its only notification; how long the check
        had run, in ms (to 100 ms)."""
        head, tail = notification(TOOL, "\0").split(b"\0")
        out = self.typed(TOOL, tail)
        shown = re.search(re.escape(head) + BUSY + re.escape(tail) + b"$", out)
        self.assertIsNotNone(shown, out)
        return int(shown.group(1)) * 1000 + int(shown.group(2)) * 100

    def given_back(self):
        return self.daemon.log().count(log_record("I", "RadioHandOver", "Radio given back by " + TOOL))

    def leave_tool(self, given_back_before, lent):
        self.assertEqual(self.session.line("exit", timeout=WAIT), b"")
        if lent:
            deadline = time.monotonic() + WAIT
            while self.given_back() == given_back_before:
                self.assertLess(time.monotonic(), deadline, self.daemon.output())
                time.sleep(0.05)

    def assert_alive_and_uncounted(self):
        self.assertIsNone(self.daemon.proc.poll(), self.daemon.output())
        log = self.daemon.log()
        self.assertNotIn(b"[CRASH]", log)
        self.assertNotIn(log_record("W", "Supervisor", "Health check failed: TlsCrypto"), log)
        self.assertNotIn(b"Error threshold exceeded", log)

    def tool_during_a_stalled_poll(self, read_ms, antenna_ms=0, starts=True, count=1, later_slowed=False):
        """One boot: the tool typed while the poll's read stalls read_ms (`count` reads: every one, with
        SLOWED), its antenna call stalled antenna_ms, and with later_slowed the polls after this one each
        longer than their period; it starts once the stalled read is over, or it is refused, and the next
        tool starts."""
        with contextlib.ExitStack() as stack:
            self.boot(stack)
            since = self.session.next_call()
            read = self.stalled_poll(read_ms, count)
            if antenna_ms:
                self.stall("sl_wifi_set_antenna", antenna_ms)
            if later_slowed:
                self.stall(SIGN, SLOW_SIGN_MS, SLOWED, after=1)  # the stalled poll signs at its speed
            if starts:
                self.start_tool("start_app: 1")
                # The tool's start restarted the processor only once the poll's stalled read was over.
                inits = [c for c in self.session.calls(since, "sl_net_init") if c["thread"] == TOOL]
                self.assertTrue(inits, self.session.calls(since))
                self.assertGreaterEqual(inits[0]["time_ms"], read["time_ms"] + read_ms, (read, inits))
                self.assertNotIn(log_record("W", "RadioHandOver", "Radio not lent to " + TOOL), self.daemon.log())
            else:
                ran_ms = self.refused_tool()
                # The check had run at least the take's wait, and the stalled read was still running.
                self.assertGreaterEqual(ran_ms, TAKE_WAIT_MS)
                self.assertLess(ran_ms, read_ms)
                self.assertEqual(self.session.calls(since, "sl_net_init"), [])
                self.assertIn(log_record("W", "RadioHandOver", "Radio not lent to %s: a health check still "
                                         "runs after %d ms" % (TOOL, TAKE_WAIT_MS)), self.daemon.log())
            self.session.control({"op": "fault", "kind": "clear"})
            self.leave_tool(0, starts)
            self.assert_alive_and_uncounted()
            if not starts:
                # A refused tool left the services alone: the next one starts as usual.
                self.start_tool("start_app: 1")
                self.leave_tool(0, True)
                self.assert_alive_and_uncounted()

    def test_a_tool_started_during_a_stalled_poll_waits_for_it_or_is_refused(self):
        # (the poll's read stall, the tool's antenna call stall, ms of simulated time; whether it starts)
        rounds = [(4000, 8000, True), (2000, 3000, True), (TAKE_WAIT_MS + 4000, 0, False)]
        for read_ms, antenna_ms, starts in rounds:
            with self.subTest(read_ms=read_ms, antenna_ms=antenna_ms):
                self.tool_during_a_stalled_poll(read_ms, antenna_ms, starts)

    def test_a_tool_started_while_polls_outlast_their_period_starts(self):
        # Each poll is due again as it ends; the tool waits for the one in progress only.
        self.tool_during_a_stalled_poll(SLOW_READ_MS, count=SLOWED)

    def test_a_tool_started_during_a_read_stalled_just_under_the_bound_starts(self):
        # The poll ends 4.9 s after its read began and the next is due at once; the take, typed at least
        # 100 ms after the read began, still has its wait. The next poll does not begin before the tool,
        # even when it would last past the take's bound.
        for later_slowed in (False, True):
            with self.subTest(later_slowed=later_slowed):
                self.tool_during_a_stalled_poll(TAKE_WAIT_MS - 100, later_slowed=later_slowed)

    def test_wifi_cli_test_refused_prints_the_busy_line_only(self):
        with contextlib.ExitStack() as stack:
            self.boot(stack)
            since = self.session.next_call()
            self.stalled_poll(TAKE_WAIT_MS + 4000)
            out = self.session.line("wifi_cli_test wifi_init", timeout=WAIT)
            self.assertRegex(out, b"^" + BUSY + b"\r\n$")
            self.assertEqual(self.session.calls(since, "sl_wifi_init"), [])
            self.assert_alive_and_uncounted()

    def test_quick_hand_overs_with_the_supervisor_polling(self):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        self.boot(stack)
        for _ in range(QUICK_ROUNDS):
            before = self.given_back()
            self.start_tool("start_app: 1")
            self.leave_tool(before, True)
        # The supervisor goes on polling the processor it got back: a few more polls, none failed.
        now = self.now_ms()
        while self.now_ms() < now + 3000:
            self.assertIsNone(self.daemon.proc.poll(), self.daemon.output())
            time.sleep(0.1)
        self.assert_alive_and_uncounted()
        self.assertEqual(self.given_back(), QUICK_ROUNDS)


if __name__ == "__main__":
    unittest.main()
