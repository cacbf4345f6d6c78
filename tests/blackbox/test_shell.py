"""The device's shell over channel Cli, driven through the host daemon as the host drives it: the session's
messages, the refused ones, the line editor's and the commands' exact output, and `kelu-host shell`."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

from kelu_host.client import Refused

from tests.blackbox.support.device_time import device_ms, wait_device_ms
from tests.blackbox.support.host_daemon import KELU_HOST, SOURCE_DIR, HostDaemon, host_env
from tests.blackbox.support.simulator import PRODUCT_IMAGE, build_hash
from tests.blackbox.test_status_lights_verbs import ProductDaemon
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
CLI = "Cli"
PROMPT = b"\r\n917>: "
SPAWN, DISCONNECT = b"\x00", b"\x40"
APPLICATIONS_LIST = SOURCE_DIR / "lib" / "firmware_applications_si917" / "applications.list"


def data(payload):
    return bytes([0x80 | len(payload)]) + payload


def table_commands():
    """The command names of the product's build-time table, in its order."""
    names = []
    for line in APPLICATIONS_LIST.read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if words and words[0] == "command":
            names.append(words[1])
    return names


def own_when_released(client, channel, timeout=WAIT):
    """Owns the channel. The previous test's client may be closed but not yet gone from the daemon, which
    then still names it (this process) as the owner: wait for the daemon to let it go."""
    deadline = time.monotonic() + timeout
    mine = "pid %d," % os.getpid()
    while True:
        try:
            client.own(channel)
            return
        except Refused as refused:
            if mine not in str(refused) or time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class CliPeer:
    """The host's end of channel Cli on a daemon client: the device's Data payloads joined into one stream,
    its Disconnect messages counted, anything else it sends kept as a protocol fault."""

    def __init__(self, client):
        self.client = client
        own_when_released(client, CLI)
        client.subscribe(CLI)
        self.stream = bytearray()
        self.disconnects = 0
        self.faults = []

    def send(self, message):
        self.client.send(CLI, message)

    def type(self, keys):
        for i in range(0, len(keys), 63):
            self.send(data(keys[i:i + 63]))

    def _pump(self, timeout):
        msg = self.client.next_message(timeout=timeout)
        if msg is None:
            return
        payload = bytes(msg.data)
        if payload == DISCONNECT:
            self.disconnects += 1
        elif payload and payload[0] & 0xC0 == 0x80 and len(payload) == 1 + (payload[0] & 0x3F) > 1:
            self.stream += payload[1:]
        else:
            self.faults.append(payload)

    def wait(self, condition, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self._pump(min(left, 0.2))
        return True

    def wait_for(self, needle, start=0, timeout=WAIT):
        """The offset just past needle in the stream after start; fails the caller's test on time-out."""
        if not self.wait(lambda: self.stream.find(needle, start) >= 0, timeout):
            raise AssertionError("%r not in %r" % (needle, bytes(self.stream[start:])))
        return self.stream.find(needle, start) + len(needle)

    def wait_disconnect(self, count=1, timeout=WAIT):
        return self.wait(lambda: self.disconnects >= count, timeout)

    def quiet(self, control, ms):
        """Reads for `ms` of the device's time (its clock read through `control`): only to show that nothing
        comes."""
        end = device_ms(control) + ms
        if not self.wait(lambda: device_ms(control) >= end):
            raise AssertionError("the device's clock did not reach %.0f ms" % end)


@requires(image_missing(PRODUCT_IMAGE))
class ShellSessionTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = ProductDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def setUp(self):
        self.client = self.daemon.client()
        self.addCleanup(self.client.close)
        self.peer = CliPeer(self.client)

    def log_after(self, mark):
        return self.daemon.log()[mark:]

    def wait_log_after(self, mark, needle, timeout=WAIT):
        """True once needle is in the log port's lines written after mark."""
        deadline = time.monotonic() + timeout
        while needle not in self.log_after(mark):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def spawn(self):
        """A new session; the stream offset just past its first prompt."""
        start = len(self.peer.stream)
        self.peer.send(SPAWN)
        return self.peer.wait_for(PROMPT, start)

    def end(self):
        """Ends the session from the host; the device must answer."""
        count = self.peer.disconnects
        self.peer.send(DISCONNECT)
        self.assertTrue(self.peer.wait_disconnect(count + 1), "no Disconnect from the device")

    def run_keys(self, keys, expected):
        """Keys typed in a fresh session; what the device printed after its first prompt, exactly."""
        at = self.spawn()
        self.peer.type(keys)
        self.peer.wait(lambda: len(self.peer.stream) - at >= len(expected))
        self.end()
        return bytes(self.peer.stream[at:])

    def test_spawn_shows_the_banner_and_the_prompt_then_disconnect_is_answered(self):
        mark = len(self.daemon.log())
        at = self.spawn()
        banner = bytes(self.peer.stream[:at])
        self.assertTrue(banner.startswith(b"\x1b[38;2;255;130;0m\r\n\x1b[97mWelcome to KELU Pane \x1b[93m917"
                                          b"\x1b[97m Command Line Interface!\r\n"), banner)
        self.assertIn(b"Run `help` or `?` to list available commands\r\n\r\n\x1b[0m", banner)
        # The documentation line names a page a user can open: the shell's, in the source tree.
        documentation = re.search(rb"\r\nDocumentation: ([^\r\n]*)\r\n", banner)
        self.assertIsNotNone(documentation, banner)
        self.assertTrue((SOURCE_DIR / documentation.group(1).decode()).is_file(), documentation.group(1))
        self.assertRegex(banner, rb"Firmware version: \S+ \S+ \(%s(-dirty)? built on \d{4}-\d\d-\d\d\)\r\n"
                         % build_hash().encode() + re.escape(PROMPT) + b"$")
        self.end()
        self.assertEqual(self.peer.faults, [])
        # The log port may still carry an earlier session's last lines after mark: wait for this
        # session's lines in their order.
        for line in (b"[CliIntercom] \x1b[0mProtocolSpawn", b"[CliShell] \x1b[0mStarted",
                     b"[CliIntercom] \x1b[0mProtocolDisconnect", b"[CliShell] \x1b[0mStopped"):
            self.assertTrue(self.wait_log_after(mark, line), line)
            mark += self.log_after(mark).index(line) + len(line)

    def test_a_second_spawn_is_ignored_with_its_warning(self):
        at = self.spawn()
        mark = len(self.daemon.log())
        self.peer.send(SPAWN)
        self.assertTrue(self.wait_log_after(mark, b"[W][CliIntercom] \x1b[0mShell already running, spawn ignored"))
        self.peer.type(b"echo still\r")
        end = self.peer.wait_for(b"still\r\n" + PROMPT, at)
        self.assertEqual(bytes(self.peer.stream[at:end]), b"echo still\r\nstill\r\n" + PROMPT)
        self.end()
        self.assertNotIn(b"Started", self.log_after(mark))

    def test_keys_sent_before_the_spawn_run_in_the_next_shell(self):
        # The device answers a Disconnect before its shell has stopped: keys typed in between would
        # still reach the ending session, so wait until no shell runs.
        started, stopped = b"[CliShell] \x1b[0mStarted", b"[CliShell] \x1b[0mStopped"
        deadline = time.monotonic() + WAIT
        while self.daemon.log().count(started) != self.daemon.log().count(stopped):
            self.assertLess(time.monotonic(), deadline, "a shell is still running")
            time.sleep(0.05)
        # The service drops what was typed until it has joined the stopped shell (it polls every 2 ticks).
        wait_device_ms(self.daemon.control, 100)
        self.peer.type(b"echo early\r")
        wait_device_ms(self.daemon.control, 500)  # the keys wait on the device while no shell runs
        at = self.spawn()
        end = self.peer.wait_for(b"early\r\n" + PROMPT, at)
        self.assertEqual(bytes(self.peer.stream[at:end]), b"echo early\r\nearly\r\n" + PROMPT)
        self.end()

    def test_refused_messages_get_their_error_line_and_no_answer(self):
        cases = [
            (b"", b"Bad message size 0, dropped"),
            (b"\xc0", b"Bad message type 3, dropped"),
            (b"\x01x", b"Unexpected payload, dropped"),
            (b"\x41x", b"Unexpected payload, dropped"),
            (b"\x82abc", b"Bad message size 4, dropped"),
            (b"\x83ab", b"Bad message size 3, dropped"),
        ]
        at = self.spawn()
        for message, line in cases:
            with self.subTest(message=message):
                mark = len(self.daemon.log())
                self.peer.send(message)
                self.assertTrue(self.wait_log_after(mark, b"[E][CliIntercom] \x1b[0m" + line), self.log_after(mark))
        # The session goes on, and none of them got an answer.
        self.peer.type(b"echo on\r")
        end = self.peer.wait_for(b"on\r\n" + PROMPT, at)
        self.assertEqual(bytes(self.peer.stream[at:end]), b"echo on\r\non\r\n" + PROMPT)
        self.end()
        self.assertEqual(self.peer.disconnects, 1)
        self.assertEqual(self.peer.faults, [])

    def test_exit_and_ctrl_d_end_the_session_with_their_last_output(self):
        for keys, last in ((b"exit\r", b"exit\r\n"), (b"\x04", b"^D")):
            with self.subTest(keys=keys):
                count = self.peer.disconnects
                mark = len(self.daemon.log())
                at = self.spawn()
                self.peer.type(keys)
                self.assertTrue(self.peer.wait_disconnect(count + 1))
                # What the shell printed before it ended arrives before the Disconnect.
                self.assertEqual(bytes(self.peer.stream[at:]), last)
                self.assertTrue(self.wait_log_after(mark, b"[CliShell] \x1b[0mStopped"))

    def test_disconnect_while_a_command_runs_is_answered_at_once(self):
        at = self.spawn()
        self.peer.type(b"top 100000\r")
        self.peer.wait_for(b"\x1b[0J", at)
        mark = len(self.daemon.log())
        self.end()
        # The session goes once top has seen its pipe broken: a slice of its sleep.
        self.assertTrue(self.wait_log_after(mark, b"[CliShell] \x1b[0mStopped"))
        at = self.spawn()
        self.end()

    def test_line_editor_transcripts(self):
        # Keys typed, and the device's exact output after the first prompt.
        cases = [
            (b"echo hi\r", b"echo hi\r\nhi\r\n" + PROMPT),
            (b"echo  a b\r", b"echo  a b\r\n a b\r\n" + PROMPT),
            (b"echo\r", b"echo\r\n\r\n" + PROMPT),
            (b"nosuch\r", b"nosuch\r\n\x1b[31mcould not find command `nosuch`, try `help`\x1b[0m" + PROMPT),
            (b"\r", PROMPT),
            (b"   \r", b"   " + PROMPT),
            (b"ab\x03", b"ab^C" + PROMPT),
            (b"\x08", b"\a"),
            (b"abc\x7f", b"abc\x1b[1D\x1b[0K"),
            (b"abc\x1b[D\x1b[DX", b"abc\x1b[1D\x1b[1D\x1b[4hX\x1b[4l"),
            (b"abc\x1b[D\x7f", b"abc\x1b[1D\x1b[1Dc\x1b[0K\x1b[1D"),
            (b"abcd\x1b[H\x1b[F", b"abcd\x1b[7G\x1b[11G"),
            (b"abc def\x17", b"abc def\x1b[11G\x1b[0K\x1b[11G"),
            (b"ab\x0c", b"ab\x1b[2J\x1b[3J\x1b[1;1H917>: ab\x1b[9G"),
            (b"echo 1\r\x1b[A", b"echo 1\r\n1\r\n" + PROMPT + b"\x1b[1G917>: echo 1\x1b[0K"),
            (b"free \t\x1b\x1b", b"free \n\r\x1b[31mno completions\x1b[0m\x1b[0J\x1b[1A\x1b[12G"
                                 b"\x1b[12G\x1b[0J\x1b[12G"),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                self.assertEqual(self.run_keys(keys, expected), expected)

    def test_help_lists_every_registered_command(self):
        at = self.spawn()
        self.peer.type(b"help\r")
        end = self.peer.wait_for(PROMPT, at)
        out = bytes(self.peer.stream[at:end])
        self.end()
        self.assertTrue(out.startswith(b"help\r\nAvailable commands:\r\n\x1b[32m"), out)
        listing = out[len(b"help\r\nAvailable commands:\r\n\x1b[32m"):out.index(b"\x1b[0m\r\nFind out more: ")]
        names = listing.decode().split()
        # device_info, the table's rows, then the shell's own commands.
        expected = sorted(["device_info"] + table_commands()) + sorted(["help", "?", "exit"])
        self.assertEqual(names, expected)
        self.assertEqual(listing.count(b"\r\n"), len(names) // 3)

    def top_0(self):
        at = self.spawn()
        self.peer.type(b"top 0\r")
        end = self.peer.wait_for(b"\x1b[0J" + PROMPT, at)
        out = bytes(self.peer.stream[at:end]).decode()
        self.end()
        return out

    def test_top_0_shows_the_threads_once(self):
        # A service handling a message (a heartbeat, a report) is Ready for that moment: take a listing
        # where all of them wait, as they do between messages.
        services = ("CliIntercomSrv", "IntercomSrv", "InputSrv", "StatusLightsSrv")
        for _ in range(5):
            out = self.top_0()
            if all(re.search(r" %s +Blocked " % name, out) for name in services):
                break
        self.assertTrue(out.startswith("top 0\r\nThreads: "), out)
        self.assertNotIn("\x1b[1;1H", out)
        lines = out.split("\x1b[0K\r\n")
        self.assertRegex(lines[0], r"Threads: (\d+), ISR Time: \d+\.\d\d%, Uptime: \d+h\d+m\d+s$")
        self.assertRegex(lines[1], r"^Heap: total \d+, free \d+, minimum \d+, max block \d+$")
        self.assertEqual(lines[3], "AppID             Name                 State       Prio  Stack start  Stack"
                                   "  Stack Min    Heap  %CPU")
        rows = {}
        # A name longer than its column (the chip SDK's "sli_wifi_command_engine") pushes the row on.
        row = re.compile(r"^(\S+) +(.{20}|\S{21,}) (\S+) +(\d+)   0x[0-9a-f]{8} +(\d+) +(\d+) +(\d+) +(\d+\.\d)$")
        for text in lines[4:-1]:
            m = row.match(text)
            self.assertIsNotNone(m, text)
            rows[m.group(2).rstrip()] = (m.group(1), m.group(3), int(m.group(4)))
        self.assertEqual(int(re.search(r"Threads: (\d+)", lines[0]).group(1)), len(rows))
        for name, appid in (("CliIntercomSrv", "cli_intercom"), ("IntercomSrv", "intercom"),
                            ("InputSrv", "input"), ("StatusLightsSrv", "status_lights")):
            self.assertEqual(rows[name], (appid, "Blocked", 16), name)
        self.assertEqual(rows["top"][1], "Running")
        self.assertEqual(rows["(-_-)"], ("system", "Ready", 0))
        self.assertEqual(rows["TimersSrv"][2], 30)

    def run_command(self, line):
        at = self.spawn()
        self.peer.type(line + b"\r")
        end = self.peer.wait_for(PROMPT, at)
        self.end()
        out = bytes(self.peer.stream[at:end - len(PROMPT)])
        self.assertTrue(out.startswith(line + b"\r\n"), out)
        return out[len(line) + 2:]

    def test_free_and_free_blocks_agree_with_top(self):
        free = self.run_command(b"free").decode()
        m = re.fullmatch(r"Free heap size: (\d+)\r\nTotal heap size: (\d+)\r\nMinimum heap size: (\d+)\r\n"
                         r"Maximum heap block: (\d+)\r\nPool free: 0\r\nMaximum pool block: 0\r\n", free)
        self.assertIsNotNone(m, free)
        free_now, total, minimum, largest = map(int, m.groups())
        self.assertTrue(minimum <= free_now <= total and largest <= free_now, free)
        top = self.run_command(b"top 0").decode()
        self.assertIn("Heap: total %d," % total, top)
        blocks = self.run_command(b"free_blocks")
        lines = blocks.split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        self.assertTrue(lines[:-1])
        for line in lines[:-1]:
            self.assertRegex(line, rb"^A [0-9A-F]{8} S [0-9]+$")
        self.assertTrue(sum(int(line.split()[-1]) for line in lines[:-1]) <= total)

    def test_uptime_and_device_info(self):
        self.assertRegex(self.run_command(b"uptime"), rb"^Uptime: \d\dd \d\dh \d\dm \d\ds$")
        info = self.run_command(b"device_info x").decode()
        lines = info.split("\r\n")
        self.assertEqual(lines[-1], "")
        pairs = [re.fullmatch(r"(\S+) *: (.*)", line) for line in lines[:-1]]
        self.assertEqual(len(pairs), 26, info)
        self.assertTrue(all(pairs), info)
        self.assertTrue(all(len(line.split(":")[0]) == 30 for line in lines[:-1]))
        values = dict(m.groups() for m in pairs)
        self.assertEqual(pairs[0].group(1), "sl_firmware_commit")
        self.assertEqual(values["sl_firmware_commit"], build_hash())
        self.assertEqual(pairs[-1].group(1), "sl_mbr_variant")
        # The network processor's answers and the simulator's all-zero boot record.
        for key in ("sl_wifi_mac", "sl_ble_mac"):
            self.assertRegex(values[key], r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
        self.assertRegex(values["sl_nwp_firmware"], r"^[0-9a-f]+(\.\d+){6}$")
        self.assertEqual(values["sl_nwp_secureboot"], "false")
        self.assertEqual(values["sl_m4_debug"], "true")
        self.assertEqual(values["sl_mbr_variant"], "00")

    def test_log_streams_records_until_ctrl_c_and_restores_the_level(self):
        self.assertEqual(self.run_command(b"log ?"), self.run_command(b"log INFO"))
        listing = self.run_command(b"log ?").decode()
        self.assertEqual(len(listing.split("\r\n")), 8)
        self.assertTrue(listing.startswith("<log> \u2014 start logging using the current level"), listing)
        at = self.spawn()
        self.peer.type(b"log warn\r")
        self.peer.wait_for(b"Press CTRL+C to stop...\r\n", at)
        self.peer.send(b"\xc0")
        self.peer.wait_for(b"[E][CliIntercom] \x1b[0mBad message type 3, dropped\r\n", at)
        self.peer.type(b"\x03")
        end = self.peer.wait_for(PROMPT, at)
        out = bytes(self.peer.stream[at:end])
        self.assertTrue(out.startswith(b"log warn\r\nCurrent log level: warn\r\nUse <log ?> to list available "
                                       b"log levels\r\nPress CTRL+C to stop...\r\n"), out)
        self.assertNotIn(b"^C", out)
        # Debug records (the shell's own) are not shown at Warn.
        self.assertNotIn(b"[D]", out)
        self.peer.type(b"log\r")
        self.peer.wait_for(b"Current log level: debug\r\n", end)
        self.peer.type(b"\x03")
        self.peer.wait_for(PROMPT, end)
        self.end()


    def test_keys_typed_while_a_command_looks_for_ctrl_c_reach_the_shell_whole(self):
        # (command, what shows it runs): the keys come while it runs, or with it for `top 0`, which looks once.
        cases = [(b"top 0", None), (b"log", b"Press CTRL+C to stop...\r\n"), (b"top", b"\x1b[0J"),
                 (b"netstat -c", b"\x1b[0J")]
        for command, running in cases:
            with self.subTest(command=command):
                at = self.spawn()
                if running is None:
                    self.peer.type(command + b"\recho abc\r")
                else:
                    self.peer.type(command + b"\r")
                    self.peer.wait_for(running, at)
                    self.peer.type(b"echo abc\r\x03")
                end = self.peer.wait_for(b"\r\nabc\r\n" + PROMPT, at)
                out = bytes(self.peer.stream[at:end])
                self.end()
                self.assertNotIn(b"could not find", out)
                self.assertIn(PROMPT + b"echo abc\r\nabc\r\n" + PROMPT, out)

    def test_netstat(self):
        usage = (b"Usage: netstat [options]\r\nPrint network stack state.\r\nOptions:\r\n"
                 b"  -c, --continuous    Continuous output mode (refresh every 1s)\r\n"
                 b"  -s, --stats         Show lwIP buffer statistics\r\n"
                 b"  -h, --help          Show this help message\r\n")
        header = (b"Proto  Recv-Q Send-Q Local Address          Foreign Address        State\x1b[0K\r\n")
        cases = [
            (b"netstat", header),
            (b"netstat -x", b"Unknown argument: -x\r\n" + usage),
            (b"netstat -c -h", usage),
            (b"netstat -h -x", b"Unknown argument: -x\r\n" + usage),
            # Leading blanks do not hide the options.
            (b"netstat  -x", b"Unknown argument: -x\r\n" + usage),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.run_command(line), expected)
        pools = self.run_command(b"netstat -s").decode().split("\x1b[0K\r\n")
        self.assertEqual(pools[0], "Pool                   Used  Total Watermark Errors  %Util")
        self.assertEqual(pools[-1], "")
        self.assertEqual([p.split()[0] for p in pools[1:-1]],
                         ["RAW_PCB", "UDP_PCB", "TCP_PCB", "TCP_PCB_LISTEN", "TCP_SEG", "FRAG_PBUF", "NETBUF",
                          "NETCONN", "TCPIP_MSG_API", "TCPIP_MSG_INPKT", "SYS_TIMEOUT", "ND6_QUEUE",
                          "IP6_REASSDATA", "MLD6_GROUP", "PBUF_REF/ROM", "PBUF_POOL"])
        for row in pools[1:-1]:
            used, total, watermark, errors, util = map(int, row.split()[1:])
            self.assertEqual(util, used * 100 // total if total else 0, row)
            self.assertTrue(used <= watermark <= total or total == 0, row)

    def test_netstat_continuous_redraws_until_ctrl_c(self):
        at = self.spawn()
        self.peer.type(b"netstat -s -c\r")
        first = self.peer.wait_for(b"PBUF_POOL", at)
        self.peer.wait_for(b"PBUF_POOL", first)
        self.peer.type(b"\x03")
        end = self.peer.wait_for(PROMPT, at)
        out = bytes(self.peer.stream[at:end])
        self.end()
        screens = out[len(b"netstat -s -c\r\n"):-len(PROMPT)].split(b"\x1b[1;1H")
        self.assertEqual(screens[0], b"")
        self.assertGreaterEqual(len(screens), 3, out)
        for screen in screens[1:]:
            self.assertTrue(screen.startswith(b"Pool "), screen)
            self.assertTrue(screen.endswith(b"\x1b[0J"), screen)


def kelu_host_shell(folder, *args, stdin=None, timeout=WAIT * 2, raw=True):
    """The verb run to its end; raw: the device's bytes as sent, for the tests that check them exactly."""
    return subprocess.run([sys.executable, str(KELU_HOST), "shell", *(["--raw"] if raw else []), *args],
                          cwd=folder, input=stdin, capture_output=True, env=host_env(), timeout=timeout)


@requires(image_missing(PRODUCT_IMAGE))
class ShellVerbTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = ProductDaemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()

    def test_one_command_prints_its_output(self):
        proc = kelu_host_shell(self.daemon.folder, "-c", "echo hi there")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"hi there\r\n", b""))

    def test_commands_on_standard_input(self):
        proc = kelu_host_shell(self.daemon.folder, stdin=b"echo one\nnosuch\necho two\n")
        # The list runs on past the command the device does not know; the status tells a script of it.
        self.assertEqual((proc.returncode, proc.stderr), (1, b"kelu-host shell: the device has no command `nosuch`\n"))
        self.assertEqual(proc.stdout, b"one\r\n\x1b[31mcould not find command `nosuch`, try `help`\x1b[0m"
                                      b"two\r\n")

    def test_exit_ends_the_session(self):
        proc = kelu_host_shell(self.daemon.folder, stdin=b"echo a\nexit\necho never\n")
        self.assertEqual((proc.returncode, proc.stdout), (0, b"a\r\n"), proc.stderr)

    def test_refused_when_another_client_holds_the_shell(self):
        with self.daemon.client() as other:
            other.own(CLI)
            proc = kelu_host_shell(self.daemon.folder, "-c", "echo hi")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(len(proc.stderr.decode().strip().splitlines()), 1, proc.stderr)
        self.assertIn("kelu-host shell:", proc.stderr.decode())

    def test_a_command_that_never_returns_times_out(self):
        proc = kelu_host_shell(self.daemon.folder, "--timeout", "2", "-c", "top")
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"no prompt within 2 s", proc.stderr)
        # The session was ended: the next one opens.
        proc = kelu_host_shell(self.daemon.folder, "-c", "echo next")
        self.assertEqual((proc.returncode, proc.stdout), (0, b"next\r\n"), proc.stderr)

    def test_a_client_gone_mid_spawn_or_disconnect_leaves_the_next_shell_working(self):
        for name, pairs, last in [("300 pairs, a Spawn last", 300, [b"00"]), ("300 pairs", 300, []),
                                  ("a Disconnect unanswered", 0, [b"00", b"40"])]:
            with self.subTest(name):
                # A raw client: owns Cli, writes its Spawns and Disconnects ahead of their replies and goes.
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
                    raw.settimeout(WAIT)
                    raw.connect(str(self.daemon.folder / ".kelu-sim" / "current" / "host.sock"))
                    replies = raw.makefile("rb")
                    raw.sendall(b'{"op": "own", "channel": "Cli"}\n')
                    self.assertIn(b'"ok":true', replies.readline())
                    sends = [b"00", b"40"] * pairs + last
                    raw.sendall(b"".join(b'{"op": "send", "channel": "Cli", "hex": "%s"}\n' % p for p in sends))
                    # Every one sent: the client goes as its last one leaves, the device still busy with them.
                    for _ in sends:
                        self.assertIn(b'"ok":true', replies.readline())
                    replies.close()
                for _ in range(3):
                    proc = kelu_host_shell(self.daemon.folder, "-c", "echo next")
                    self.assertEqual((proc.returncode, proc.stdout), (0, b"next\r\n"), proc.stderr)

    def test_without_a_daemon(self):
        proc = kelu_host_shell(self.daemon.folder, "--run-dir", str(self.daemon.folder / "nowhere"), "-c", "x")
        self.assertEqual(proc.returncode, 3)
        self.assertIn(b"no kelu-host daemon", proc.stderr)


class AnnouncingDaemon(ProductDaemon):
    """The product's daemon with run's own arguments."""

    def __init__(self, *args):
        HostDaemon.__init__(self, *args, image=PRODUCT_IMAGE)


@requires(image_missing(PRODUCT_IMAGE))
class ShellEndsTest(unittest.TestCase):
    """A daemon each: these end the link or the device."""

    def setUp(self):
        self.daemon = ProductDaemon()
        self.addCleanup(self.daemon.cleanup)

    def test_link_error_ends_the_session(self):
        with self.daemon.client() as client:
            peer = CliPeer(client)
            peer.send(SPAWN)
            peer.wait_for(PROMPT)
            client.request("test_corrupt_frame")
        self.assertTrue(self.daemon.wait_log(b"[W][CliIntercom] \x1b[0mIntercom lost sync, signaling death",
                                             WAIT))
        self.assertTrue(self.daemon.wait_log(b"[CliShell] \x1b[0mStopped", WAIT))
        proc = kelu_host_shell(self.daemon.folder, "-c", "echo hi")
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"link stopped", proc.stderr)

    def test_a_host_that_never_announced_cli_ends_the_session_without_a_disconnect(self):
        self.daemon = AnnouncingDaemon("--announce", "0,1,2,3,5,6,7,8,9,10")
        self.addCleanup(self.daemon.cleanup)
        with self.daemon.client() as client:
            peer = CliPeer(client)
            for attempt in range(2):
                mark = len(self.daemon.log())
                peer.send(SPAWN)
                # The banner's first message waits 2000 ms for the host's ChannelReady, then the session ends.
                self.assertTrue(self.daemon.wait_log(b"[E][CliIntercom] \x1b[0mTX failed, disconnecting", WAIT))
                deadline = time.monotonic() + WAIT
                while b"[CliShell] \x1b[0mStopped" not in self.daemon.log()[mark:]:
                    self.assertLess(time.monotonic(), deadline, self.daemon.log()[mark:])
                    time.sleep(0.05)
                log = self.daemon.log()[mark:]
                self.assertIn(b"ProtocolSpawn", log)
                self.assertEqual(log.count(b"TX failed, disconnecting"), 1, log)
            # Nothing of either session reached the host.
            peer.quiet(self.daemon.control, 500)
            self.assertEqual((bytes(peer.stream), peer.disconnects, peer.faults), (b"", 0, []))

    def test_crash_gives_the_report_and_kelu_sim_exits_3(self):
        proc = kelu_host_shell(self.daemon.folder, "--timeout", "5", "-c", "crash")
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertTrue(self.daemon.wait_log(b"for more info\r\n\x1b[0m\r\n", WAIT))
        log = self.daemon.log()
        report = log[log.index(b"\r\n\x1b[0;31m[CRASH][crash] Crash CLI command invoked"):]
        # Whole, up to its last bytes, which were still in the UART's FIFO at the halt.
        self.assertRegex(report, rb"^\r\n\x1b\[0;31m\[CRASH\]\[crash\] Crash CLI command invoked"
                         rb"(\r\n\t(r\d+|lr) : [0-9a-f]+){13}\r\n\tstack watermark: \d+"
                         rb"\r\n\t +heap total: \d+\r\n\t +heap free: \d+\r\n\t +heap watermark: \d+\r\n"
                         rb"\r?\n?No additional crash handler defined\.\r\n"
                         rb"\r\nSystem halted\. Connect debugger for more info\r\n\x1b\[0m\r\n$")
        deadline = time.monotonic() + WAIT
        while "kelu-sim exited with status 3" not in self.daemon.output() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("kelu-sim exited with status 3 (crash", self.daemon.output())
        self.daemon.stop()


if __name__ == "__main__":
    unittest.main()
