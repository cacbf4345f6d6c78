"""What the daemon says of a link it cannot vouch for, driven from outside on the product image: the device's
clock keeps its place however full control.sock is, so a stop of the device's is told; after a stall of the
daemon that the device stopped its link in, `status` says the link is unconfirmed and fails until the stop
is told; after one the device survived, the link is synced again with the first frame the device sent after
the stall, and not with those that waited in the socket meanwhile. Every wait is on the device's clock or
on an event: host time is only what a stall is made of."""

import contextlib
import json
import os
import signal
import socket
import time
import unittest

from kelu_host.device_clock import ANSWER_WAIT

from tests.blackbox.support.host_daemon import STOP_VERDICT_MS, HostDaemon, kelu_host
from tests.blackbox.support.simulator import PRODUCT_IMAGE, log_record
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # host seconds for an event a few device seconds away, on a loaded machine
GIVE_UP = 180.0  # host seconds after which a wait on the device's clock is a failure, not a verdict
NOT_RESPONDING = log_record("E", "Intercom", "Other side is not responding")
# The device's heartbeat period (ms of its time), and the most by which the daemon reads a heartbeat after
# the device sent it, where it stalls nowhere.
HEARTBEAT_MS = 5000.0
READ_LAG_MS = 500.0
STALL_S = 3.0  # a stall of the daemon (host time) past the device's deadline, short of its next heartbeat
# Device time the encoder's reports take to fill the link socket's buffers and pass the device's deadline.
DEATH_MS = 6000.0


class InputDaemon(HostDaemon):
    """The product image, up once its Input and StatusLights are ready."""

    ready_channels = frozenset((0, 3))


class ControlLine:
    """One client of the board's control socket, held open (it takes a place) and asked now and then."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(str(path))
        self.lines = self.sock.makefile("rb")

    def ask(self, request):
        """The reply to one request (event lines skipped); a place refused answers before it is asked."""
        try:
            self.sock.sendall(json.dumps(request).encode() + b"\n")
        except BrokenPipeError:
            pass  # refused and closed: its one line is still to be read
        for line in self.lines:
            reply = json.loads(line)
            if "event" not in reply:
                return reply
        raise AssertionError("control.sock closed without a reply to %s" % request)

    def device_ms(self):
        return self.ask({"op": "clock"})["now_ms"]

    def close(self):
        self.lines.close()
        self.sock.close()


@contextlib.contextmanager
def stopped(pid):
    """The process stopped (SIGSTOP) for the with-block, and let go on however it ends."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


