"""The host end of the intercom link over kelu-sim's link socket.

A connected client is the host: the simulator asserts the host's RTS while the
socket is connected, which is all the presence the firmware looks for. One
reader thread owns the receive side from the first byte to the socket's end: it
answers the handshake, then cuts the stream into 1024-byte blocks, and it keeps
reading even after the link has stopped, so the firmware is never held back by
a host that has given up. A writer thread owns the send side: meta frames first,
then one frame at a time round-robin over the channels the firmware has
announced, plus the host's own heartbeat.

Every link error is final, as on the firmware side: there is no resync. The
firmware stops its link without a word (its transmit deadline passed), so the
reader also keeps the host's own stalls in reading the socket and, given
samples of the device's clock (device_clock.py), calls the link stopped by the
device once the device has sent nothing for three heartbeat periods of its
time, naming the stall of the host that could have caused it.
"""

import collections
import enum
import os
import select
import socket
import sys
import threading
import time
from os import PathLike
from types import TracebackType
from typing import (Any, Callable, Counter, Deque, Dict, Iterable, List, NamedTuple, Optional, Set, Tuple, Type,
                    Union)

from . import frame as fr
from .channels import ChannelId, DEFAULT_ANNOUNCED, SERVICE_CHANNELS, channel_name
from .sockpath import unix_path as _unix_path
from .sync import HandshakeError, check_hash, run_handshake

HEARTBEAT_PERIOD = 5.0
# The firmware's heartbeat period plus the wait for its transmit slot; a gap
# longer than this is reported as late, not as an error: the firmware does not
# watch heartbeats either.
HEARTBEAT_LATE = HEARTBEAT_PERIOD * 1.5
# After the host abandons the link, the firmware's frames already on their way
# still arrive: the stop is reported once the line has been quiet this long
# (host time), or after ABANDON_MAX at the latest.
ABANDON_QUIET = 0.5
ABANDON_MAX = 5.0
# The link's threads wake from the socket to a few microseconds of work each,
# but then wait for the interpreter lock behind any thread that runs Python
# code, for up to the switch interval: 5 ms by default, longer than the few
# frames the device can hold back while the host does not read, and long
# enough for the line to run dry. A process with a link switches sooner,
# unless its owner says otherwise (Link.switch_interval).
SWITCH_INTERVAL = 0.0005
# The device's heartbeats as the host judges them: three periods of device time with no frame from the device
# (from the handshake when none has come yet) and its link has stopped. The firmware watches nothing of the
# host's (its transmit deadline is its only check), so this is the host's only way to learn that the device
# has given up on the link, as after its transmit watchdog fired.
DEVICE_SILENCE_MS = 3 * HEARTBEAT_PERIOD * 1000
# The device stops its link once the host has taken no frame for this long of its time. The socket's buffers
# hide when the host stopped taking them, so after a stall of the host this long (in the host's time at the
# run's speed) the link is unconfirmed until a frame comes that the device sent after the stall.
DEVICE_DEADLINE_MS = 1000.0
# A reading of the device's clock older than this (host time; the clock's own wait for one answer) is no
# longer recent: the device's silence cannot be judged without one.
READING_RECENT = 5.0
# The reader waits for the socket in turns of READ_TICK: a turn that found nothing tells it the socket was
# empty, which the device's silence must have been seen through; a turn that ends much later than it should
# is the host not reading. A gap of more than STALL_BOUND in the reading of the socket is a stall of the
# host (a loaded machine, a stopped process), kept with when and how long.
READ_TICK = 0.05
STALL_BOUND = 0.1
# The device stops its link once the host has taken no frame for this long of its time.
DEVICE_DEADLINE_MS = 1000.0
# A stop of the device's is put down to a stall of the host only when the stall could have caused it: it
# began before the device's deadline after its last frame had passed, it lasted that deadline of device
# time at least, and it ended no more than this long (host time) before that frame was read (the frames
# the device sent before it stopped are read only once the host reads again; frames read long after the
# stall show the device went on).
AFTER_STALL = 2.0
# The stalls kept for the state reply (beside their count and the longest), and for judging a stop: all
# those from shortly before the device's last frame to the verdict, three heartbeat periods of its time
# later, on a host that stalls often.
STALLS_KEPT = 8
STALLS_JUDGED = 64
# The run's speed (device time per host time) is read from the device's clock over at least this long of
# host time: over less, the host's delays in asking and hearing the answer weigh too much.
SPEED_SPAN = 1.0
# Frames the writer takes for one write: enough that a burst leaves in a few
# writes, few enough that meta frames queued meanwhile are not held back long
# (16 frames are 15 ms of line time).
WRITE_BATCH = 16


class LinkState(enum.Enum):
    NOT_SYNCED = "not synced"
    SYNCED = "synced"
    STOPPED = "stopped"


