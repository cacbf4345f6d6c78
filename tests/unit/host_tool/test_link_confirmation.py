"""What the host may say of a synchronised link: after a stall of its own past the device's deadline (1000 ms
of the device's time, at the run's speed) the link is unconfirmed until a frame comes that the device sent
after the stall, and frames that waited in the socket meanwhile do not confirm it; without a recent reading
of the device's clock it is unjudged. The daemon's state reply gives either with its reason, and `status`
says it and exits 1, or waits through it with --wait."""

import socket
import threading
import time
import unittest

from kelu_host import cli
from kelu_host.device_clock import DeviceClock

from .fake_firmware import heartbeat
from .offline import kelu_host
from .test_daemon import DaemonTestBase
from .test_link import GIVE_UP, LinkTestBase

# Host seconds the reader is held back: past the device's deadline at speed 4 (250 ms), far inside it at
# speed 0.1 (10 s).
HOLD = 0.4


def read_clock(link, device_ms=1000.0, speed=None, age=0.0):
    """One reading of the device's clock, taken `age` host seconds ago."""
    at = time.monotonic() - age
    link.silence.sample(at, at, device_ms, speed)


def hold(link, fw):
    """The host stops reading the link socket, as a stopped or starved process: the reader takes one more
    heartbeat and then waits, so that what the device sends from now on waits in the socket."""
    link.hold_reading()
    count = link.heartbeats.count
    fw.send(heartbeat())
    if not link.wait_until(lambda: link.heartbeats.count > count, GIVE_UP):
        raise AssertionError("the reader took no heartbeat")


class StallTest(LinkTestBase):
    def test_a_stall_past_the_deadline_at_the_run_s_speed_leaves_the_link_unconfirmed(self):
        for speed, unconfirmed in ((4.0, True), (0.1, False)):
            with self.subTest(speed=speed):
                link, fw = self.synced()
                read_clock(link, speed=speed)
                hold(link, fw)
                fw.send(heartbeat())  # sent during the stall
                time.sleep(HOLD)
                link.resume_reading()
                self.assertTrue(link.wait_until(lambda: link.heartbeats.count == 3, GIVE_UP))
                stall = link.unconfirmed()
                self.assertIs(stall is not None, unconfirmed, stall)
                if unconfirmed:
                    self.assertGreaterEqual(stall.duration, HOLD)
                    self.assertIn(stall, link.stalls.recent())

    def test_frames_that_waited_in_the_socket_do_not_confirm_the_link_a_later_one_does(self):
        link, fw = self.synced()
        read_clock(link, speed=4.0)
        hold(link, fw)
        fw.send(heartbeat() + heartbeat())  # sent during the stall: they wait in the socket
        time.sleep(HOLD)
        # While the reader is still held the stall is under way, and already past the deadline.
        under_way = link.unconfirmed()
        self.assertIsNotNone(under_way)
        self.assertGreaterEqual(under_way.duration, HOLD)
        link.resume_reading()
        self.assertTrue(link.wait_until(lambda: link.heartbeats.count == 4, GIVE_UP))
        stall = link.unconfirmed()
        self.assertIsNotNone(stall)
        self.assertGreaterEqual(stall.duration, HOLD)
        # The device's next frames come after the socket has been seen empty: the first of those confirms.
        deadline = time.monotonic() + GIVE_UP
        while link.unconfirmed() is not None and time.monotonic() < deadline:
            fw.send(heartbeat())
            time.sleep(0.1)
        self.assertIsNone(link.unconfirmed())
        self.assertGreater(link.heartbeats.count, 4)
        self.assertIn(stall, link.stalls.recent())  # the stall stays listed


