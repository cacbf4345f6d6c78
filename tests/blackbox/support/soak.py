"""A device-level soak: kelu-sim in paced time, seeded random host traffic on every channel the host sends
on, shell sessions opened and closed, and two checkpoints (after the first minute and at the end) that must
agree on heap free and the thread count.

    PYTHONPATH=tools python3 -m tests.blackbox.support.soak --seconds 3600 --seed 1 [--speed X] [--checkpoint S]
        [--channels N]

Each channel has a player: it sends a request from its menu of valid ones, or a mutated one (bits flipped,
cut, extended, a random type byte), waits for the answers it expects (or for a quiet spell), pauses, and
sends the next. One message at a time per channel keeps the host tool's queues short whatever the link
carries. Requests that would stop the run from meaning anything (the key store's wipe and write, the Matter
factory reset, BLE Deinit) are not on the menus; a mutated message may still hit them.

With --channels N the run begins with a phase channel by channel: for each channel alone, three rounds of N
accepted and N refused messages (refused ones only where the device serves nothing), each round ended by a
checkpoint; a channel whose heap free falls from round to round (the first round makes what is made once)
fails the run with its name and readings.

A checkpoint quiesces: the players stop, answers drain, the services are brought to a known state with
ordinary requests (Wi-Fi disconnected, BLE disabled, lights off, no shell), shell sessions read `free`, each
between two runs of the device's health check (the network processor's call log tells them), and one reads
`top 0`. The link must still be synchronised with heartbeats flowing, the log must hold no crash
report, assertion or halt, and kelu-sim must still run. Exit status 0 when every check held, 1 with a
one-line reason otherwise.
"""

import collections
import os
import random
import re
import sys
import tempfile
import threading
import time

from kelu_host import wifi_records as wr
from kelu_host.channels import ChannelId, channel_name
from kelu_host.frame import MAX_PAYLOAD
from kelu_host.link import HEARTBEAT_LATE, LinkState
from kelu_host.verbs import backup, lights, matter, shell, tls

from tests.blackbox.support import ble_channel as bc
from tests.blackbox.support import command_line
from tests.blackbox.support.simulator import Simulator
from tests.blackbox.support.matter_records import MatterIdentity, matter_slots
from tests.blackbox.support.provisioning import area_image, make_chain, tls_identity_slots, write_flash
from tests.blackbox.support.wifi_support import PASSPHRASE, home_scenario, wait_wifi_started, write_scenario

WAIT = 30.0  # host seconds for one answer at a checkpoint: generous, the machine may be loaded
READINGS_MAX = 10
READ_ATTEMPTS_MAX = 10  # sessions for one reading of `free`, each thrown away when the health check ran meanwhile
# The device's health check, once a second: the Supervisor's calls to the network processor, a signature last.
HEALTH_CHECK_THREAD = "Supervisor"
HEALTH_CHECK_LAST_CALL = "sl_si91x_ecdsa"
CALL_LOG_END = 1 << 62  # a call number past any: the call log's reply gives only its next number
# Where the reading command's own thread lands in the heap moves heap free by a remainder the heap does not
# split off (up to its smallest block, 16 bytes: 8 and 16 seen). A single smallest block lost goes unseen
# beside it; anything lost again and again does not.
HEAP_PLACEMENT_SLACK = 16
PROGRESS_S = 600.0  # a line of progress every ten simulated minutes
FAILURE_MARKS = (b"[CRASH]", b"FreeRTOS Assert", b"System halted")
PROMPT = shell.PROMPT
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")


class SoakFailure(Exception):
    """A failed check; the message is the one-line reason."""


# ------------------------------------------------------------------ mutations

def mutate(rng, message):
    """A damaged copy of a valid message."""
    data = bytearray(message)
    kind = rng.choice(("flip", "cut", "extend", "type"))
    if kind == "flip" and data:
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif kind == "cut" and data:
        del data[rng.randrange(len(data)):]
    elif kind == "extend":
        data += rng.randbytes(rng.randint(1, max(1, min(64, MAX_PAYLOAD - len(data)))))
        del data[MAX_PAYLOAD:]
    elif data:
        data[0] = rng.randrange(256)
    return bytes(data)


# ------------------------------------------------------------------ players