class StopReason(enum.Enum):
    NO_HANDSHAKE = "no handshake"
    VERSION_MISMATCH = "version mismatch"
    CORRUPT_FRAME = "corrupt frame"
    DISCONNECTED = "disconnected"
    CLOSED = "closed by the host"
    DEVICE_STOPPED = "stopped by the device"


class Stall(NamedTuple):
    """A gap in the host's reading of the link socket: from `at` (monotonic seconds) for `duration` seconds."""

    at: float
    duration: float

    @property
    def end(self) -> float:
        return self.at + self.duration


class LinkError(Exception):
    def __init__(self, reason: "StopReason", message: str, frame_error: Optional[fr.FrameError] = None,
                 frame_index: Optional[int] = None, after_stall: Optional[Stall] = None) -> None:
        super().__init__(message)
        self.reason = reason
        self.frame_error = frame_error
        self.frame_index = frame_index
        # The host's own stall that could have caused the stop: a loaded host, not a faulty device.
        self.after_stall = after_stall

    def __str__(self) -> str:
        return "%s: %s" % (self.reason.value, self.args[0])


class LinkStopped(Exception):
    """Raised by waits and sends once the link has stopped; `error` says why."""

    def __init__(self, error: Optional[LinkError]) -> None:
        super().__init__(str(error))
        self.error = error


class LinkEvent(NamedTuple):
    """kind: "synced", "stopped", "fw_ready", "heartbeat", "frame" (detail: the payload), "stall" (detail: the
    Stall)."""

    kind: str
    time: Optional[float]
    channel: Optional[int] = None
    size: Optional[int] = None
    detail: Any = None


class HeartbeatStats:
    """The device's heartbeats as they were read (monotonic host times)."""

    def __init__(self) -> None:
        self.times: List[float] = []

    @property
    def count(self) -> int:
        return len(self.times)

    @property
    def last(self) -> Optional[float]:
        return self.times[-1] if self.times else None

    def intervals(self) -> List[float]:
        return [b - a for a, b in zip(self.times, self.times[1:])]

    def is_late(self, now: Optional[float] = None, limit: float = HEARTBEAT_LATE,
                since: Optional[float] = None) -> bool:
        """No heartbeat for longer than limit: since the last one, or since `since` (the handshake) when none
        has come yet; never before the link is synchronised (since None and none received)."""
        start = self.times[-1] if self.times else since
        if start is None:
            return False
        return (time.monotonic() if now is None else now) - start > limit


class HostStalls:
    """The host's stalls in reading the link socket: their count, the longest, the last few. Thread safe."""

    def __init__(self, bound: float = STALL_BOUND, kept: int = STALLS_KEPT) -> None:
        self.bound = bound
        self.kept = kept
        self._lock = threading.Lock()
        self._recent: Deque[Stall] = collections.deque(maxlen=max(kept, STALLS_JUDGED))
        self.count = 0
        self.longest: Optional[Stall] = None

    def reading_gap(self, at: float, duration: float) -> Optional[Stall]:
        """The reader could not read from `at` for `duration` seconds: a stall when longer than the bound."""
        if duration <= self.bound:
            return None
        stall = Stall(at, duration)
        with self._lock:
            self._recent.append(stall)
            self.count += 1
            if self.longest is None or duration > self.longest.duration:
                self.longest = stall
        return stall

    def recent(self) -> List[Stall]:
        """The last few stalls, for the state reply."""
        with self._lock:
            return list(self._recent)[-self.kept:] if self.kept else []

    def judged(self) -> List[Stall]:
        """The stalls a stop of the device's is judged against, oldest first."""
        with self._lock:
            return list(self._recent)

    def last_ending_after(self, t: float) -> Optional[Stall]:
        """The last stall that ended at or after t (or is still under way past it)."""
        with self._lock:
            for stall in reversed(self._recent):
                if stall.end >= t:
                    return stall
        return None


def stall_behind_stop(stalls: Iterable[Stall], heard: float, speed: Optional[float],
                      deadline_ms: float = DEVICE_DEADLINE_MS) -> Optional[Stall]:
    """The last of the host's stalls that could have made the device stop its link, given the host time its
    last frame was read (`heard`, no earlier than the device sent it) and the run's speed (its clock runs at
    most `speed` times the host's); None when none could, or the speed is unknown. The device stops once
    the host has taken nothing for its deadline: a stall that began later than that after the last frame
    came after the stop, and a shorter one never held the device up that long."""
    if speed is None or speed <= 0:
        return None
    deadline = deadline_ms / 1000.0 / speed
    found = None
    for stall in stalls:
        if stall.at < heard + deadline and stall.duration >= deadline and stall.end >= heard - AFTER_STALL:
            found = stall
    return found


