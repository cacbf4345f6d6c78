"""The board's two serial endpoints seen from outside: the log port (kelu-sim's standard output or its --log
file) carries the firmware's log records and nothing else, and the link socket's client is the host whose
presence the firmware sees on its CTS line."""

import os
import re
import select
import socket
import tempfile
import time
import unittest

from kelu_host.link import Link

from tests.blackbox.support.device_time import HOST_BOUND, POLL, recv_device, wait_device_event, wait_device_ms
from tests.blackbox.support.simulator import Simulator, build_hash
from tests.blackbox.support.prerequisites import image_missing, requires

# One line of a record: tick, colour, "[L][tag] ", colour reset, message. A record's message may go on over
# lines of its own that begin with a tab (the version banner's).
RECORD_LINE = re.compile(rb"(\d+) \x1b\[[0-9;]*m\[([EWIDT])\]\[([^\]\x1b\r\n]*)\] \x1b\[0m([^\r\n]*)")
RECORD_HEAD = re.compile(rb"\d+ \x1b\[[0-9;]*m\[[EWIDT]\]\[")

LOG_BAUD = 230400
# Bytes the log port takes at once: its transmit FIFO and shift register.
LOG_PORT_BUFFERED = 64 + 1

LAST_BOOT_RECORD = b"Startup complete\r\n"
# The link service's last record when no host synchronises: once it is out, the log stays quiet.
LAST_SYNC_FAILURE_RECORD = b"Unrecoverable error encountered. Suspending service...\r\n"
# Of the device's time from power-on: its start-up and its 2 s handshake window are over well within it.
WINDOW_MS = 10000


class Record:
    def __init__(self, tick, level, tag, message, size):
        self.tick = tick
        self.level = level
        self.tag = tag
        self.message = message
        self.size = size  # bytes on the wire, the closing CR LF included

    def __repr__(self):
        return "%d [%s][%s] %r" % (self.tick, self.level, self.tag, self.message)


def parse_log(test, log):
    """The records of a log port's bytes; fails the test on any byte that is not part of a complete record."""
    test.assertTrue(log.endswith(b"\r\n"), "the log ends inside a line: %r" % log[-80:])
    records = []
    for line in log[:-2].split(b"\r\n"):
        test.assertNotIn(b"\r", line, "a bare CR in %r" % line)
        test.assertNotIn(b"\n", line, "a bare LF in %r" % line)
        if line.startswith(b"\t") and records:
            records[-1].message += "\n" + line.decode()
            records[-1].size += len(line) + 2
            continue
        m = RECORD_LINE.fullmatch(line)
        test.assertIsNotNone(m, "not a log record: %r" % line)
        records.append(Record(int(m.group(1)), m.group(2).decode(), m.group(3).decode(), m.group(4).decode(),
                              len(line) + 2))
    return records


# Tags of start-up hooks that log at Info while Init goes on.
CONCURRENT_HOOK_TAGS = ("CryptoBackupServer",)


def without_tags(log, tags):
    """The log's bytes without the one-line records of those tags."""
    pattern = rb"\d+ \x1b\[[0-9;]*m\[[EWIDT]\]\[(?:%s)\] \x1b\[0m[^\r]*\r\n" % b"|".join(
        re.escape(t.encode()) for t in tags)
    return re.sub(rb"(^|(?<=\r\n))" + pattern, b"", log)


def without_ticks(log):
    """The log's bytes with each record's tick blanked: ticks follow the host's clock, the rest does not."""
    return re.sub(rb"(^|\r\n)\d+ ", rb"\1T ", log)


class Stream:
    """Bytes collected from one of kelu-sim's output pipes."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.data = b""

    def read_until(self, needle, timeout):
        """True once the bytes hold `needle`; False on time-out or at the pipe's end."""
        deadline = time.monotonic() + timeout
        while needle not in self.data:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    return needle in self.data
                self.data += chunk
        return True


def finish(sim):
    """Powers the board off; (exit status, standard error). The rest of the log port is added to sim.log."""
    if sim.proc.poll() is None:
        sim.proc.terminate()
    out, err = sim.proc.communicate(timeout=10)
    sim.log += out
    return sim.stop(), err


def connect_raw(sim):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(sim.wait_for_link_socket())
    return client