class Player:
    """One channel's traffic: valid requests from `menu()`, mutated ones with probability `mutated`, one
    outstanding at a time. A valid request's exchange ends once its answer came (when it has one) and the
    channel has been quiet for `quiet` s, a mutated one's after a quiet second; either after `patience` s
    at most. The next message follows after a pause drawn from `pause`."""

    channel = None
    mutated = 0.3
    quiet = 0.3
    refused_quiet = 1.0  # most damaged messages are dropped unanswered: this much silence ends them
    patience = 5.0
    pause = (0.05, 0.5)

    def __init__(self, soak):
        self.soak = soak
        self.rng = random.Random(soak.rng.getrandbits(64))
        self.sent = collections.Counter()  # "valid" / "mutated"
        self._handle = None
        self._since = 0.0
        self._last_rx = 0.0
        self._answers = 0
        self._expect = None
        self._mutated = False
        self._next = 0.0

    # What a player sends and expects.
    def menu(self):
        """(message, answer predicate or None for no answer) of a valid request."""
        raise NotImplementedError

    def mutate(self, message):
        return mutate(self.rng, message)

    def on_frame(self, payload):
        """A frame from the device on the channel; True when it answers the exchange in progress."""
        return self._expect is not None and self._expect(payload)

    # The exchange.
    @property
    def busy(self):
        return self._handle is not None

    def receive(self, payload, now):
        self._last_rx = now
        if self._handle is not None and self.on_frame(payload):
            self._answers += 1

    def step(self, now, sending):
        if self._handle is not None:
            sent = self._handle.done
            quiet = now - max(self._since, self._last_rx)
            if self._mutated:
                done = quiet >= max(self.quiet, self.refused_quiet) or now - self._since >= self.patience
            else:
                answered = self._expect is None or self._answers > 0
                done = (answered and quiet >= self.quiet) or now - self._since >= self.patience
            if sent and done:
                self._handle = None
                self._next = now + self.rng.uniform(*self.pause)
            return
        if not sending or now < self._next:
            return
        self.start(now, self.rng.random() < self.mutated)

    def start(self, now, mutated):
        """Sends one valid message, or a damaged copy of one."""
        message, expect = self.menu()
        self._mutated = mutated
        if self._mutated:
            message, expect = self.mutate(message), (lambda payload: True)
        self.sent["mutated" if self._mutated else "valid"] += 1
        self._expect = expect
        self._answers = 0
        self._since = now
        # Debug is opened by nobody on the device: its frames go out unannounced and are dropped there.
        self._handle = self.soak.link.send(self.channel, message, wait=False,
                                           require_ready=self.channel != ChannelId.DEBUG)


class WifiControl(Player):
    channel = ChannelId.WIFI_CONTROL
    patience = 90.0  # a Connect to a network that is not there tries three times

    def menu(self):
        r = self.rng
        kind = r.choices(("init", "scan", "home", "wrong", "cafe", "nowhere", "disconnect"),
                         (2, 3, 4, 1, 1, 1, 4))[0]
        message = {
            "init": lambda: wr.request(wr.INIT),
            "scan": lambda: wr.request(wr.SCAN),
            "home": lambda: wr.connect_request(b"KeluHome", PASSPHRASE.encode(), 2),
            "wrong": lambda: wr.connect_request(b"KeluHome", b"not-the-phrase", 2),
            "cafe": lambda: wr.connect_request(b"Cafe", b"", 0),
            "nowhere": lambda: wr.connect_request(b"Nowhere-%d" % r.randrange(100), b"x" * r.randrange(8, 64),
                                                  r.randrange(8)),
            "disconnect": lambda: wr.request(wr.DISCONNECT),
        }[kind]()
        return message, (lambda payload, t=message[0]: len(payload) == wr.RESPONSE_SIZE and payload[0] == t)


class WifiData(Player):
    channel = ChannelId.WIFI_DATA
    mutated = 0.2
    quiet = 0.0
    patience = 0.0
    pause = (0.02, 0.2)
    ETHERTYPES = (b"\x08\x00", b"\x08\x06", b"\x86\xdd", b"\x88\x8e")

    def menu(self):
        r = self.rng
        size = r.randint(14, MAX_PAYLOAD) if r.random() < 0.2 else r.randint(60, 200)
        head = (b"\xff" * 6 if r.random() < 0.5 else r.randbytes(6)) + b"\x02\x00\x00\x00\x00\x99"
        return (head + r.choice(self.ETHERTYPES) + r.randbytes(size - 14)), None


class StatusLights(Player):
    channel = ChannelId.STATUS_LIGHTS
    quiet = 0.0
    patience = 0.0
    pause = (0.1, 1.0)

    def menu(self):
        r = self.rng
        if r.random() < 0.3:
            return lights.brightness_message(r.randint(0, 100)), None
        return lights.run_preset_message(r.choice(sorted(lights.PRESETS)), tuple(r.randbytes(3))), None


