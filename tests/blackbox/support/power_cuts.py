"""The power-cut campaign: the product image under `kelu-host run` on one flash file, written to through the
ways a host writes the stores (keys with `crypto write` in the shell, objects with `nvm_test`, Matter's
key-value pairs through commissioning on matter.sock and the Matter channel's startup mode, key-store
restores with `kelu-host restore`), with the power cut at random moments: SIGKILL of kelu-sim, the flash
model's power-off at a random flash command (a random prefix of it landing), and torn flash commands that
the device survives and reports. After each cut kelu-sim starts again on the same flash and runs past the
supervisor's stop (15 s of device time) while the checks read everything back.

    PYTHONPATH=tools python3 -m tests.blackbox.support.power_cuts --cuts N [--seed S] [--speed X]

What every boot checks:
- no crash report, assertion, halt or supervisor stop in the log of the run before it or of its own;
- every acknowledged key is listed and reads back whole, a key whose write reported a failure is absent,
  a key whose write the cut caught is absent or whole (`crypto list`, `crypto read`);
- every acknowledged object reads back, an object whose write reported a failure keeps its old value, one
  the cut caught is at its old or its new value (`nvm_test`);
- Matter's pairs (the fabric count, the startup mode seen in the light's state at start): the value of the
  last change that returned Ok (a new key or a changed value) or of a change the cut caught (a startup
  mode has no answer: one whose work saw a torn command counts as caught); after deletes (a reset) any
  value back to the one before them; never an older or a made-up one;
- after a cut restore: the boot is clean, a second restore succeeds and a backup then equals the file.

Exit status 0 when every check held, 1 with a one-line reason otherwise; the summary gives each check's
count.
"""

import collections
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from kelu_host.client import ClientError

from tests.blackbox.support import command_line
from tests.blackbox.support.host_daemon import (KELU_HOST, HostDaemon, StoppedAfterStall, host_env, process_ended,
                                               wait_stop_verdict)
from tests.blackbox.support.matter_controller import ControllerError, MatterController
from tests.blackbox.support.matter_host import (BACKEND_READY, COMMISSION, COMMISSION_STATUS, FABRIC_COUNT, OFF, ON,
                                                PAIRING_CODES, RESET, SWITCH_STATE, describe, frame, initialization,
                                                startup_mode)
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.matter_records import MatterIdentity, matter_slots
from tests.blackbox.support.provisioning import area_image, make_chain, slot, tls_identity_slots, write_flash
from tests.blackbox.test_shell import DISCONNECT, PROMPT, SPAWN, CliPeer
from tests.blackbox.support.tool_session import TypedLines

WAIT = 30.0  # host seconds for one answer: generous, the machine may be loaded
# The device stops the link when the host has not taken its frames for 1000 ms of device time: at speed 4
# the host may stall for 250 ms (at 10, a loaded machine's 100 ms stalls stopped it).
SPEED = 4.0
DEVICE_SECONDS = 15.0  # past the supervisor's stop, eleven failing polls a second apart from about 1 s
# The key map is saved 2000 ms after the last change (a new key's at once); the save's own flash commands
# take a little more.
MAP_SAVE_MS = 2000
MAP_SAVE_SLACK_MS = 500
LINK_STOPPED_MARK = b"Other side is not responding"
FAILURE_MARKS = (b"[CRASH]", b"FreeRTOS Assert", b"System halted", b"Error threshold exceeded", LINK_STOPPED_MARK)
# Times a cut or a boot whose link the device stopped after a stall of the host is made again before the
# campaign fails: a loaded host stalls now and then, a host that stalls every time is no campaign. In a row,
# and in all (a tenth of the cuts asked for, at least the row's bound).
STALL_REPEATS = 5
STALL_REPEATS_SHARE = 0.1
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
SUB_PROMPT = b"\r\nnvm_test>: "
TORN_STATUS = 0x10F02  # the network processor's answer to a torn write
FLASH_WRITE = "sl_si91x_command_to_write_common_flash"

USER = 1  # the partition the campaign's keys go to; the identity stays in Main
HMAC_SHA256 = 4  # a key type of any length
KEY_MAX = 48
# The objects: data keys of the application range, clear of the BLE bond (0x10001) and of the keys the
# object-store self-test takes (0x10000, 0x10002).
OBJECT_KEYS = tuple(range(0x10010, 0x10018))
OBJECT_MAX = 100
FABRICS_MAX = 3
STARTUP_OUTCOME = {0: OFF, 1: ON}  # the modes used: each decides the light's state at start by itself
# Keys the restore file holds in the User partition, beside the identity in Main.
RESTORE_KEYS = {0xF0000001: bytes(range(20)), 0xF0000002: bytes(range(100, 132))}


class CampaignFailure(Exception):
    """A failed check; the message is the one-line reason."""