class DeviceSilence:
    """How long the device has sent nothing, in its own time, judged from samples of its clock (the
    simulator's). Its clock falls behind the host's when the simulator is held back, so host time would
    overstate it; and a sample is only a bound of the device's time around it. So the silence is a lower
    bound: from the first sample begun after the last frame was read (the device's clock then was at least
    past that frame) to the last sample finished before the socket was last seen empty. Thread safe."""

    def __init__(self, limit_ms: float = DEVICE_SILENCE_MS) -> None:
        self.limit_ms = limit_ms
        self._lock = threading.Lock()
        self._heard: Optional[float] = None  # host time of the last frame (or of the handshake)
        self._anchor: Optional[float] = None  # device ms of the first sample begun after it
        # (host start, host end, device ms)
        self._samples: Deque[Tuple[float, float, float]] = collections.deque(maxlen=64)
        self.last_ms: Optional[float] = None  # the device's clock at the last sample
        self.read_at: Optional[float] = None  # host time the last sample was answered
        self.speed: Optional[float] = None  # the run's speed, as the clock last gave it
        self.clock_error: Optional[str] = None  # why the clock was not read, while it has not been since

    @property
    def heard_at(self) -> Optional[float]:
        with self._lock:
            return self._heard

    def heard(self, at: float) -> None:
        """A frame from the device (or the handshake) was read at host time `at`."""
        with self._lock:
            self._heard = at
            self._anchor = None

    def sample(self, start: float, end: float, device_ms: float, speed: Optional[float] = None) -> None:
        """The device's clock read device_ms in a query begun at host time start and answered at end (with the
        run's speed, when the answer gave it)."""
        with self._lock:
            self.last_ms = device_ms
            self.read_at = end
            self.clock_error = None
            if speed is not None:
                self.speed = speed
            if self._heard is not None and self._anchor is None and start >= self._heard:
                self._anchor = device_ms
            self._samples.append((start, end, device_ms))

    def anchor_ms(self) -> Optional[float]:
        """The device's clock just after its last frame was read (at least its time then), once sampled."""
        with self._lock:
            return self._anchor

    def silent_ms(self, empty_at: float) -> Optional[float]:
        """Device time with no frame from the device, at least, as of the socket being empty from host time
        empty_at on; None while the clock has not been sampled on both sides."""
        with self._lock:
            if self._anchor is None:
                return None
            latest = None
            for _, end, device_ms in self._samples:
                if end <= empty_at:
                    latest = device_ms
            if latest is None:
                return None
            return max(0.0, latest - self._anchor)

    def stopped(self, empty_at: float) -> bool:
        silent = self.silent_ms(empty_at)
        return silent is not None and silent >= self.limit_ms

    def reading_recent(self, now: float) -> bool:
        """The clock was read within READING_RECENT of host time `now`."""
        read_at = self.read_at
        return read_at is not None and now - read_at <= READING_RECENT

    def deadline(self) -> float:
        """The device's deadline in host seconds at the run's speed (real time while none is known)."""
        return DEVICE_DEADLINE_MS / 1000 / (self.run_speed() or 1.0)

    def run_speed(self) -> Optional[float]:
        """The run's speed: as the clock gives it, else as its samples show it; None while neither does."""
        return self.speed or self.measured_speed()

    def measured_speed(self, span: float = SPEED_SPAN) -> Optional[float]:
        """The run's speed as the samples show it, for a clock that does not give it (a kelu-sim attached to, whose clock
        answers without it): device time per host time, the fastest the device's clock went between samples at least
        `span` apart (between the first and the last when they are not that far apart). The clock keeps up with the
        speed unless the simulator is held back, and never passes it. Each rate is taken from the first sample's
        question to the second's answer, so an answer heard late (the host stalled waiting for it) makes it slower,
        never faster. None without two samples."""
        with self._lock:
            samples = list(self._samples)
        best = None
        i = 0
        for j in range(1, len(samples)):
            while i + 1 < j and samples[j][1] - samples[i + 1][0] >= span:
                i += 1
            if samples[j][1] - samples[i][0] >= span:
                best = max(best or 0.0, _rate(samples[i], samples[j]))
        if best is None and len(samples) >= 2 and samples[-1][1] > samples[0][0]:
            best = _rate(samples[0], samples[-1])
        return best if best is not None and best > 0 else None


def _rate(earlier: Tuple[float, float, float], later: Tuple[float, float, float]) -> float:
    """Device ms per host ms, at least, between two samples (host start, host end, device ms)."""
    return (later[2] - earlier[2]) / ((later[1] - earlier[0]) * 1000.0)


class SendHandle:
    """Completion of one queued message: done once its last frame has been
    written to the socket."""

    def __init__(self, channel: Optional[int], blocks: List[bytes]) -> None:
        self.channel = channel
        self.frames = len(blocks)
        self.frames_sent = 0
        self._event = threading.Event()
        self._error: Optional[LinkError] = None

    @property
    def done(self) -> bool:
        return self._event.is_set() and self._error is None

    def wait(self, timeout: Optional[float] = None) -> bool:
        """True once sent, False on time-out; LinkStopped if the link stopped first."""
        if not self._event.wait(timeout):
            return False
        if self._error is not None:
            raise LinkStopped(self._error)
        return True

    def _finish(self, error: Optional[LinkError] = None) -> None:
        self._error = error
        self._event.set()