@requires(image_missing(PRODUCT_IMAGE))
class LinkConfirmationTest(unittest.TestCase):
    def start(self, *args):
        daemon = InputDaemon(*args, image=PRODUCT_IMAGE)
        self.addCleanup(daemon.cleanup)
        return daemon

    def control_line(self, daemon):
        line = ControlLine(daemon.run_dir / "control.sock")
        self.addCleanup(line.close)
        return line

    def fill(self, daemon):
        """Clients of control.sock until it refuses one: every place it has taken."""
        lines = []
        while True:
            line = self.control_line(daemon)
            reply = line.ask({"op": "lights"})
            if not reply["ok"]:
                self.assertEqual(reply["error"], "too many clients")
                return lines
            lines.append(line)
            self.assertLessEqual(len(lines), 16)

    def wait_device_ms(self, device_ms, ms):
        """Until `ms` of the device's time have passed (device_ms() reads its clock)."""
        until = device_ms() + ms
        give_up = time.monotonic() + GIVE_UP
        while device_ms() < until:
            self.assertLess(time.monotonic(), give_up, "the device's clock stands still")
            time.sleep(0.05)

    def state(self, daemon):
        with daemon.client() as c:
            return c.state()

    def test_a_full_control_socket_leaves_the_daemon_the_device_s_clock(self):
        daemon = self.start("--sim-arg=--speed=4")
        lines = self.fill(daemon)
        with stopped(daemon.state["sim_pid"]):
            # More clients wait in the listen queue, ahead of the daemon's clock if that comes back to
            # control.sock: a place freed is theirs (the simulator may see it freed only after it has refused
            # the first of them).
            for _ in range(4):
                waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.addCleanup(waiting.close)
                waiting.connect(str(daemon.run_dir / "control.sock"))
            # The clock's wait for the frozen simulator's answer ends, and it connects again.
            time.sleep(ANSWER_WAIT + 2.0)
        # The device stops its link: the host's RTS is held down past its deadline.
        self.assertTrue(lines[0].ask({"op": "host_rts", "asserted": False, "for_ms": 8000})["ok"])
        self.assertTrue(daemon.wait_log(NOT_RESPONDING, WAIT))
        until = lines[0].device_ms() + 2 * STOP_VERDICT_MS
        give_up = time.monotonic() + GIVE_UP
        while self.state(daemon)["link"] != "stopped" and lines[0].device_ms() < until:
            self.assertLess(time.monotonic(), give_up, "the device's clock stands still")
            time.sleep(0.1)
        # The stop is told, or the daemon says it cannot judge the device's silence: never "synced".
        status, out, err = kelu_host("status", cwd=daemon.folder)
        self.assertEqual(status, 1, out + err)
        if "link: stopped" not in out:
            self.assertIn("link: unjudged\nwhy: no reading of the device's clock", out)
        else:
            self.assertIn("link stopped: stopped by the device", err)

    def test_a_stall_the_device_stopped_its_link_in_leaves_it_unconfirmed_until_the_stop_is_told(self):
        daemon = self.start("--sim-arg=--speed=4")
        with stopped(daemon.proc.pid):
            # A slow turn of the encoder while the daemon cannot read: the link socket's small buffers fill
            # and the device's transmission waits past its deadline (250 ms of host time at speed 4). The
            # daemon copies the device's log too: the stop is seen there once it goes on.
            self.assertTrue(daemon.control({"op": "encoder", "steps": 2000, "interval_us": 2000})["ok"])
            self.wait_device_ms(lambda: daemon.control({"op": "clock"})["now_ms"], DEATH_MS)
        self.assertTrue(daemon.wait_log(NOT_RESPONDING, WAIT))
        # What the device sent before it stopped is read now, and confirms nothing.
        status, out, err = kelu_host("status", cwd=daemon.folder)
        self.assertEqual(status, 1, out + err)
        self.assertRegex(out, r"link: unconfirmed\nwhy: the host stalled \d+ ms at \d+\.\d s, past the device's "
                         r"deadline \(1000 ms of its time, 250 ms of the host's at speed 4\): the device may have "
                         r"stopped the link")
        self.assertRegex(err, r"^kelu-host status: link unconfirmed: the host stalled ")
        until = daemon.control({"op": "clock"})["now_ms"] + 2 * STOP_VERDICT_MS
        give_up = time.monotonic() + GIVE_UP
        state = self.state(daemon)
        while state["link"] != "stopped":
            self.assertEqual((state.get("doubt") or {}).get("link"), "unconfirmed", state)
            self.assertLess(daemon.control({"op": "clock"})["now_ms"], until, "the stop was not told")
            self.assertLess(time.monotonic(), give_up, "the device's clock stands still")
            time.sleep(0.1)
            state = self.state(daemon)
        self.assertEqual(state["error"]["reason"], "stopped by the device", state)
        # --wait waits through an unconfirmed link, and ends with the stop.
        status, out, err = kelu_host("status", "--wait", str(GIVE_UP), cwd=daemon.folder)
        self.assertEqual(status, 1, out + err)
        self.assertIn("link stopped: stopped by the device", err)

    def just_after_a_heartbeat(self, daemon, line):
        """Waits for the daemon to read a heartbeat; the device's time just before it read it (the device's
        next heartbeat is sent a heartbeat period after this one)."""
        with daemon.client() as c:
            count = c.state()["heartbeats"]["received"]
            before = line.device_ms()
            give_up = time.monotonic() + GIVE_UP
            while True:
                now_ms = line.device_ms()
                if c.state()["heartbeats"]["received"] > count:
                    return before
                before = now_ms
                self.assertLess(time.monotonic(), give_up, "no heartbeat")
                time.sleep(0.02)

    def test_a_stall_the_device_survived_is_synced_again_with_a_frame_sent_after_it(self):
        daemon = self.start()  # speed 1: the stall is three times the device's deadline
        line = self.control_line(daemon)
        waiter = daemon.client()
        self.addCleanup(waiter.close)
        waiter.subscribe(0)
        for _attempt in range(3):
            heard_ms = self.just_after_a_heartbeat(daemon, line)
            with stopped(daemon.proc.pid):
                # A frame the device sends during the stall: it waits in the socket.
                self.assertTrue(line.ask({"op": "button", "name": "Ok", "action": "press"})["ok"])
                time.sleep(STALL_S)
            waiter.next_message(WAIT)  # the daemon has read what waited in the socket
            first = self.state(daemon)
            if line.device_ms() < heard_ms - READ_LAG_MS + HEARTBEAT_MS:
                break  # the device had sent nothing since the stall: the link is not confirmed yet
            # The host was too slow to tell: the device's next heartbeat may have come.
            self.assertTrue(line.ask({"op": "button", "name": "Ok", "action": "release"})["ok"])
            waiter.next_message(WAIT)
        else:
            self.fail("the host never asked within a heartbeat period of the device's")
        doubt = first.get("doubt") or {}
        self.assertEqual(doubt.get("link"), "unconfirmed", first)
        self.assertGreater(doubt["stall"]["ms"], 1000.0, first)  # past the device's deadline
        # The device's next frame, sent after the stall, confirms the link.
        self.assertTrue(line.ask({"op": "button", "name": "Ok", "action": "release"})["ok"])
        status, out, err = kelu_host("status", "--wait", str(GIVE_UP), cwd=daemon.folder)
        self.assertEqual(status, 0, out + err)
        self.assertRegex(out, r"^link: synced \(hash ")
        self.assertRegex(out, r"\nhost stalls: \d+ \(longest \d+ ms")
        self.assertEqual(self.state(daemon)["stalls"]["longest_ms"], doubt["stall"]["ms"])


if __name__ == "__main__":
    unittest.main()