def find(records, message):
    for i, record in enumerate(records):
        if record.message == message:
            return i
    raise AssertionError("no record %r in %r" % (message, records))


@requires(image_missing())
class LogPortTest(unittest.TestCase):

    def run_until_sync_failed(self, *args):
        """A run with no host: the log up to the link service's last record; (status, stderr)."""
        sim = Simulator(*args)
        try:
            self.assertTrue(sim.read_until_device(LAST_SYNC_FAILURE_RECORD, WINDOW_MS),
                            sim.log.decode(errors="replace"))
        finally:
            status, err = finish(sim)
        return sim, status, err

    def test_standard_output_holds_only_complete_log_records(self):
        sim, status, err = self.run_until_sync_failed()
        self.assertEqual(status, 0)
        records = parse_log(self, sim.log)
        self.assertEqual((records[0].level, records[0].tag, records[0].message), ("I", "VornHalInterrupt", "Init OK"))
        self.assertEqual(records[-1].message, LAST_SYNC_FAILURE_RECORD[:-2].decode())
        self.assertIsNone(RECORD_HEAD.search(err), err)

    def test_log_bytes_come_no_faster_than_the_port_rate(self):
        # Simulated time runs at most at the host's clock times the speed, so the bytes of the boot log
        # cannot all be out before their line time at 230,400 baud has passed on the host's clock, less what
        # the FIFO held at once. A slow speed makes that time long against the process's own start-up.
        speed = 0.05
        started = time.monotonic()
        sim = Simulator("--speed", str(speed))
        try:
            self.assertTrue(sim.read_until_device(LAST_BOOT_RECORD, WINDOW_MS), sim.log.decode(errors="replace"))
            elapsed = time.monotonic() - started
        finally:
            status, _ = finish(sim)
        self.assertEqual(status, 0)
        boot = sim.log[:sim.log.index(LAST_BOOT_RECORD) + len(LAST_BOOT_RECORD)]
        parse_log(self, boot)
        line_time = (len(boot) - LOG_PORT_BUFFERED) * 10 / LOG_BAUD / speed
        self.assertGreaterEqual(elapsed, line_time, "%d bytes" % len(boot))

    def test_log_file_holds_the_same_bytes_and_standard_output_stays_empty(self):
        on_stdout, status, _ = self.run_until_sync_failed()
        self.assertEqual(status, 0)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "log.txt")
            sim = Simulator("--log", path)
            try:
                text = b""

                def logged():
                    nonlocal text
                    try:
                        with open(path, "rb") as f:
                            text = f.read()
                    except FileNotFoundError:
                        pass  # kelu-sim has not opened it yet
                    return LAST_SYNC_FAILURE_RECORD in text

                wait_device_event(sim.control, logged, WINDOW_MS)
                self.assertIn(LAST_SYNC_FAILURE_RECORD, text, text.decode(errors="replace"))
            finally:
                status, err = finish(sim)
            with open(path, "rb") as f:
                in_file = f.read()
        self.assertEqual(status, 0)
        self.assertEqual(sim.log, b"")
        self.assertIsNone(RECORD_HEAD.search(err), err)
        records = {"file": parse_log(self, in_file), "stdout": parse_log(self, on_stdout.log)}
        # A start-up hook logs from a thread of its own, so its record's place among Init's varies from
        # boot to boot: each run has it once, and everything else is the same bytes.
        for name, found in records.items():
            hooks = [r for r in found if r.tag in CONCURRENT_HOOK_TAGS]
            self.assertEqual([r.tag for r in hooks], sorted(CONCURRENT_HOOK_TAGS), name)
        self.assertEqual(without_ticks(without_tags(in_file, CONCURRENT_HOOK_TAGS)),
                         without_ticks(without_tags(on_stdout.log, CONCURRENT_HOOK_TAGS)))


