"""The device's clock, read from kelu-sim's clock socket for the link's judgment of the device's silence.

The simulator's clock follows the host's scaled by its speed, but falls behind it whenever the host holds
the simulator back: only the device's own clock tells how long the device has waited. A thread asks the
clock socket (`clock.sock` in the run folder, the control socket's `clock` operation with a place of its
own, which the control socket's clients cannot take) every SAMPLE_PERIOD and hands each answer, with the
host times the question went and the answer came and the run's speed, to the link
(`DeviceSilence.sample`). While the board is off, or the socket cannot be reached, there are no samples:
the link judges no silence, and says why (`DeviceSilence.clock_error`).
"""

import json
import math
import os
import socket
import threading
import time
from os import PathLike
from typing import Any, Dict, Optional, Tuple, Union

from .link import DeviceSilence
from .sockpath import unix_path as _unix_path
from . import trust

SAMPLE_PERIOD = 0.25
# One answer is waited for this long before the connection is dropped and made again.
ANSWER_WAIT = 5.0


class DeviceClock:
    """Samples the clock of the kelu-sim whose clock socket is `path` into `silence` until close()."""

    def __init__(self, path: Union[str, "PathLike[str]"], silence: DeviceSilence,
                 period: float = SAMPLE_PERIOD) -> None:
        self.path = path
        self.silence = silence
        self.period = period
        self.error: Optional[str] = None  # why the last sample failed, while none has succeeded since
        self._closing = threading.Event()
        self._thread = threading.Thread(target=self._main, name="kelu-device-clock", daemon=True)

    def start(self) -> "DeviceClock":
        self._thread.start()
        return self

    def close(self) -> None:
        self._closing.set()
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join(ANSWER_WAIT + 1.0)

    def _main(self) -> None:
        sock: Optional[socket.socket] = None
        buf = b""
        while not self._closing.is_set():
            try:
                if sock is None:
                    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    sock.settimeout(ANSWER_WAIT)
                    # Checked as every client of the simulator's sockets is, though the daemon started it.
                    trust.connect_checked(sock, self.path, _unix_path(self.path), "the simulator's clock socket")
                    buf = b""
                start = time.monotonic()
                sock.sendall(b'{"op":"clock"}\n')
                reply, buf = self._reply(sock, buf)
                end = time.monotonic()
                if reply.get("ok") and isinstance(reply.get("now_ms"), (int, float)):
                    self.silence.sample(start, end, float(reply["now_ms"]), _speed(reply.get("speed")))
                    self.error = None
                else:
                    self._failed(str(reply.get("error")))  # the board is off: it will be on
            except (OSError, ValueError, trust.Untrusted) as e:
                self._failed(str(e))
                if sock is not None:
                    sock.close()
                    sock = None
            self._closing.wait(self.period)
        if sock is not None:
            sock.close()

    def _failed(self, why: str) -> None:
        self.error = why
        self.silence.clock_error = "%s: %s" % (os.path.basename(os.fspath(self.path)), why)

    @staticmethod
    def _reply(sock: socket.socket, buf: bytes) -> Tuple[Dict[str, Any], bytes]:
        """The next reply line (event lines skipped) and what was read past it."""
        while True:
            while b"\n" not in buf:
                data = sock.recv(65536)
                if not data:
                    raise OSError("the control socket closed")
                buf += data
            line, buf = buf.split(b"\n", 1)
            if not line.strip():
                continue
            obj = json.loads(line)
            if isinstance(obj, dict) and "event" not in obj:
                return obj, buf


def _speed(value: Any) -> Optional[float]:
    """The run's speed from a clock answer: a positive number, or None."""
    if isinstance(value, (int, float)) and not isinstance(value, bool) and 0 < value < math.inf:
        return float(value)
    return None