class LinkStop(CampaignFailure):
    """The device says it stopped its link: a failure a stall of the host may have caused."""


class Cut(Exception):
    """The device went away in the middle of a request."""


class AfterHostStall(Exception):
    """The device stopped its link during or right after a stall of the host (the daemon's record)."""


def clean(out):
    return ANSI.sub(b"", out).decode(errors="replace")


# ------------------------------------------------------------------ what the host knows

class Pair:
    """A value the device keeps in Matter's key-value store: the host's changes to it in this boot, after what
    the boot found (the values the flash may hold, one of which it does). What the store promises: a put
    that returned Ok, of a new key or of a changed value, reads back after any cut; a change the cut caught
    reads its old or its new value; a deleted key reads absent or present, nothing else."""

    PUT, DELETE = "put", "delete"

    def __init__(self, value):
        self.settle([value])

    def change(self, value, kind=PUT):
        self.changes.append([[value], kind, False])

    def done(self):
        self.changes[-1][2] = True

    def latest(self):
        """The value the host's last change set (of a boot's finding: the one it read)."""
        return self.changes[-1][0][-1]

    def allowed(self):
        """The values that may read back after a cut in this boot: those of the last change that returned
        (when it deleted: back to the last put that returned) and of every change after it."""
        first = max(i for i, (_, _, done) in enumerate(self.changes) if done)
        while first > 0 and (self.changes[first][1] == self.DELETE or not self.changes[first][2]):
            first -= 1
        return [value for values, _, _ in self.changes[first:] for value in values]

    def settle(self, values):
        """What a boot found: the flash holds one of these values and keeps it until the next change."""
        self.changes = [[list(values), self.PUT, True]]


class Model:
    """What the host was told: the stores as acknowledged, and what a cut or a failure left open."""

    def __init__(self, seed):
        self.keys = {}  # id -> bytes, acknowledged
        self.open_keys = {}  # id -> bytes, caught by a cut: absent or whole
        self.failed_keys = set()  # reported failed: absent
        self.next_id = 0x1000 + (seed & 0xFFF) * 0x10000
        self.objects = {}  # key -> bytes, acknowledged (absent: not written or deleted)
        self.open_objects = {}  # key -> [values it may hold], caught by a cut
        self.restore_open = False  # a restore did not finish: the key store holds anything
        self.fabrics = Pair(0)
        self.startup = Pair(None)  # None: no mode set yet, any state at start


# ------------------------------------------------------------------ one boot