class _Outgoing:
    def __init__(self, channel: Optional[int], blocks: List[bytes], require_ready: bool) -> None:
        self.channel = channel
        self.blocks = collections.deque(blocks)
        self.require_ready = require_ready
        self.handle = SendHandle(channel, blocks)
        # Frames the writer has taken, written or not: once it has taken one,
        # the message is on its way and can no longer be withdrawn whole.
        self.taken = 0


class Link:
    """One session on the link. Create with `Link.connect(path, hash)` or over
    an already connected stream socket, then `start()`."""

    def __init__(self, sock: socket.socket, git_hash: Union[str, bytes], *, announce: Iterable[int] = DEFAULT_ANNOUNCED,
                 handshake_timeout: float = 5.0, heartbeat_interval: Optional[float] = HEARTBEAT_PERIOD,
                 wait_first_frame: bool = True, max_queued: int = 4096, queue_received: bool = True) -> None:
        self.git_hash = check_hash(git_hash)
        self._sock = sock
        self._announce = tuple(announce)
        for ch in self._announce:
            fr.channel_ready(ch)  # rejects ids the firmware would take as corrupt
        self._handshake_timeout = handshake_timeout
        self._heartbeat_interval = heartbeat_interval or None
        self._wait_first_frame = wait_first_frame
        self._cond = threading.Condition()
        self._state = LinkState.NOT_SYNCED
        self._error: Optional[LinkError] = None
        self._closing = False
        self._abandoned: Optional[LinkError] = None  # the error abandon() gave, until the stop is reported
        self._last_rx = 0.0  # when the reader last took bytes from the socket
        self._first_frame = False
        self.fw_ready: Set[int] = set()
        self.heartbeats = HeartbeatStats()
        self.frames_received = 0
        self.frames_sent = 0
        self.frames_dropped: Counter[int] = collections.Counter()
        self.bytes_after_stop = 0
        self.handshake_noise = 0
        self.synced_at: Optional[float] = None
        self.stalls = HostStalls()
        self.silence = DeviceSilence()
        # The last stall of the host past the device's deadline, until a frame the device sent after it came;
        # and whether the socket has been seen empty since it ended (what is read from then on came after it).
        self._unconfirmed: Optional[Stall] = None
        self._drained = False
        self._read_ret = 0.0  # when the reader last came back from waiting for the socket
        self._reader_started = 0.0
        self._poller: Optional["select.poll"] = None  # the reader's own
        self._rx: Dict[int, Deque[bytes]] = {ch: collections.deque(maxlen=max_queued) for ch in SERVICE_CHANNELS}
        # Off when an observer takes every frame (the host daemon): nothing
        # then reads the queues, so they would only fill and count drops.
        self._queue_received = queue_received
        self._meta_out: Deque[_Outgoing] = collections.deque()
        self._tx: Dict[int, Deque[_Outgoing]] = {ch: collections.deque() for ch in SERVICE_CHANNELS}
        self._rr = 0
        self._reading = threading.Event()
        self._reading.set()
        self._observers: List[Tuple[Callable[[LinkEvent], None], Optional[Callable[[str], None]], List[Exception]]] = []
        # What start() lowers the interpreter's switch interval to; None leaves it.
        self.switch_interval: Optional[float] = SWITCH_INTERVAL
        self._handshake_deadline = 0.0
        self._reader = threading.Thread(target=self._read_main, name="kelu-link-reader", daemon=True)
        self._writer = threading.Thread(target=self._write_main, name="kelu-link-writer", daemon=True)

    @classmethod
    def connect(cls, path: Union[str, "PathLike[str]"], git_hash: Union[str, bytes], **kwargs: Any) -> "Link":
        from . import trust

        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            trust.connect_checked(sock, path, _unix_path(path), "the link socket")
        except (OSError, trust.Untrusted):
            sock.close()
            raise
        return cls(sock, git_hash, **kwargs)

    # ----------------------------------------------------------------- state

    @property
    def state(self) -> LinkState:
        return self._state

    @property
    def error(self) -> Optional[LinkError]:
        return self._error

    @property
    def announced(self) -> Tuple[int, ...]:
        """The channels the host announces ready once synchronised."""
        return self._announce

    def add_observer(self, fn: Callable[[LinkEvent], None], on_fault: Optional[Callable[[str], None]] = None) -> None:
        """fn(LinkEvent) is called on the link's threads; it must not block. A failure of fn never stops the
        link: on_fault(text), when given, is told of the first one (later ones would only repeat it)."""
        self._observers.append((fn, on_fault, []))

    def start(self) -> "Link":
        if self.switch_interval is not None and sys.getswitchinterval() > self.switch_interval:
            sys.setswitchinterval(self.switch_interval)
        self._handshake_deadline = time.monotonic() + self._handshake_timeout
        self._reader.start()
        self._writer.start()
        return self

    def hold_reading(self) -> None:
        """Stop taking bytes from the socket, as a host that has stopped reading
        would: the firmware's sends then stall under flow control and its
        transmit watchdog fires. Bytes already read are still dispatched. For
        tests; a real session never does this."""
        self._reading.clear()

    def resume_reading(self) -> None:
        self._reading.set()

    def close(self) -> None:
        """Stop the session: the socket is shut down, which wakes both threads."""
        with self._cond:
            self._closing = True
        self._reading.set()
        self._stop(LinkError(StopReason.CLOSED, "the host closed the link"))
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        for t in (self._reader, self._writer):
            if t.is_alive() and t is not threading.current_thread():
                t.join(2.0)
        self._sock.close()

    def abandon(self, reason: StopReason, message: str) -> None:
        """Declare the link stopped from the host's side, as after an error
        only the host can know of (it sent a corrupt frame itself). Nothing
        more is sent. The firmware's frames already on their way are still
        taken: the stop is reported once the line has gone quiet, after the
        last of them. Unlike close(), the socket stays connected and is still
        read, so the firmware is never held back and the device stays
        powered."""
        error = LinkError(reason, message)
        with self._cond:
            if self._state is LinkState.STOPPED or self._abandoned is not None:
                return
            settle = self._state is LinkState.SYNCED
            if settle:
                self._abandoned = error
                stranded = self._withdraw_locked()
                self._cond.notify_all()
        if not settle:
            self._stop(error)
            return
        for out in stranded:
            out.handle._finish(error)
        threading.Thread(target=self._settle, args=(error,), name="kelu-link-settle", daemon=True).start()

    def _settle(self, error: LinkError) -> None:
        abandoned_at = time.monotonic()
        deadline = abandoned_at + ABANDON_MAX
        with self._cond:
            while self._state is not LinkState.STOPPED:
                now = time.monotonic()
                # Quiet since the abandon, not only since the last frame before it.
                left = min(max(self._last_rx, abandoned_at) + ABANDON_QUIET, deadline) - now
                if left <= 0:
                    break
                self._cond.wait(left)
        self._stop(error)

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def wait_until(self, predicate: Callable[[], bool], timeout: Optional[float] = None) -> bool:
        """Wait for predicate() (evaluated under the link's lock). True when it
        holds, False on time-out; LinkStopped if the link stops first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                if predicate():
                    return True
                if self._state is LinkState.STOPPED:
                    raise LinkStopped(self._error)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._cond.wait(left)

    def wait_synced(self, timeout: Optional[float] = None) -> bool:
        return self.wait_until(lambda: self._state is LinkState.SYNCED, timeout)

    def wait_fw_ready(self, channel: int, timeout: Optional[float] = None) -> bool:
        return self.wait_until(lambda: channel in self.fw_ready, timeout)

    def unconfirmed(self, now: Optional[float] = None) -> Optional[Stall]:
        """The stall of the host past the device's deadline that the device may have stopped the link in, while
        no frame it sent after the stall has come: the last such stall, or one under way (the reader has not
        come back to the socket for that long); None while the link is confirmed."""
        now = time.monotonic() if now is None else now
        with self._cond:
            stall, back = self._unconfirmed, self._read_ret
        if back and now - back - READ_TICK > self.silence.deadline():
            return Stall(back, now - back)
        return stall

    def wait_stopped(self, timeout: Optional[float] = None) -> bool:
        try:
            self.wait_until(lambda: False, timeout)
        except LinkStopped:
            return True
        return False

    # ------------------------------------------------------------- sending

    def send(self, channel: int, data: bytes, *, timeout: Optional[float] = None, require_ready: bool = True,
             wait: bool = True) -> SendHandle:
        """Send a message on a service channel, cut into frames of 1019 bytes.

        The message waits until the firmware has announced the channel (the
        firmware drops frames on channels it has not opened) unless
        require_ready is false. With wait, returns once the last frame is
        written to the socket; a time-out before the first frame left withdraws
        the message and raises TimeoutError, so a message never goes out in
        part because of the host's own time-out.
        """
        if not 0 <= channel <= ChannelId.DEBUG:
            raise ValueError("channel %r is not a service channel (0 to 10)" % channel)
        blocks = [fr.encode_frame(channel, p) for p in fr.split_message(data)]
        out = _Outgoing(channel, blocks, require_ready)
        self._queue(self._tx[channel], out)
        if wait:
            self._wait_sent(out, timeout)
        return out.handle

    def send_block(self, block: bytes, *, wait: bool = True, timeout: Optional[float] = None) -> SendHandle:
        """Send a raw 1024-byte block as it is, ahead of channel traffic: for
        tests of the firmware's handling of corrupt frames."""
        if len(block) != fr.FRAME_SIZE:
            raise ValueError("a block is %d bytes" % fr.FRAME_SIZE)
        out = _Outgoing(None, [bytes(block)], False)
        self._queue(self._meta_out, out)
        if wait:
            self._wait_sent(out, timeout)
        return out.handle

    def announce(self, channel: int) -> SendHandle:
        """Send ChannelReady: the firmware's senders on `channel` wait for it."""
        out = _Outgoing(ChannelId.META, [fr.encode_frame(ChannelId.META, fr.channel_ready(channel))], False)
        self._queue(self._meta_out, out)
        return out.handle

    def _queue(self, q: Deque[_Outgoing], out: _Outgoing) -> None:
        with self._cond:
            if self._state is LinkState.STOPPED:
                raise LinkStopped(self._error)
            if self._abandoned is not None:
                raise LinkStopped(self._abandoned)
            q.append(out)
            self._cond.notify_all()

    def _wait_sent(self, out: _Outgoing, timeout: Optional[float]) -> None:
        if out.handle.wait(timeout):
            return
        channel = out.channel
        with self._cond:
            # A raw block (no channel) is never withdrawn: it goes out ahead of every queue.
            if out.taken == 0 and channel is not None and out in self._tx.get(channel, ()):
                self._tx[channel].remove(out)
                ready = channel in self.fw_ready
                raise TimeoutError("nothing sent on %s: %s" % (
                    channel_name(channel),
                    "the link is busy" if ready else "the firmware has not announced the channel"))
        if out.handle.wait(0):
            return
        what = "raw block" if channel is None else "message on %s" % channel_name(channel)
        raise TimeoutError("%s still being sent (%d of %d frames)"
                           % (what, out.handle.frames_sent, out.handle.frames))

    # ------------------------------------------------------------ receiving

    def recv(self, channel: int, timeout: Optional[float] = None) -> bytes:
        """The payload of the next frame received on `channel`."""
        q = self._rx[channel]
        if not self.wait_until_or_stopped(lambda: bool(q), timeout):
            raise TimeoutError("nothing received on %s" % channel_name(channel))
        with self._cond:
            return q.popleft()

    def wait_until_or_stopped(self, predicate: Callable[[], bool], timeout: Optional[float]) -> bool:
        # Queued frames stay readable after the link has stopped.
        try:
            return self.wait_until(predicate, timeout)
        except LinkStopped:
            with self._cond:
                if predicate():
                    return True
            raise

    def recv_message(self, channel: int, size: int, timeout: Optional[float] = None) -> bytes:
        """A message of `size` bytes, joined from its frames."""
        deadline = None if timeout is None else time.monotonic() + timeout
        asm = fr.MessageAssembler(size)
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            msg = asm.feed(self.recv(channel, left))
            if msg is not None:
                return msg

    def pending(self, channel: int) -> int:
        with self._cond:
            return len(self._rx[channel])

    # ------------------------------------------------------------ internals

    def _notify(self, event: LinkEvent) -> None:
        for fn, on_fault, failed in list(self._observers):
            try:
                fn(event)
            except Exception as e:  # a broken observer must not kill the link
                if failed or on_fault is None:
                    continue
                failed.append(e)
                try:
                    on_fault("a %s event of the link was not handled, nor will later failures be told: %r"
                             % (event.kind, e))
                except Exception:
                    pass  # whoever is told has failed too: nobody is left to tell

    def _stop(self, error: LinkError) -> None:
        with self._cond:
            if self._state is LinkState.STOPPED:
                return
            self._state = LinkState.STOPPED
            self._error = error
            self._abandoned = None
            stranded = self._withdraw_locked()
            self._cond.notify_all()
        for out in stranded:
            out.handle._finish(error)
        self._notify(LinkEvent("stopped", time.monotonic(), detail=error))

    def _withdraw_locked(self) -> List[_Outgoing]:
        """Everything queued for sending, taken off the queues."""
        stranded = list(self._meta_out)
        for q in self._tx.values():
            stranded.extend(q)
            q.clear()
        self._meta_out.clear()
        return stranded

    def _read_main(self) -> None:
        buf = bytearray()
        self._reader_started = self._read_ret = time.monotonic()
        try:
            try:
                self.handshake_noise = run_handshake(
                    lambda deadline: self._read_byte(buf, deadline),
                    lambda b: self._sock.sendall(bytes((b,))),
                    self.git_hash, self._handshake_deadline)
            except HandshakeError as e:
                reason = StopReason.VERSION_MISMATCH if e.kind == "mismatch" else StopReason.NO_HANDSHAKE
                stall = None
                message = str(e)
                if reason is StopReason.NO_HANDSHAKE:
                    # The device gives up on a handshake within a second or two of its time.
                    stall = self.stalls.last_ending_after(self._reader_started)
                    if stall is not None:
                        message += "; the host had stalled %.0f ms during the handshake" % (stall.duration * 1000)
                self._stop(LinkError(reason, message, after_stall=stall))
                return self._drain(buf)
            self._sock.settimeout(None)
            with self._cond:
                if self._state is LinkState.STOPPED:
                    return self._drain(buf)
                self._state = LinkState.SYNCED
                self.synced_at = time.monotonic()
                self.silence.heard(self.synced_at)
                for ch in self._announce:
                    self._meta_out.append(_Outgoing(
                        ChannelId.META, [fr.encode_frame(ChannelId.META, fr.channel_ready(ch))], False))
                self._cond.notify_all()
            self._notify(LinkEvent("synced", self.synced_at))
            while True:
                while len(buf) < fr.FRAME_SIZE:
                    self._reading.wait()
                    if not self._wait_readable(None):
                        return self._drain(buf)  # the device has stopped the link
                    data = self._sock.recv(65536)
                    if not data:
                        raise EOFError
                    self._last_rx = time.monotonic()
                    buf += data
                block = bytes(buf[:fr.FRAME_SIZE])
                del buf[:fr.FRAME_SIZE]
                # A stop from the host's side (abandon, a failed write) leaves
                # the firmware's frames that were on their way readable: each
                # is still taken, and observers see it after the stop.
                try:
                    channel, payload = fr.decode_frame(block)
                except fr.FrameError as e:
                    self._stop(self._abandoned or LinkError(
                        StopReason.CORRUPT_FRAME, "frame %d from the firmware: %s" % (self.frames_received, e),
                        frame_error=e, frame_index=self.frames_received))
                    return self._drain(buf)
                self._dispatch(channel, payload)
        except (EOFError, OSError) as e:
            if self._closing:
                self._stop(LinkError(StopReason.CLOSED, "the host closed the link"))
            else:
                detail = "the simulator closed the link socket" if isinstance(e, EOFError) else str(e)
                self._stop(self._abandoned or LinkError(StopReason.DISCONNECTED, detail))

    def _wait_readable(self, deadline: Optional[float]) -> bool:
        """On the reader: waits for the socket to have something to read (its end included), in turns of
        READ_TICK, keeping the host's stalls. False at the deadline; with none, False once the device's
        silence has stopped the link."""
        if self._poller is None:
            self._poller = select.poll()
            self._poller.register(self._sock, select.POLLIN | select.POLLRDHUP)
        poller = self._poller
        while True:
            call = time.monotonic()
            tick = READ_TICK if deadline is None else max(0.0, min(READ_TICK, deadline - call))
            ready = poller.poll(tick * 1000)
            ret = time.monotonic()
            # Unable to read: since the last turn came back, and for whatever this one came back late.
            self._reading_gap(call - self._read_ret + max(0.0, ret - call - tick))
            self._read_ret = ret
            if ready:
                return True
            self._seen_empty(call)
            if deadline is not None and ret >= deadline:
                return False
            # Empty from `call` on: whatever the device sent before a clock sample that ended by then
            # would have been read.
            if deadline is None and self._judge_silence(call):
                return False

    def _seen_empty(self, at: float) -> None:
        """The socket was empty from host time `at` on: every frame read from then on was sent after it."""
        with self._cond:
            if self._unconfirmed is not None and at >= self._unconfirmed.end:
                self._drained = True

    def _reading_gap(self, duration: float) -> None:
        if duration > self.silence.deadline():
            with self._cond:
                self._unconfirmed = Stall(self._read_ret, duration)
                self._drained = False
        stall = self.stalls.reading_gap(self._read_ret, duration)
        if stall is not None:
            self._notify(LinkEvent("stall", stall.at, detail=stall))

    def _judge_silence(self, empty_at: float) -> bool:
        """Stops the link once the device has said nothing for too long of its time; True when it did."""
        with self._cond:
            if self._state is not LinkState.SYNCED or self._abandoned is not None or self._closing:
                return False
            heard = self.silence.heard_at
        if heard is None or not self.silence.stopped(empty_at):
            return False
        silent = self.silence.silent_ms(empty_at) or 0.0
        anchor = self.silence.anchor_ms() or 0.0
        message = "the device stopped the link after %.0f ms of its clock (nothing from it for %.1f s of its time)" % (
            anchor, silent / 1000)
        stall = stall_behind_stop(self.stalls.judged(), heard, self.silence.run_speed())
        if stall is not None:
            message += "; the host had stalled %.0f ms just before" % (stall.duration * 1000)
        self._stop(LinkError(StopReason.DEVICE_STOPPED, message, after_stall=stall))
        return True

    def _read_byte(self, buf: bytearray, deadline: float) -> Optional[int]:
        while not buf:
            if not self._wait_readable(deadline):
                return None
            data = self._sock.recv(4096)
            if not data:
                raise EOFError
            buf += data
        b = buf[0]
        del buf[0]
        return b

    def _drain(self, buf: bytearray) -> None:
        # Keep reading after a stop so the firmware's sends never stall on us;
        # what arrives is counted, not interpreted.
        self.bytes_after_stop += len(buf)
        try:
            self._sock.settimeout(None)
            while True:
                self._reading.wait()
                data = self._sock.recv(65536)
                if not data:
                    return
                self.bytes_after_stop += len(data)
        except OSError:
            return

    def _dispatch(self, channel: int, payload: bytes) -> None:
        now = time.monotonic()
        self.silence.heard(now)
        with self._cond:
            self.frames_received += 1
            self._first_frame = True
            if self._drained:  # sent after the stall: the device had not stopped the link
                self._unconfirmed = None
                self._drained = False
            if channel == ChannelId.META:
                kind, ch = fr.parse_meta(payload)
                if kind == fr.MetaType.CHANNEL_READY:
                    new = ch not in self.fw_ready
                    self.fw_ready.add(ch)
                    event = LinkEvent("fw_ready", now, ch, detail=new)
                else:
                    self.heartbeats.times.append(now)
                    event = LinkEvent("heartbeat", now, detail=self.heartbeats.count)
            else:
                if self._queue_received:
                    q = self._rx[channel]
                    if len(q) == q.maxlen:
                        self.frames_dropped[channel] += 1
                    q.append(payload)
                event = LinkEvent("frame", now, channel, len(payload), detail=payload)
            self._cond.notify_all()
        self._notify(event)

    def _pick(self) -> Optional[Tuple[_Outgoing, Deque[_Outgoing]]]:
        """Next block to write, under the lock: meta and raw blocks first, then
        one frame per channel in turn, only on channels the firmware has
        announced (unless the message asked otherwise); None when there is none."""
        if self._meta_out:
            out = self._meta_out[0]
            return out, self._meta_out
        n = len(SERVICE_CHANNELS)
        for k in range(n):
            ch = SERVICE_CHANNELS[(self._rr + k) % n]
            q = self._tx[ch]
            if q and (not q[0].require_ready or ch in self.fw_ready):
                self._rr = (self._rr + k + 1) % n
                return q[0], q
        return None

    def _take_batch(self) -> List[Tuple[_Outgoing, bytes]]:
        """Blocks to write now, under the lock, in the order _pick gives them:
        [(message, block)], at most WRITE_BATCH of them."""
        batch: List[Tuple[_Outgoing, bytes]] = []
        while len(batch) < WRITE_BATCH:
            picked = self._pick()
            if picked is None:
                break
            out, q = picked
            batch.append((out, out.blocks.popleft()))
            out.taken += 1
            if not out.blocks:
                q.popleft()
        return batch

    def _write_main(self) -> None:
        next_hb: Optional[float] = None
        batch: List[Tuple[_Outgoing, bytes]] = []
        try:
            while True:
                with self._cond:
                    while True:
                        if self._state is LinkState.STOPPED or self._abandoned is not None:
                            return
                        gate = self._state is LinkState.SYNCED and (
                            self._first_frame or not self._wait_first_frame)
                        if gate:
                            now = time.monotonic()
                            if self._heartbeat_interval and (next_hb is None or now >= next_hb):
                                if next_hb is not None:
                                    self._meta_out.append(_Outgoing(
                                        ChannelId.META, [fr.encode_frame(ChannelId.META, fr.HEARTBEAT)], False))
                                next_hb = now + self._heartbeat_interval
                            batch = self._take_batch()
                            if batch:
                                break
                            wait = None if next_hb is None else max(0.0, next_hb - time.monotonic())
                        else:
                            wait = None
                        self._cond.wait(wait)
                # One write for the batch: each write costs the writer a turn
                # at the interpreter lock, and while it waits for one behind
                # a busy sender the line runs dry.
                self._sock.sendall(batch[0][1] if len(batch) == 1 else b"".join(b for _, b in batch))
                finished: List[_Outgoing] = []
                with self._cond:
                    self.frames_sent += len(batch)
                    for out, _ in batch:
                        out.handle.frames_sent += 1
                        if out.handle.frames_sent == out.handle.frames:
                            finished.append(out)
                batch = []
                for out in finished:
                    out.handle._finish()
        except OSError as e:
            if self._closing:
                self._stop(LinkError(StopReason.CLOSED, "the host closed the link"))
            else:
                self._stop(LinkError(StopReason.DISCONNECTED, "write failed: %s" % e))
            for out, _ in batch:
                if not out.handle._event.is_set():
                    out.handle._finish(self._error)