# The characteristics' value sizes by service. The Device Information values have no size of their own: the
# first value makes the buffer, of its size, and larger values are refused after it, so they get values of
# this size at start, when all buffers are made.
VALUE_MAX = 20
VALUE_SIZES = ((VALUE_MAX,) * 3, (1, 3), (237, 237, 4), (237, 237), (4,))
BLE_FRAME_MAX = 1004


class Ble(Player):
    channel = ChannelId.BLE
    patience = 10.0
    pause = (0.02, 0.3)

    def __init__(self, soak):
        super().__init__(soak)
        self.services = [bc.Service(i) for i in range(len(bc.CHAR_COUNTS))]

    def menu(self):
        r = self.rng
        kind = r.choices(("status", "enable", "disable", "name", "forget", "init", "update"), (4, 2, 2, 1, 1, 1, 6))[0]
        service = r.choice(self.services)
        if kind == "update":
            sizes = VALUE_SIZES[service.index]
            values = {i: r.randbytes(r.randint(1, min(size, 40))) for i, size in enumerate(sizes) if r.random() < 0.6}
            return service.update(values or {0: b"\x01"}), self.answer
        command = {"status": bc.GET_STATUS, "enable": bc.ENABLE, "disable": bc.DISABLE, "name": bc.SET_DEVICE_NAME,
                   "forget": bc.FORGET_PAIRING, "init": bc.INIT}[kind]
        data = b"Kelu-%04d" % r.randrange(10000) if command == bc.SET_DEVICE_NAME else b""
        return bc.system(command, data), self.answer

    @staticmethod
    def answer(payload):
        try:
            return not bc.Frame.decode(payload).is_status_push()
        except ValueError:
            return False

    def on_frame(self, payload):
        try:
            frame = bc.Frame.decode(payload)
            if frame.source == bc.SOURCE_SERVICE and frame.service_index < len(self.services):
                self.services[frame.service_index].received(frame)
        except (ValueError, IndexError):
            pass
        return super().on_frame(payload)


class CryptoBackup(Player):
    channel = ChannelId.CRYPTO_BACKUP
    mutated = 0.4
    quiet = 0.5
    patience = 15.0
    pause = (0.5, 3.0)

    def menu(self):
        cmd = self.rng.choice((backup.READ, backup.NWP_INIT, backup.NWP_DEINIT, 5, 7))
        return backup.message(cmd), (lambda payload: len(payload) == backup.MESSAGE_SIZE)


class TlsCrypto(Player):
    channel = ChannelId.TLS_CRYPTO
    patience = 10.0

    def menu(self):
        r = self.rng
        request_id = r.randrange(1 << 16)
        if r.random() < 0.5:
            message = tls.request(tls.GET_CERTIFICATE, request_id, r.randrange(2))
        else:
            message = tls.request(tls.SIGN_MESSAGE, request_id, r.choice((1, 1, 1, 0)), r.randbytes(r.randint(0, 800)))
        return message, (lambda payload: len(payload) == tls.RESPONSE_SIZE)


class Matter(Player):
    channel = ChannelId.MATTER
    pause = (0.2, 2.0)

    def menu(self):
        r = self.rng
        kind = r.choices(("switch", "startup", "commission", "init"), (6, 2, 1, 1))[0]
        if kind == "switch":
            return matter.switch_state(r.random() < 0.5), None
        if kind == "startup":
            return matter.startup_mode(r.randrange(4)), None
        if kind == "commission":
            return matter.frame(matter.COMMISSION), (lambda payload: payload[:1] == bytes((matter.PAIRING_CODES,)))
        return matter.initialization(1, b"1"), None


class Unserved(Player):
    """Input, SlInfo and Debug: the device takes nothing on them; a little junk must be dropped."""

    mutated = 1.0
    quiet = 0.0
    patience = 0.0
    pause = (1.0, 5.0)

    def __init__(self, soak, channel):
        super().__init__(soak)
        self.channel = channel

    def menu(self):
        return self.rng.randbytes(self.rng.randint(1, 64)), None


class CliNoise(Player):
    """Cli messages that break the channel's format (the length bits do not match the size, or the unused
    type 3): the device drops them. Keys and Spawns out of turn are the sessions' business."""

    channel = ChannelId.CLI
    mutated = 1.0
    quiet = 0.0
    patience = 0.0
    pause = (0.5, 3.0)

    def menu(self):
        return shell.data_messages(b"uptime\r")[0], None

    def mutate(self, message):
        while True:
            data = mutate(self.rng, message)
            if not data or len(data) != 1 + (data[0] & shell.LENGTH_MASK) or data[0] & shell.TYPE_MASK == 0xC0:
                return data


# ------------------------------------------------------------------ shell sessions