class Boot:
    """kelu-sim on the flash under `kelu-host run`, the shell open, the Matter service initialised."""

    def __init__(self, campaign):
        self.campaign = campaign
        self.daemon = StoreDaemon("--flash", campaign.flash, "--sim-arg=--speed=%g" % campaign.speed,
                                  image=campaign.image, folder=campaign.run_folder(), timeout=WAIT * 2,
                                  env=campaign.sim_env)
        self.sim_pid = self.daemon.state["sim_pid"]
        self.cli = self.matter_client = self.shell = None
        self.controller = None
        self.start_state = None
        self.tear_armed = False

    def open(self):
        """The clients, the shell."""
        try:
            self.cli = self.daemon.client()
            self.shell = Shell(self.cli)
            self.matter_client = self.daemon.client()
        except ClientError as e:
            raise Cut("the shell did not open: %s" % e)

    def stop_after_stall(self):
        """The host's stall that could have caused the device's link stop, once the daemon can tell; None for
        any other end (or none)."""
        try:
            return wait_stop_verdict(self.daemon)
        except (OSError, ClientError):
            return None

    def flash_calls(self, since=0):
        """The flash write commands from seq since, and the seq of the next."""
        try:
            reply = self.daemon.control({"op": "call_log", "since": since, "call": FLASH_WRITE})
            return reply["calls"], reply["next"]
        except (OSError, ValueError, KeyError) as e:
            raise Cut("control socket: %s" % e)

    def torn(self, since=0):
        """Whether a torn flash command was armed and has failed a command (from seq since)."""
        if not self.tear_armed:
            return False
        calls, _ = self.flash_calls(since)
        return any(c["status"] == TORN_STATUS for c in calls)

    def close(self, keep=False):
        """Stops the device and its daemon; keep: leave the run folder (log, the daemon's output)."""
        for client in (self.cli, self.matter_client):
            try:
                if client is not None:
                    client.close()
            except OSError:
                pass
        if self.controller is not None:
            self.controller.close()
        self.daemon.cleanup()
        if not keep:
            shutil.rmtree(self.daemon.folder, ignore_errors=True)

    def alive(self):
        return not process_ended(self.sim_pid)

    def device_ms(self):
        try:
            return self.daemon.control({"op": "lights_history", "clear": True})["now_ms"]
        except (OSError, ValueError, KeyError) as e:
            raise Cut("control socket: %s" % e)

    def log(self):
        return self.daemon.log()

    def check_log(self, allowed=()):
        log = self.log()
        for mark in FAILURE_MARKS:
            if mark in allowed:
                continue
            at = log.find(mark)
            if at >= 0:
                line = log[log.rfind(b"\n", 0, at) + 1:].split(b"\n", 1)[0]
                failure = LinkStop if mark == LINK_STOPPED_MARK else CampaignFailure
                raise failure("%s in the log: %s" % (mark.decode(), clean(line).strip()))

    # ---------------------------------------------------------- Matter

    def start_matter(self):
        """Initialization once the device opened channel Matter; the light's state at start."""
        deadline = time.monotonic() + WAIT
        while b"THIS side ready: Matter" not in self.log():
            if time.monotonic() > deadline:
                self.check_log()
                raise CampaignFailure("channel Matter never opened")
            time.sleep(0.05)
        self.matter_client.own("Matter")
        self.matter_client.subscribe("Matter")
        self.matter_client.send("Matter", initialization())
        got = self.matter_frames_until(BACKEND_READY)
        states = [f[1] for f in got if f[0] == SWITCH_STATE]
        self.start_state = states[-1] if states else None
        self.controller = MatterController(str(self.daemon.run_dir), timeout=WAIT)
        self.controller.wait_running(WAIT)

    def matter_frames_until(self, kind, value=None):
        out = []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            msg = self.matter_client.next_message(timeout=max(0.1, deadline - time.monotonic()))
            if msg is None:
                break
            got = describe(msg.data)
            out.append(got)
            if got[0] == kind and (value is None or got[1] == value):
                return out
        if not self.alive():
            raise Cut("no Matter frame")
        self.check_log()
        raise CampaignFailure("no Matter frame of type %d (%s); got %s" % (kind, value, out))

    def commission(self, passcode):
        """Opens the window (the host's Commission), PASE, fail-safe, complete; the new fabric count."""
        self.matter_client.send("Matter", frame(COMMISSION))
        self.matter_frames_until(PAIRING_CODES)
        self.controller.pase(passcode)
        self.controller.failsafe_arm(60)
        self.controller.complete()
        return self.matter_frames_until(FABRIC_COUNT)[-1][1]

    def reset_fabrics(self):
        self.matter_client.send("Matter", frame(RESET))
        self.matter_frames_until(FABRIC_COUNT, 0)

    def set_startup_mode(self, mode):
        self.matter_client.send("Matter", startup_mode(mode))
        # The answer to a Commission comes after the mode's work on the Matter thread.
        self.matter_client.send("Matter", frame(COMMISSION))
        self.matter_frames_until(PAIRING_CODES)

    def fabrics(self):
        return self.controller.state()["fabrics"]

    # ---------------------------------------------------------- host verbs

    def verb(self, *args):
        proc = subprocess.run([sys.executable, str(KELU_HOST), *args], cwd=self.daemon.folder,
                              capture_output=True, text=True, timeout=WAIT * 4, env=host_env())
        return proc.returncode, (proc.stderr or proc.stdout).strip()


class StoreDaemon(HostDaemon):
    """The daemon on the product image, up once CryptoBackup, TlsCrypto and Cli are ready."""

    ready_channels = frozenset((2, 6, 7))


class Shell(TypedLines):
    """The device's shell, one session for the boot; `line` raises Cut when the link stops."""

    def __init__(self, client):
        self.peer = CliPeer(client)
        self.peer.send(SPAWN)
        self.at = self.peer.wait_for(PROMPT)
        self.prompt = PROMPT

    def run(self, text):
        try:
            return clean(self.line(text, self.prompt))
        except ClientError as e:
            raise Cut(str(e))

    def enter_nvm(self):
        if self.prompt != SUB_PROMPT:
            self.prompt = SUB_PROMPT
            self.run_in(PROMPT, "nvm_test")

    def leave_nvm(self):
        if self.prompt == SUB_PROMPT:
            self.prompt = PROMPT
            self.run("exit")

    def run_in(self, prompt, text):
        """A line typed at `prompt` that leads to self.prompt."""
        try:
            self.peer.type(text.encode() + b"\r")
            end = self.peer.wait_for(self.prompt, self.at, WAIT)
            self.at = end
        except ClientError as e:
            raise Cut(str(e))

    def crypto(self, text):
        self.leave_nvm()
        return self.run("crypto " + text)

    def nvm(self, text):
        self.enter_nvm()
        return self.run(text)

    def close(self):
        try:
            self.leave_nvm()
            self.peer.send(DISCONNECT)
        except (ClientError, Cut):
            pass