@requires(image_missing())
class LinkPortTest(unittest.TestCase):

    def test_wait_for_host_holds_the_chip_in_reset_until_a_client_connects(self):
        sim = Simulator("--wait-for-host")
        link = None
        try:
            err = Stream(sim.proc.stderr)
            # The board is off: no device clock to wait on yet.
            self.assertTrue(err.read_until(b"kelu-sim: waiting for the host on the link socket\n",
                                           timeout=HOST_BOUND), err.data)
            # Powered off: not a byte on the log port while nobody is on the link.
            self.assertFalse(sim.read_until(b"\n", timeout=1.0))
            self.assertEqual(sim.log, b"")
            link = Link.connect(sim.wait_for_link_socket(), build_hash(), handshake_timeout=HOST_BOUND)
            link.start()
            self.assertTrue(wait_device_event(sim.control, lambda: link.wait_synced(POLL), WINDOW_MS), link.error)
            self.assertTrue(sim.read_until_device(LAST_BOOT_RECORD, WINDOW_MS), sim.log.decode(errors="replace"))
        finally:
            if link:
                link.close()
            status, rest = finish(sim)
        self.assertEqual(status, 0)
        self.assertNotIn(b"kelu-sim", sim.log)
        self.assertIsNone(RECORD_HEAD.search(err.data + rest), err.data + rest)
        # The clock started with the power: the first record is stamped from the connection, not from the
        # process's start a second earlier.
        records = parse_log(self, sim.log[:sim.log.index(LAST_BOOT_RECORD) + len(LAST_BOOT_RECORD)])
        self.assertLess(records[0].tick, 500)

    def test_a_client_within_the_window_gets_the_handshake_only_once_connected(self):
        own = build_hash().encode()
        sim = Simulator()
        client = None
        try:
            self.assertTrue(sim.read_until_device(b"Starting service IntercomSrv\r\n", WINDOW_MS),
                            sim.log.decode(errors="replace"))
            # Well into the window: a firmware that sent without waiting for CTS would have lost its first
            # character by now.
            wait_device_ms(sim.control, 500)
            client = connect_raw(sim)
            connected = time.monotonic()
            first = recv_device(sim.control, client, 1, WINDOW_MS)
            arrived = time.monotonic()
            self.assertEqual(first, own[:1])
            # The firmware counts CTS low for a few milliseconds before it believes a host is there.
            self.assertGreater(arrived - connected, 0.005)
            # One character at a time: the next only after the answer.
            self.assertEqual(recv_device(sim.control, client, 1, 300), b"")
            client.sendall(own[:1])
            self.assertEqual(recv_device(sim.control, client, 1, WINDOW_MS), own[1:2])
            # The host leaves: the rest of the handshake cannot go out and the window runs out.
            client.close()
            client = None
            self.assertTrue(sim.read_until_device(LAST_SYNC_FAILURE_RECORD, WINDOW_MS),
                            sim.log.decode(errors="replace"))
        finally:
            if client:
                client.close()
            status, _ = finish(sim)
        self.assertEqual(status, 0)
        records = parse_log(self, sim.log)
        messages = [r.message for r in records]
        self.assertNotIn("No presence signal from the other side", messages)
        failure = find(records, "Handshake failure, possible version mismatch")
        self.assertEqual(records[failure + 1].message, "Failed to sync with the other side")

    def test_a_client_that_stays_away_sees_the_sync_fail_and_then_a_quiet_line(self):
        sim = Simulator()
        client = None
        try:
            self.assertTrue(sim.read_until_device(LAST_SYNC_FAILURE_RECORD, WINDOW_MS),
                            sim.log.decode(errors="replace"))
            # The firmware has given up: a host that comes now gets nothing.
            client = connect_raw(sim)
            self.assertEqual(recv_device(sim.control, client, 1, 500), b"")
            self.assertIsNone(sim.proc.poll())
        finally:
            if client:
                client.close()
            status, _ = finish(sim)
        self.assertEqual(status, 0)
        records = parse_log(self, sim.log)
        start = find(records, "Starting service IntercomSrv")
        absent = find(records, "No presence signal from the other side")
        self.assertEqual([(r.level, r.tag, r.message) for r in records[absent:]], [
            ("E", "IntercomSync", "No presence signal from the other side"),
            ("E", "Intercom", "Failed to sync with the other side"),
            ("E", "Intercom", "Unrecoverable error encountered. Suspending service..."),
        ])
        # The whole 2000 ms window passes before the firmware gives up.
        self.assertGreaterEqual(records[absent].tick - records[start].tick, 2000)


if __name__ == "__main__":
    unittest.main()