class ShellSession:
    """One session on channel Cli over the link: Spawn, commands each waited for up to their prompt,
    Disconnect (or `exit`) and the device's Disconnect."""

    def __init__(self, link, timeout=WAIT, received=None):
        self.link = link
        self.timeout = timeout
        self.received = received if received is not None else collections.Counter()
        self.output = bytearray()
        self.ended = False

    def pump(self, payload):
        self.received[ChannelId.CLI] += 1
        if payload == shell.DISCONNECT:
            self.ended = True
        elif (payload and payload[0] & shell.TYPE_MASK == shell.DATA
              and len(payload) == 1 + (payload[0] & shell.LENGTH_MASK)):
            self.output += payload[1:]

    def _wait(self, done, what):
        deadline = time.monotonic() + self.timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise SoakFailure("shell: no %s within %.0f s (output %r)"
                                  % (what, self.timeout, bytes(self.output[-200:])))
            try:
                self.pump(self.link.recv(ChannelId.CLI, min(left, 0.2)))
            except TimeoutError:
                pass

    def open(self):
        # What an earlier session left (its last output, its Disconnect) is not this one's.
        while self.link.pending(ChannelId.CLI):
            self.link.recv(ChannelId.CLI, 0)
            self.received[ChannelId.CLI] += 1
        self.link.send(ChannelId.CLI, shell.SPAWN, timeout=self.timeout)
        banner = b"Firmware version:"
        self._wait(lambda: 0 <= self.output.find(banner) < self.output.find(PROMPT, self.output.find(banner)),
                   "prompt after Spawn")

    def run(self, command):
        """The command's output (colours stripped), up to its prompt."""
        start = len(self.output)
        for message in shell.data_messages(command.encode() + b"\r"):
            self.link.send(ChannelId.CLI, message, timeout=self.timeout)
        self._wait(lambda: self.output.find(PROMPT, start) >= 0, "prompt after %r" % command)
        end = self.output.find(PROMPT, start)
        return ANSI.sub(b"", bytes(self.output[start:end])).decode(errors="replace")

    def close(self, typed_exit=False):
        if typed_exit:
            for message in shell.data_messages(b"exit\r"):
                self.link.send(ChannelId.CLI, message, timeout=self.timeout)
        else:
            self.link.send(ChannelId.CLI, shell.DISCONNECT, timeout=self.timeout)
        self._wait(lambda: self.ended, "Disconnect from the device")


class Sessions:
    """Sessions opened, given a few commands and closed, again and again, in a thread of their own."""

    COMMANDS = ("help", "uptime", "free", "top 0", "device_info", "netstat -s", "free_blocks")

    def __init__(self, soak):
        self.soak = soak
        self.rng = random.Random(soak.rng.getrandbits(64))
        self.count = 0
        self.commands = 0

    def run_one(self):
        r = self.rng
        session = ShellSession(self.soak.link, self.soak.wait, self.soak.received)
        session.open()
        for _ in range(r.randint(1, 4)):
            if r.random() < 0.5:
                session.run("echo %s" % "".join(r.choice("abcdefghijklmnopqrstuvwxyz0123456789 ")
                                                for _ in range(r.randint(0, 40))))
            else:
                session.run(r.choice(self.COMMANDS))
            self.commands += 1
        session.close(typed_exit=r.random() < 0.3)
        self.count += 1


# ------------------------------------------------------------------ the soak

Checkpoint = collections.namedtuple("Checkpoint", "at_s heap_free heap_min pool_free threads names")