def parse_key(out):
    """The key bytes of a `crypto read`, or None when it was not found."""
    if "RET: 0" not in out:
        if "Key not found" in out:
            return None
        raise CampaignFailure("crypto read: %r" % out[-300:])
    size = int(re.search(r"key_size: (\d+)", out).group(1))
    data = bytearray()
    for line in out.split("key_data:", 1)[1].splitlines():
        m = re.match(r"^[0-9a-f]{8}: ((?:[0-9a-f]{2} )+)", line.strip() + " ")
        if m:
            data += bytes.fromhex(m.group(1))
    if len(data) != size:
        raise CampaignFailure("crypto read: %d bytes for key_size %d" % (len(data), size))
    return bytes(data)


def listed_ids(out, partition=USER):
    """The ids `crypto list` printed, and whether it closed with RET: 0."""
    ids = [int(m, 16) for m in re.findall(r"key:\t%d\t\d+\t0x([0-9A-F]{8})" % partition, out)]
    return ids, out.rstrip().endswith("RET: 0")


def parse_object(out, key):
    m = re.search(r"Read (\d+) bytes: ([0-9A-F]*)", out)
    if m:
        return bytes.fromhex(m.group(2))
    if "Failed to find key 0x%X" % key in out:
        return None
    raise CampaignFailure("nvm_test read %d: %r" % (key, out))


# ------------------------------------------------------------------ the campaign

# How often each kind of write comes, relative to the others.
WEIGHTS = {"write_key": 5, "write_object": 5, "change_fabrics": 1, "change_startup": 1, "restore": 0.3}