class DoubtTest(DaemonTestBase):
    """The daemon's state reply: why a synchronised link is not called synced."""

    def doubt(self):
        with self.client() as c:
            return c.state()["doubt"]

    def serve_clock(self, reply):
        """A stand-in for kelu-sim's clock socket in the run folder, answering every line with `reply`."""
        path = self.run_dir / "clock.sock"
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(str(path))
        srv.listen(1)
        self.addCleanup(srv.close)

        def serve():
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                for _line in conn.makefile("rb"):
                    conn.sendall(reply + b"\n")

        threading.Thread(target=serve, daemon=True).start()
        return path

    def clock(self, path):
        clock = DeviceClock(path, self.link.silence, period=0.05).start()
        self.addCleanup(clock.close)
        return clock

    def test_no_recent_reading_of_the_device_s_clock_leaves_the_link_unjudged(self):
        doubt = self.doubt()
        self.assertEqual(doubt["link"], "unjudged")
        self.assertIn("no reading of the device's clock yet", doubt["reason"])
        self.clock(self.run_dir / "clock.sock")  # not there
        self.assertTrue(self.wait_for(lambda: self.link.silence.clock_error is not None))
        self.assertRegex(self.doubt()["reason"], r"yet \(clock\.sock: .*No such file")
        read_clock(self.link, age=6.0)
        self.assertRegex(self.doubt()["reason"], r"no reading of the device's clock for 6\.\d s")
        read_clock(self.link)
        self.assertIsNone(self.doubt())

    def test_the_clock_s_answers_give_the_run_s_speed_and_its_refusals_the_reason(self):
        self.clock(self.serve_clock(b'{"ok": true, "now_ms": 2500.5, "speed": 4}'))
        self.assertTrue(self.wait_for(lambda: self.link.silence.speed == 4.0))
        self.assertEqual(self.link.silence.last_ms, 2500.5)
        self.assertEqual(self.link.silence.deadline(), 0.25)
        self.assertIsNone(self.doubt())

    def test_a_refused_reading_is_named(self):
        self.clock(self.serve_clock(b'{"ok": false, "error": "too many clients"}'))
        self.assertTrue(self.wait_for(lambda: self.link.silence.clock_error is not None))
        self.assertIn("(clock.sock: too many clients)", self.doubt()["reason"])

    def test_a_stall_past_the_deadline_is_named_with_the_device_s_deadline(self):
        read_clock(self.link, speed=4.0)
        hold(self.link, self.fw)
        self.fw.send(heartbeat())
        time.sleep(HOLD)
        self.link.resume_reading()
        self.assertTrue(self.link.wait_until(lambda: self.link.heartbeats.count == 2, GIVE_UP))
        read_clock(self.link, speed=4.0)
        doubt = self.doubt()
        self.assertEqual(doubt["link"], "unconfirmed")
        self.assertGreaterEqual(doubt["stall"]["ms"], HOLD * 1000)
        self.assertRegex(doubt["reason"], r"^the host stalled \d+ ms at \d+\.\d s, past the device's deadline "
                         r"\(1000 ms of its time, 250 ms of the host's at speed 4\): the device may have "
                         r"stopped the link; no frame it sent since has come yet$")


class StatusTest(DaemonTestBase):
    def status(self, *argv):
        # What other tests left for the garbage collector stays out of the verb's standard error.
        return kelu_host("status", "--run-dir", str(self.run_dir), *argv)

    def test_status_fails_while_the_link_is_unjudged_and_waits_through_it(self):
        rc, out, err = self.status()
        self.assertEqual(rc, cli.EXIT_LINK_ERROR, out + err)
        self.assertIn("link: unjudged\nwhy: no reading of the device's clock yet", out)
        self.assertEqual(err, "kelu-host status: link unjudged: no reading of the device's clock yet: its "
                         "silence cannot be judged\n")
        # A clock that begins to answer while --wait waits: the link is synced then.
        stop = threading.Event()

        def answer_later():
            stop.wait(0.5)
            while not stop.is_set():
                read_clock(self.link)
                stop.wait(0.05)

        feeder = threading.Thread(target=answer_later)
        feeder.start()
        self.addCleanup(feeder.join)
        self.addCleanup(stop.set)
        rc, out, err = self.status("--wait", str(GIVE_UP))
        self.assertEqual(rc, cli.EXIT_OK, out + err)
        self.assertRegex(out, r"^link: synced \(hash ")
        self.assertEqual(err, "")


if __name__ == "__main__":
    unittest.main()