class Soak:
    def __init__(self, seconds, seed, speed=1.0, checkpoint_s=60.0, wait=WAIT, out=sys.stdout, channel_messages=0):
        self.seconds = seconds
        self.channel_messages = channel_messages
        self.seed = seed
        self.speed = speed
        self.checkpoint_s = min(checkpoint_s, seconds)
        self.wait = wait
        self.out = out
        self.rng = random.Random(seed)
        self.sim = None
        self.link = None
        self.checkpoints = []
        self._folder = None
        self._scenario = None
        self.players = []
        self.sessions = None
        self._log_checked = 0
        self._next_progress_s = PROGRESS_S
        self.overlapped = 0  # readings of `free` thrown away because the health check ran meanwhile
        self.received = collections.Counter()

    def say(self, text):
        print(text, file=self.out, flush=True)

    # ---------------------------------------------------------- boot

    def boot(self):
        self._folder = tempfile.TemporaryDirectory(prefix="kelu-soak-")
        chain = make_chain(self._folder.name)
        flash = write_flash(os.path.join(self._folder.name, "flash.bin"),
                            area_image(main=tls_identity_slots(chain) + matter_slots(MatterIdentity())))
        self._scenario, scenario = write_scenario(home_scenario())
        self.sim = Simulator("--wait-for-host", "--flash", flash, "--scenario", scenario, "--speed", str(self.speed),
                             follow=True)
        self.link = self.sim.connect_host()
        if not self.link.wait_synced(self.wait):
            raise SoakFailure("no synchronisation: %s" % self.link.error)
        # The Matter service gives up 5 s after the link is up without the host's Initialization.
        self.link.send(ChannelId.MATTER, matter.initialization(1, b"1"), timeout=self.wait)
        wait_wifi_started(self.sim.control, lambda: self.sim.log)
        ble = Ble(self)
        self.ask(ChannelId.BLE, bc.system(bc.INIT), Ble.answer)
        for s in ble.services:
            # A service's error text is made at its first error, and its input buffer grows to the largest
            # frame it was given, which damaged frames reach sooner or later: a frame of the largest size
            # with result 0 does both now (it is not answered; the Init after it waits for it).
            self.link.send(ChannelId.BLE, bc.Frame(bc.SERVICE_UPDATE, bc.SOURCE_SERVICE, bc.REQUEST,
                                                   bytes(BLE_FRAME_MAX - bc.HEADER.size), s.index,
                                                   result=0).encode(), timeout=self.wait)
            answer = self.ask(ChannelId.BLE, s.init({i: bytes(VALUE_MAX) for i in range(3)}
                                                    if s.index == bc.DEVICE_INFO else None), Ble.answer)
            s.received(bc.Frame.decode(answer))  # the Init answer advances each characteristic's number
        self.ask(ChannelId.BLE, bc.system(bc.ENABLE), Ble.answer)
        self.players = [WifiControl(self), WifiData(self), StatusLights(self), ble, CryptoBackup(self),
                        TlsCrypto(self), Matter(self), CliNoise(self)]
        self.players += [Unserved(self, ch) for ch in (ChannelId.INPUT, ChannelId.SL_INFO, ChannelId.DEBUG)]
        self.sessions = Sessions(self)

    def now_s(self):
        """Simulated seconds since power-on (the board's clock)."""
        return self.sim.control({"op": "lights_history", "clear": True}, timeout=self.wait)["now_ms"] / 1000.0

    def ask(self, channel, message, answer, timeout=None):
        """Sends a message and waits for the frame `answer` accepts (others are counted and dropped)."""
        timeout = timeout or self.wait
        self.link.send(channel, message, timeout=timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                payload = self.link.recv(channel, 0.2)
            except TimeoutError:
                continue
            self.received[channel] += 1
            if answer(payload):
                return payload
        raise SoakFailure("no answer on %s within %.0f s" % (channel_name(channel), timeout))

    # ---------------------------------------------------------- traffic

    def traffic(self, until_s):
        """Random traffic until the board's clock reads until_s; shell sessions between."""
        stop = threading.Event()
        failure = []

        def sessions():
            try:
                while not stop.wait(self.sessions.rng.uniform(1.0, 6.0)):
                    self.sessions.run_one()
            except Exception as e:  # noqa: BLE001 - reported as the soak's failure
                failure.append(e)

        # The sessions read channel Cli themselves; the dispatcher leaves it to them.
        thread = threading.Thread(target=sessions, name="soak-shell", daemon=True)
        thread.start()
        next_clock = 0.0
        now_s = self.now_s()
        try:
            while now_s < until_s and not failure:
                self.check_alive()
                now = time.monotonic()
                self._dispatch_except_cli(now)
                for p in self.players:
                    p.step(now, sending=True)
                if now >= next_clock:
                    now_s, next_clock = self.now_s(), now + 0.5
                    if now_s >= self._next_progress_s:
                        self._next_progress_s = now_s + PROGRESS_S
                        self.say("at %.0f s: %d messages sent, %d shell sessions"
                                 % (now_s, sum(sum(p.sent.values()) for p in self.players), self.sessions.count))
                time.sleep(0.01)
        finally:
            stop.set()
            thread.join(self.wait * 4)
        if failure:
            raise SoakFailure(str(failure[0]))
        self.quiesce_players()

    def _dispatch_except_cli(self, now):
        by_channel = {p.channel: p for p in self.players}
        for channel in list(by_channel) + [ChannelId.SL_INFO]:
            if channel == ChannelId.CLI:
                continue
            while self.link.pending(channel):
                payload = self.link.recv(channel, 0)
                self.received[channel] += 1
                if channel in by_channel:
                    by_channel[channel].receive(payload, now)

    def quiesce_players(self):
        """Lets every exchange in progress end, then waits until the device has been quiet for 2 s."""
        deadline = time.monotonic() + max(p.patience for p in self.players) + self.wait
        while any(p.busy for p in self.players):
            if time.monotonic() > deadline:
                raise SoakFailure("exchanges still open on %s" % ", ".join(
                    channel_name(p.channel) for p in self.players if p.busy))
            now = time.monotonic()
            self._dispatch_except_cli(now)
            for p in self.players:
                p.step(now, sending=False)
            time.sleep(0.01)
        self.drain(2.0)

    def drain(self, quiet):
        """Reads and drops until nothing came for `quiet` host seconds (Wi-Fi reports come every 15 s at
        most, so they do not keep it going)."""
        last = time.monotonic()
        deadline = last + self.wait * 4
        while time.monotonic() - last < quiet:
            if time.monotonic() > deadline:
                raise SoakFailure("the device never fell quiet")
            got = False
            for channel in (*ChannelId.__members__.values(),):
                if channel == ChannelId.META:
                    continue
                while self.link.pending(channel):
                    self.link.recv(channel, 0)
                    self.received[channel] += 1
                    got = True
            if got:
                last = time.monotonic()
            time.sleep(0.02)

    # ---------------------------------------------------------- checks

    def check_alive(self):
        if self.sim.proc.poll() is not None:
            raise SoakFailure("kelu-sim exited with status %d" % self.sim.proc.returncode)
        if self.link.state is not LinkState.SYNCED:
            raise SoakFailure("the link stopped: %s" % self.link.error)
        # Only the log's new part is searched (from a little before it, for a mark cut in two): an hour's log
        # is megabytes.
        log = self.sim.log
        start = max(0, self._log_checked - 64)
        for mark in FAILURE_MARKS:
            at = log.find(mark, start)
            if at >= 0:
                line = log[log.rfind(b"\n", 0, at) + 1:].split(b"\n", 1)[0]
                raise SoakFailure("%s in the log: %s" % (mark.decode(), line.decode(errors="replace").strip()))
        self._log_checked = len(log)

    def check_heartbeats(self):
        # The device's period is simulated time; a slow pace or a loaded host stretches it in host time.
        last = self.link.heartbeats.last
        if last is None:
            raise SoakFailure("no heartbeat from the device at all")
        if time.monotonic() - last > HEARTBEAT_LATE / min(1.0, self.speed) * 3:
            raise SoakFailure("no heartbeat from the device for %.1f s" % (time.monotonic() - last))

    def known_state(self):
        """Wi-Fi disconnected, BLE disabled, lights off, by ordinary requests; then a settling pause."""
        answer = self.ask(ChannelId.WIFI_CONTROL, wr.request(wr.DISCONNECT),
                          lambda p: len(p) == wr.RESPONSE_SIZE and p[0] == wr.DISCONNECT, timeout=self.wait * 4)
        if answer[1] not in (wr.OK, 4):  # Ok or AlreadyDisconnected
            raise SoakFailure("Wi-Fi Disconnect answered %s" % wr.status_name(answer[1]))
        self.ask(ChannelId.BLE, bc.system(bc.DISABLE), Ble.answer)
        status = bc.Frame.decode(self.ask(ChannelId.BLE, bc.system(bc.GET_STATUS), Ble.answer)).state()[0]
        if status not in (bc.READY, bc.ERROR):
            raise SoakFailure("BLE status %d after Disable" % status)
        self.link.send(ChannelId.STATUS_LIGHTS, lights.run_preset_message("off", (0, 0, 0)), timeout=self.wait)
        self.link.send(ChannelId.STATUS_LIGHTS, lights.brightness_message(100), timeout=self.wait)
        # Workers that finished (the backup server's, the shell commands') are reaped in their own time.
        self.sleep_simulated(3.0)
        self.drain(1.0)

    def sleep_simulated(self, seconds):
        end = self.now_s() + seconds
        while self.now_s() < end:
            time.sleep(0.1)

    def checkpoint(self):
        self.check_alive()
        self.check_heartbeats()
        self.known_state()
        return self.read_checkpoint()

    def read_checkpoint(self):
        """The checkpoint's readings, with the services in their known state."""
        # Heap free is read until two readings 2 s apart agree: what is still settling (a frame on its way
        # out, a timer's clean-up) is not what the checkpoint compares. The readings are shown when they
        # moved.
        readings = []
        while len(readings) < 2 or (readings[-1] != readings[-2] and len(readings) < READINGS_MAX):
            if readings:
                self.sleep_simulated(2.0)
            free = self.read_free()
            found = re.search(r"Free heap size: (\d+)", free)
            if found is None:
                raise SoakFailure("cannot read `free`: %r" % free)
            readings.append(int(found.group(1)))
        session = ShellSession(self.link, self.wait, self.received)
        session.open()
        top = session.run("top 0")
        session.close()
        self.drain(0.5)
        at_s = self.now_s()
        try:
            heap_free = readings[-1]
            heap_min = int(re.search(r"Minimum heap size: (\d+)", free).group(1))
            pool_free = int(re.search(r"Pool free: (\d+)", free).group(1))
            threads = int(re.search(r"Threads: (\d+)", top).group(1))
        except AttributeError:
            raise SoakFailure("cannot read `free` or `top 0`: %r %r" % (free, top))
        if len(set(readings)) > 1:
            self.say("heap free still moving at %.0f s: %s" % (at_s, ", ".join(map(str, readings))))
        if self.overlapped:
            self.say("%d readings of `free` so far thrown away: the health check ran meanwhile" % self.overlapped)
        names = sorted(line.split()[1] for line in top.splitlines()
                       if re.match(r"\S+\s+\S+.*\s(Ready|Running|Blocked|Suspended|Deleted)\s", line))
        point = Checkpoint(at_s, heap_free, heap_min, pool_free, threads, names)
        self.checkpoints.append(point)
        self.say("checkpoint at %.0f s: heap free %d (minimum %d), pool free %d, threads %d"
                 % (at_s, heap_free, heap_min, pool_free, threads))
        self.check_alive()
        self.check_heartbeats()
        return point

    def read_free(self):
        """`free` in a shell session of its own, opened once the device's health check has ended and read
        before the next one began. The check signs with the device key; the simulated network processor
        computes the signature on the checking thread, from the firmware's heap, in thousands of blocks made
        and given back. A reading beside it counts them, and the session's own blocks, made among them, land
        elsewhere and are handed other remainders than the heap splits off: neither is the device's state.
        Each session starts alike (its first command leaves the line history's first entry, so one `free`
        goes first), so that its reading is compared with like."""
        for _ in range(READ_ATTEMPTS_MAX):
            since = self.health_check_ended()
            session = ShellSession(self.link, self.wait, self.received)
            session.open()
            session.run("free")
            free = session.run("free")
            overlapped = self.health_check_began(since)
            session.close()
            if not overlapped:
                return free
            self.overlapped += 1
        raise SoakFailure("the device's health check ran during each of %d readings of `free`" % READ_ATTEMPTS_MAX)

    def health_check_ended(self):
        """Waits for the device's next health check to end (its signature, the last of its calls to the
        network processor, has returned); the call-log number of the call after that signature."""
        since = self.sim.control({"op": "call_log", "since": CALL_LOG_END}, timeout=self.wait)["next"]
        deadline = time.monotonic() + self.wait
        while time.monotonic() < deadline:
            reply = self.sim.control({"op": "call_log", "since": since, "call": HEALTH_CHECK_LAST_CALL},
                                     timeout=self.wait)
            since = reply["next"]
            for call in reply["calls"]:
                if call["thread"] != HEALTH_CHECK_THREAD:
                    continue
                if call["status"] is not None:
                    return call["seq"] + 1
                since = call["seq"]  # read again until it has returned
                break
            time.sleep(0.01)
        raise SoakFailure("the device's health check did not end within %.0f s" % self.wait)

    def health_check_began(self, since):
        """Whether the device's health check made a call to the network processor from call `since` on."""
        calls = self.sim.control({"op": "call_log", "since": since}, timeout=self.wait)["calls"]
        return any(call["thread"] == HEALTH_CHECK_THREAD for call in calls)

    # ---------------------------------------------------------- channel by channel

    def channel_phase(self, messages=20, rounds=3):
        """Each channel alone: per round `messages` of its accepted messages and as many refused ones (the
        channels the device serves with nothing get refused ones only), then a checkpoint with the state
        reset as everywhere. The first round makes what is made once; a channel whose rounds after it lower
        heap free each time, by more than the heap's placement slack, leaks. Returns {channel name: heap
        free at each checkpoint}; raises SoakFailure naming the leaking channels."""
        readings = {}
        for player in self.players:
            name = channel_name(player.channel)
            refused_quiet, player.refused_quiet = player.refused_quiet, 0.1
            points = []
            try:
                for _ in range(rounds):
                    kinds = [True] * messages + ([False] * messages if player.mutated < 1.0 else [])
                    player.rng.shuffle(kinds)
                    for mutated in kinds:
                        self._one_exchange(player, mutated)
                    self.quiesce_players()
                    points.append(self.checkpoint().heap_free)
            finally:
                player.refused_quiet = refused_quiet
            readings[name] = points
            self.say("channel %s: heap free %s" % (name, ", ".join(map(str, points))))
        leaking = [name for name, points in readings.items()
                   if len(points) > 2 and all(b < a - HEAP_PLACEMENT_SLACK for a, b in zip(points[1:], points[2:]))]
        if leaking:
            raise SoakFailure("heap free falls round after round on %s: %s" % (", ".join(leaking), "; ".join(
                "%s %s" % (n, ", ".join(map(str, readings[n]))) for n in leaking)))
        return readings

    def _one_exchange(self, player, mutated):
        self.check_alive()
        player.start(time.monotonic(), mutated)
        deadline = time.monotonic() + player.patience + self.wait
        while player.busy:
            if time.monotonic() > deadline:
                raise SoakFailure("exchange on %s never ended" % channel_name(player.channel))
            now = time.monotonic()
            self._dispatch_except_cli(now)
            player.step(now, sending=False)
            time.sleep(0.005)

    # ---------------------------------------------------------- run

    def run(self):
        """Boot, traffic to the first checkpoint, traffic to the end, the last checkpoint; raises SoakFailure."""
        self.boot()
        if self.channel_messages > 0:
            self.channel_phase(self.channel_messages)
        start = self.now_s()
        self.say("soak: seed %d, %g s of simulated time at speed %g, checkpoint after %g s"
                 % (self.seed, self.seconds, self.speed, self.checkpoint_s))
        self.traffic(start + self.checkpoint_s)
        first = self.checkpoint()
        self.traffic(start + self.seconds)
        last = self.checkpoint()
        self.compare(first, last)

    @staticmethod
    def compare(first, last):
        if last.threads != first.threads or last.names != first.names:
            raise SoakFailure("threads %d at the end, %d after the first checkpoint (%s)" % (
                last.threads, first.threads, ", ".join(
                    ["+" + n for n in sorted(set(last.names) - set(first.names))] +
                    ["-" + n for n in sorted(set(first.names) - set(last.names))]) or "same names"))
        if abs(last.heap_free - first.heap_free) > HEAP_PLACEMENT_SLACK:
            raise SoakFailure("heap free %d at the end, %d after the first checkpoint (%+d)"
                              % (last.heap_free, first.heap_free, last.heap_free - first.heap_free))

    def summary(self):
        lines = ["%-13s %8s %8s %8s" % ("channel", "sent", "mutated", "answered")]
        total = collections.Counter()
        for p in self.players:
            sent = sum(p.sent.values())
            lines.append("%-13s %8d %8d %8d"
                         % (channel_name(p.channel), sent, p.sent["mutated"], self.received[p.channel]))
            total["sent"] += sent
            total["mutated"] += p.sent["mutated"]
        if self.sessions is not None:
            lines.append("%-13s %8d %8s %8s" % ("Cli sessions", self.sessions.count, "", ""))
            lines.append("%-13s %8d %8s %8s" % ("Cli commands", self.sessions.commands, "", ""))
        lines.append("mutated share %.1f%% of %d messages"
                     % (100.0 * total["mutated"] / max(1, total["sent"]), total["sent"]))
        for i, c in enumerate(self.checkpoints):
            lines.append("checkpoint %d at %.0f s: heap free %d (minimum %d), pool free %d, threads %d"
                         % (i + 1, c.at_s, c.heap_free, c.heap_min, c.pool_free, c.threads))
        return "\n".join(lines)

    def close(self):
        if self.link is not None:
            self.link.close()
        status = self.sim.stop() if self.sim is not None else None
        for folder in (self._scenario, self._folder):
            if folder is not None:
                folder.cleanup()
        return status


def main(argv=None):
    p = command_line.parser("tests.blackbox.support.soak", __doc__, "the traffic's random seed", 1.0)
    p.add_argument("--seconds", type=float, default=3600.0, help="simulated seconds of traffic (default 3600)")
    p.add_argument("--checkpoint", type=float, default=60.0, metavar="S",
                   help="simulated seconds to the first checkpoint (default 60)")
    p.add_argument("--log", metavar="FILE", help="write kelu-sim's log port to FILE at the end")
    p.add_argument("--channels", type=int, metavar="N", default=0,
                   help="first a phase channel by channel: N accepted and N refused messages a round, "
                        "three rounds, heap free compared between them (default: no such phase)")
    args = p.parse_args(argv)
    soak = Soak(args.seconds, args.seed, args.speed, args.checkpoint, channel_messages=args.channels)

    def keep_log(reason):
        if args.log and soak.sim is not None:
            with open(args.log, "wb") as f:
                f.write(soak.sim.log)

    return command_line.run(soak, SoakFailure, lambda reason: "FAIL: " + reason, keep_log)


if __name__ == "__main__":
    sys.exit(main())