class Campaign:
    def __init__(self, cuts, seed, speed, out=sys.stdout, image=PRODUCT_IMAGE, sim_env=None, weights=None):
        """image, sim_env: the simulator image and what its environment adds (the flash faults of
        kelu-sim-faults); weights: the writes (WEIGHTS by default)."""
        self.cuts = cuts
        self.seed = seed
        self.speed = speed
        self.out = out
        self.image = image
        self.sim_env = dict(sim_env or {})
        self.weights = dict(WEIGHTS if weights is None else weights)
        self.rng = random.Random(seed)
        self.model = Model(seed)
        self.counts = collections.Counter()
        self.identity = MatterIdentity()
        # Kept when the campaign fails (the flash, the restore file, each boot's run folder with its log), so
        # that a failure can be replayed; removed when it passes.
        self.folder = Path(tempfile.mkdtemp(prefix="kelu-cuts-"))
        self.keep = False
        self._runs = 0
        chain = make_chain(str(self.folder))
        self.main_slots = tls_identity_slots(chain) + matter_slots(self.identity)
        self.main_keys = sorted((struct.unpack_from("<I", s, 8)[0], struct.unpack_from("<I", s, 16)[0])
                                for s in self.main_slots)
        self.flash = write_flash(self.folder / "flash.bin", area_image(main=self.main_slots))
        self.restore_file = self.folder / "restore.bin"
        self.restore_file.write_bytes(area_image(
            main=self.main_slots, user=[slot(HMAC_SHA256, i, data) for i, data in RESTORE_KEYS.items()]))
        self.boot = None
        self.checked_keys = set()
        self.previous_log = b""
        self.last_cut = None
        self.started = time.monotonic()

    def say(self, text):
        print(text, file=self.out, flush=True)

    def run_folder(self):
        self._runs += 1
        path = self.folder / ("run-%d" % self._runs)
        path.mkdir()
        return str(path)

    def close(self):
        """Stops the device and the daemon of the boot under way; the folder goes unless self.keep."""
        if self.boot is not None:
            self.boot.close(keep=self.keep)
            self.boot = None
        if not self.keep:
            shutil.rmtree(self.folder, ignore_errors=True)

    # ---------------------------------------------------------- boot and checks

    def start(self):
        """Boots on the flash and checks it (_start); a boot whose link the device stopped after a stall of
        the host is cut there and made again."""
        for _ in range(STALL_REPEATS + 1):
            try:
                self._start()
                return
            except StoppedAfterStall as e:
                # The boot's daemon made it again itself, met a stall again and stopped: two boots spoiled.
                self.repeat("boots", str(e).split("\n", 1)[0], 2)
                continue
            except Exception as e:  # noqa: BLE001 - whatever the stop failed, the daemon's record tells
                if self.boot is None or not self.boot.alive():
                    raise
                try:
                    self.excuse(self.boot, e)
                except AfterHostStall as stall:
                    self.repeat("boots", stall)
                    self.cut_now(self.boot)
                    self.previous_log = self.boot.log()
                    self.boot.close()
                    self.boot = None
                    continue
                raise
        raise CampaignFailure("the boot was spoiled by host stalls %d times in a row" % (STALL_REPEATS + 1))

    def _start(self):
        """Boots on the flash, checks what the cut before left, runs to 15 s of device time (first, when a
        restore was cut: the boot on what it left must be clean before the store is restored again)."""
        self.boot = None
        boot = Boot(self)
        self.boot = boot
        for reason in boot.daemon.repeated_boots:
            self.repeat("boots", reason)
        boot.open()
        start_ms = boot.device_ms()
        boot.start_matter()
        if self.model.restore_open:
            self.run_past_stop(boot, start_ms)
            self.check_cut_restore(boot)
        self.check_keys(boot)
        self.check_objects(boot)
        self.check_matter(boot)
        self.run_past_stop(boot, start_ms)
        self.counts["boots past the supervisor's stop"] += 1

    def run_past_stop(self, boot, start_ms):
        deadline = time.monotonic() + WAIT * 2
        while boot.device_ms() < start_ms + DEVICE_SECONDS * 1000:
            boot.check_log()
            if not boot.alive():
                raise CampaignFailure("kelu-sim ended on its own at %d ms" % boot.device_ms())
            if time.monotonic() > deadline:
                raise CampaignFailure("the device clock did not reach %.0f s" % DEVICE_SECONDS)
            time.sleep(0.1)
        boot.check_log()

    def check_cut_restore(self, boot):
        status, text = boot.verb("restore", str(self.restore_file))
        if status != 0:
            raise CampaignFailure("the second restore after a cut one failed: %s" % text)
        copy = self.folder / "backup.bin"
        status, text = boot.verb("backup", str(copy))
        if status != 0:
            raise CampaignFailure("the backup after a restore failed: %s" % text)
        if copy.read_bytes() != self.restore_file.read_bytes():
            raise CampaignFailure("the backup after the second restore differs from the file")
        copy.unlink()
        self.restored()
        self.counts["cut restores restored again and backed up equal"] += 1

    def restored(self):
        m = self.model
        m.keys, m.open_keys, m.failed_keys, m.restore_open = dict(RESTORE_KEYS), {}, set(), False

    def check_keys(self, boot):
        m = self.model
        # The identity in Main is written only by restores, which leave the same slots.
        out = boot.shell.crypto("list 0")
        main = re.findall(r"key:\t0\t(\d+)\t0x([0-9A-F]{8})", out)
        if sorted((int(t), int(i, 16)) for t, i in main) != self.main_keys or not out.rstrip().endswith("RET: 0"):
            raise CampaignFailure("crypto list 0 shows %s: %r" % (main, out[-300:]))
        self.counts["identity listed whole"] += 1
        out = boot.shell.crypto("list %d" % USER)
        ids, ok = listed_ids(out)
        if not ok:
            raise CampaignFailure("crypto list %d did not end with RET: 0: %r" % (USER, out[-300:]))
        listed = set(ids)
        if len(ids) != len(listed):
            raise CampaignFailure("a key listed twice: %s" % sorted(i for i in listed if ids.count(i) > 1))
        missing = set(m.keys) - listed
        if missing:
            raise CampaignFailure("key store: acknowledged keys not listed: %s"
                                  % ", ".join("0x%X" % i for i in sorted(missing)))
        self.counts["acknowledged keys listed"] += len(m.keys)
        stray = listed - set(m.keys) - set(m.open_keys)
        if stray & m.failed_keys:
            raise CampaignFailure("key store: keys whose write reported a failure are listed: %s"
                                  % ", ".join("0x%X" % i for i in sorted(stray & m.failed_keys)))
        if stray:
            raise CampaignFailure("key store: keys never written are listed: %s"
                                  % ", ".join("0x%X" % i for i in sorted(stray)))
        self.counts["failed key writes absent"] += len(m.failed_keys)
        # Every key acknowledged since the last check reads back whole, and a few older ones.
        fresh = [i for i in m.keys if i not in self.checked_keys]
        older = [i for i in m.keys if i in self.checked_keys]
        for key_id in fresh + self.rng.sample(older, min(3, len(older))):
            got = parse_key(boot.shell.crypto("read %d %d %X" % (USER, HMAC_SHA256, key_id)))
            if got != m.keys[key_id]:
                raise CampaignFailure("key store: key 0x%X reads %s, acknowledged %s"
                                      % (key_id, got and got.hex(), m.keys[key_id].hex()))
            self.checked_keys.add(key_id)
            self.counts["acknowledged keys read back"] += 1
        for key_id, data in m.open_keys.items():
            if key_id in listed:
                got = parse_key(boot.shell.crypto("read %d %d %X" % (USER, HMAC_SHA256, key_id)))
                if got != data:
                    raise CampaignFailure("key store: key 0x%X the cut caught reads %s, written %s"
                                          % (key_id, got and got.hex(), data.hex()))
                m.keys[key_id] = data
                self.checked_keys.add(key_id)
                self.counts["cut key writes found whole"] += 1
            else:
                self.counts["cut key writes absent"] += 1
        m.open_keys = {}
        m.failed_keys = set()

    def check_objects(self, boot):
        m = self.model
        for key in OBJECT_KEYS:
            got = parse_object(boot.shell.nvm("read %d" % key), key)
            if key in m.open_objects:
                if got not in m.open_objects[key]:
                    raise CampaignFailure("object store: object 0x%X the cut caught reads %s, neither old nor new"
                                          % (key, got and got.hex()))
                self.counts["cut object writes old or new"] += 1
            elif got != m.objects.get(key):
                raise CampaignFailure("object store: object 0x%X reads %s, acknowledged %s"
                                      % (key, got and got.hex(), m.objects.get(key) and m.objects[key].hex()))
            else:
                self.counts["acknowledged objects read back"] += 1
            if got is None:
                m.objects.pop(key, None)
            else:
                m.objects[key] = got
        m.open_objects = {}
        boot.shell.leave_nvm()

    def check_matter(self, boot):
        m = self.model
        fabrics = boot.fabrics()
        allowed = m.fabrics.allowed()
        if fabrics not in allowed:
            raise CampaignFailure("Matter key-value store: %d fabrics after the cut; the host's changes allow %s"
                                  % (fabrics, allowed))
        self.counts["fabric counts as saved or later"] += 1
        m.fabrics.settle([fabrics])
        modes = m.startup.allowed()
        if None not in modes:
            outcomes = {STARTUP_OUTCOME[mode] for mode in modes}
            if boot.start_state not in outcomes:
                raise CampaignFailure("Matter key-value store: the light started %s; the startup modes allow %s "
                                      "(modes %s)"
                                      % (boot.start_state, sorted(outcomes), modes))
            self.counts["startup modes as saved or later"] += 1
        found = {mode for mode in modes if mode is None or STARTUP_OUTCOME[mode] == boot.start_state}
        m.startup.settle(sorted(found, key=lambda mode: -1 if mode is None else mode))

    # ---------------------------------------------------------- the writes

    def write_key(self, boot):
        m = self.model
        key_id = m.next_id
        m.next_id += 1
        data = self.rng.randbytes(self.rng.randint(1, KEY_MAX))
        if self.rng.random() < 0.2:
            data = data[:-1] + b"\xff"  # a key ending in an erased byte is a key like any other
        m.open_keys[key_id] = data
        out = boot.shell.crypto("write %d %d %X 0 %d %s" % (USER, HMAC_SHA256, key_id, len(data), data.hex()))
        del m.open_keys[key_id]
        if "SUCCESS" in out and "RET: 0" in out:
            m.keys[key_id] = data
            self.counts["key writes acknowledged"] += 1
        elif "Storage full" in out:
            self.wipe_keys(boot)
        elif "RET: 1" in out:
            m.failed_keys.add(key_id)
            self.counts["key writes reported failed"] += 1
        else:
            raise CampaignFailure("crypto write: %r" % out[-300:])

    def wipe_keys(self, boot):
        m = self.model
        # Until the wipe is acknowledged every key is absent or whole; a failed wipe may have erased a part.
        m.open_keys.update(m.keys)
        m.keys = {}
        out = boot.shell.crypto("wipe %d" % USER)
        if "RET: 0" in out:
            m.open_keys = {}
            m.failed_keys = set()
            self.counts["key-store wipes"] += 1

    def write_object(self, boot):
        m = self.model
        key = self.rng.choice(OBJECT_KEYS)
        old = m.objects.get(key)
        if self.rng.random() < 0.15:
            new, line = None, "del %d" % key
        else:
            new = self.rng.randbytes(self.rng.randint(1, OBJECT_MAX))
            line = "write %d %s" % (key, new.hex())
        m.open_objects[key] = m.open_objects.get(key, [old]) + [new]
        out = boot.shell.nvm(line)
        if out.startswith("Wrote ") or out.startswith("Deleted "):
            m.open_objects.pop(key)
            if new is None:
                m.objects.pop(key, None)
            else:
                m.objects[key] = new
            self.counts["object writes acknowledged"] += 1
        elif out.startswith("Failed to find") and new is None and old is None:
            m.open_objects.pop(key)
        elif out.startswith("Failed to "):
            # A failed write never becomes visible: the object keeps its old value.
            m.open_objects[key].pop()
            if m.open_objects[key] == [old]:
                m.open_objects.pop(key)
            self.counts["object writes reported failed"] += 1
        else:
            raise CampaignFailure("nvm_test %s: %r" % (line.split()[0], out))

    def change_fabrics(self, boot):
        m = self.model
        current = m.fabrics.latest()
        try:
            if current >= FABRICS_MAX:
                # The reset removes the fabrics one by one: each count on the way is a value held.
                for count in range(current - 1, -1, -1):
                    m.fabrics.change(count, Pair.DELETE)
                # It then erases the key-value partition: the startup mode is gone with it.
                m.startup.change(None, Pair.DELETE)
                boot.reset_fabrics()
                m.startup.done()
            else:
                m.fabrics.change(current + 1)
                got = boot.commission(self.identity.passcode)
                if got != current + 1:
                    raise CampaignFailure("commissioning made %d fabrics of %d" % (got, current))
        except (ControllerError, CampaignFailure) as e:
            if self.ended(boot):
                raise Cut(str(e))
            boot.check_log()  # a link the device stopped is what failed the change, torn command or not
            if not boot.torn():
                raise CampaignFailure("fabric change: %s" % e)
            # A torn flash command failed a step (the device logs it). The table in memory stays as the
            # store held it, but a reset erases the partition after a failed removal: from now on the
            # count the device holds is stored by its next change, and until then the flash may hold any
            # count on the way.
            m.fabrics.change(boot.fabrics(), Pair.DELETE)
            self.counts["fabric changes failed by a torn command"] += 1
        except (OSError, AssertionError) as e:
            raise Cut(str(e))
        m.fabrics.done()
        self.counts["fabric changes"] += 1

    def change_startup(self, boot, mode=None):
        m = self.model
        if mode is None:
            mode = self.rng.choice(sorted(STARTUP_OUTCOME))
        m.startup.change(mode)
        since = boot.flash_calls()[1] if boot.tear_armed else 0
        boot.set_startup_mode(mode)
        if boot.torn(since):
            # The mode frame has no answer: a torn command in its work may have failed the put, which only
            # the device's log tells. The host was told nothing, so the change stays open, as one a cut
            # caught: the old mode or the new one.
            self.counts["startup-mode changes a torn command may have failed"] += 1
            return
        m.startup.done()
        self.counts["startup-mode changes"] += 1

    def restore(self, boot):
        self.model.restore_open = True
        status, text = boot.verb("restore", str(self.restore_file))
        if status == 0:
            self.restored()
            self.counts["restores"] += 1
        elif boot.alive():
            # Refused or failed (a torn command): the next boot restores again and checks.
            self.counts["restores reported failed"] += 1

    # ---------------------------------------------------------- cuts

    def arm_cut(self, boot):
        """One of the ways the power goes: kill -9 after a random host delay, the flash's power-off at a
        random command, or a torn command the device reports, with one of the other two to follow."""
        kind = self.rng.choices(("kill", "power_off", "tear"), (4, 4, 2))[0]
        self.counts["cuts by " + kind] += 1
        self.last_cut = kind
        if kind == "tear":
            boot.tear_armed = True
            self.fault(boot, {"kind": "flash_tear", "after": self.rng.randrange(0, 12),
                              "keep": self.rng.choice((0, 4, 7, 13, 28, 40, 300))})
            kind = self.rng.choice(("kill", "power_off"))
        if kind == "kill":
            delay = self.rng.uniform(0.05, 3.0)  # host seconds: a few requests' worth
            timer = threading.Timer(delay, lambda: self.kill(boot))
            timer.daemon = True
            timer.start()
        else:
            self.fault(boot, {"kind": "flash_power_off", "after": self.rng.randrange(0, 40),
                              "keep": self.rng.choice((0, 1, 4, 7, 13, 28, 29, 40, 300))})

    @staticmethod
    def ended(boot):
        """Whether kelu-sim ends within a few seconds (a cut's request fails just before it is gone)."""
        deadline = time.monotonic() + 5.0
        while boot.alive():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    @staticmethod
    def kill(boot):
        try:
            os.kill(boot.sim_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    @staticmethod
    def fault(boot, request):
        reply = boot.daemon.control(dict(request, op="fault"))
        if not reply.get("ok"):
            raise CampaignFailure("fault %s refused: %s" % (request, reply))

    def writes_until_cut(self, boot):
        """Random writes, as many of each kind as self.weights says, until the power goes."""
        ops = [(getattr(self, name), weight) for name, weight in self.weights.items() if weight > 0]
        self.arm_cut(boot)
        for _ in range(200):
            op = self.rng.choices([o for o, _ in ops], [w for _, w in ops])[0]
            try:
                op(boot)
            except Exception as e:  # noqa: BLE001 - the link stopped, a socket closed: the cut, or a fault
                if isinstance(e, CampaignFailure) and boot.alive():
                    self.excuse(boot, e)
                    raise
                if not self.ended(boot):
                    self.excuse(boot, e)
                    raise CampaignFailure("%s failed while the device runs: %s: %s"
                                          % (op.__name__, type(e).__name__, e))
                break
            if not boot.alive():
                break
        else:
            self.kill(boot)  # the fault found no flash command in time: the plain cut then
        deadline = time.monotonic() + WAIT
        while boot.alive():
            if time.monotonic() > deadline:
                raise CampaignFailure("kelu-sim still runs after the cut")
            time.sleep(0.05)
        try:
            boot.check_log()
        except LinkStop as e:
            # The device had stopped its link before the cut: a stall may excuse it only as the daemon
            # judged it before the cut ended the link.
            self.excuse(boot, e)
            raise

    @staticmethod
    def excuse(boot, failure):
        """Raises AfterHostStall when the failure is the device's link stop (its word in the log, or a
        request that failed on it) and the daemon names a stall of the host that could have caused it; else
        returns, and the failure stands. A failed check always stands: what it read back was wrong, whatever
        the link did after."""
        if isinstance(failure, CampaignFailure) and not isinstance(failure, LinkStop):
            return
        stall = boot.stop_after_stall()
        if stall is not None:
            raise AfterHostStall("the device stopped its link after a host stall of %.0f ms (%s)"
                                 % (stall["ms"], failure))

    def run(self):
        """The campaign; a failure keeps its folder (close() then stops the device and the daemon only)."""
        try:
            self._run()
        except BaseException:
            self.keep = True
            raise

    def fail_line(self, reason):
        return "FAIL after %d cuts (the last by %s): %s; %s; its folder is kept: %s" % (
            self.counts["cuts"], self.last_cut, reason, self.repeated(), self.folder)

    def _run(self):
        # The first boot sets a startup mode and lets its map save pass: from then on the light's state at
        # start is checked.
        self.start()
        self.change_startup(self.boot)
        self.wait_map_saved(self.boot)
        cut = streak = 0
        while cut < self.cuts:
            try:
                self.writes_until_cut(self.boot)
            except AfterHostStall as e:
                # The power goes now, where the writes stood: what was on its way is open, as at any cut.
                streak += 1
                if streak > STALL_REPEATS:
                    raise CampaignFailure("cut %d was spoiled by host stalls %d times in a row: %s"
                                          % (cut + 1, streak, e))
                self.repeat("cuts", e)
                self.cut_now(self.boot)
                self.restart()
                continue
            cut += 1
            streak = 0
            self.counts["cuts"] += 1
            self.restart()
            if cut % 10 == 0:
                self.say("%d cuts in %.0f s" % (cut, time.monotonic() - self.started))

    def restart(self):
        self.previous_log = self.boot.log()
        self.boot.close()
        self.boot = None
        self.start()

    def repeat(self, what, reason, times=1):
        self.counts["%s repeated after a host stall" % what] += times
        self.say("repeated: %s" % reason)
        made = sum(self.counts["%s repeated after a host stall" % w] for w in ("cuts", "boots"))
        if made > self.repeats_allowed():
            raise CampaignFailure("host stalls spoiled too many cuts and boots (%s; at most %d in all): %s"
                                  % (self.repeated(), self.repeats_allowed(), reason))

    def repeats_allowed(self):
        return max(STALL_REPEATS, int(self.cuts * STALL_REPEATS_SHARE))

    def cut_now(self, boot):
        self.kill(boot)
        if not self.ended(boot):
            raise CampaignFailure("kelu-sim still runs after the cut")
        boot.check_log(allowed=(LINK_STOPPED_MARK,))

    def repeated(self):
        """What the last line says of the cuts and boots made again after a host stall."""
        parts = ["%d %s" % (self.counts["%s repeated after a host stall" % what], what) for what in ("cuts", "boots")]
        return "%s repeated after a host stall" % " and ".join(parts)

    @staticmethod
    def wait_map_saved(boot):
        """Until the key map's delayed save after the last change has passed."""
        end = boot.device_ms() + MAP_SAVE_MS + MAP_SAVE_SLACK_MS
        while boot.device_ms() < end:
            time.sleep(0.05)

    def summary(self):
        lines = ["power cuts: seed %d, speed %g, %.0f s" % (self.seed, self.speed, time.monotonic() - self.started)]
        lines += ["  %-50s %6d" % (name, count) for name, count in sorted(self.counts.items())]
        return "\n".join(lines)


def main(argv=None):
    p = command_line.parser("tests.blackbox.support.power_cuts", __doc__, "the campaign's random seed", SPEED)
    p.add_argument("--cuts", type=int, default=50, help="power cuts (default 50)")
    p.add_argument("--logs", metavar="DIR", help="on a failure, write the logs of the boot before the cut and "
                   "of the one after it to DIR")
    args = p.parse_args(argv)
    campaign = Campaign(args.cuts, args.seed, args.speed)

    def keep_logs(reason):
        if reason is not None and args.logs:
            os.makedirs(args.logs, exist_ok=True)
            Path(args.logs, "before-cut.txt").write_bytes(campaign.previous_log)
            Path(args.logs, "after-cut.txt").write_bytes(campaign.boot.log() if campaign.boot else b"")

    return command_line.run(campaign, CampaignFailure, campaign.fail_line, keep_logs,
                            pass_line=lambda: "PASS: %s" % campaign.repeated())


if __name__ == "__main__":
    sys.exit(main())
