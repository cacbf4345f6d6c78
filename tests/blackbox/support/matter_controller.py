"""The commissioner stand-in: a client of kelu-sim's matter.sock, the simulator's test controller of the
Matter app layer (a real Matter controller cannot reach the simulated device: it runs no secure channel,
messaging or interaction model).

One JSON object a line each way, one reply per request, in order ({"ok": true, ...} or {"ok": false,
"error": reason}). The controller acts on the device's Matter thread; before the device's Matter server
runs every request is refused with "matter not running".
"""

import json
import os
import socket
import time

WAIT = 60.0

ON_OFF_CLUSTER = 0x0006
IDENTIFY_CLUSTER = 0x0003
BASIC_INFORMATION_CLUSTER = 0x0028
GENERAL_DIAGNOSTICS_CLUSTER = 0x0033


class ControllerError(Exception):
    pass


class MatterController:
    def __init__(self, run_dir, timeout=WAIT):
        self.path = os.path.join(run_dir, "matter.sock")
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.path):
            if time.monotonic() > deadline:
                raise AssertionError("no matter.sock")
            time.sleep(0.02)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        self._sock.connect(self.path)
        self._lines = self._sock.makefile("rb")

    def close(self):
        self._lines.close()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def raw(self, line):
        """Sends bytes as they are; the decoded reply."""
        self._sock.sendall(line)
        reply = self._lines.readline()
        if not reply:
            raise AssertionError("matter.sock closed")
        return json.loads(reply)

    def request(self, op, **args):
        """The reply; ControllerError with the reason when refused."""
        reply = self.raw(json.dumps(dict(op=op, **args)).encode() + b"\n")
        if not reply.get("ok"):
            raise ControllerError(reply.get("error"))
        return reply

    def wait_running(self, timeout=WAIT):
        """Waits (host time, a guard only) until the device's Matter server answers; its state."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.state()
            except ControllerError as e:
                if str(e) != "matter not running" or time.monotonic() > deadline:
                    raise
            time.sleep(0.1)

    # The operations, as a commissioner would cause them.
    def pase(self, passcode):
        return self.request("pase", passcode=passcode)

    def failsafe_arm(self, seconds=60):
        return self.request("failsafe_arm", seconds=seconds)

    def failsafe_expire(self):
        return self.request("failsafe_expire")

    def complete(self):
        """Commissioning complete; the new fabric's index."""
        return self.request("complete")["fabric_index"]

    def commission(self, passcode):
        """PASE, fail-safe, complete (the window must be open: the host's Commission opens it)."""
        self.pase(passcode)
        self.failsafe_arm()
        return self.complete()

    def remove_fabric(self, index):
        return self.request("remove_fabric", index=index)

    def onoff(self, command):
        return self.request("onoff", command=command)

    def identify_time(self, seconds):
        return self.request("identify_time", seconds=seconds)

    def read(self, endpoint, cluster, attribute):
        return self.request("read", endpoint=endpoint, cluster=cluster, attribute=attribute)["value"]

    def state(self):
        reply = self.request("state")
        return {key: reply[key] for key in ("fabrics", "window_open", "dnssd_restarts", "onoff", "identify_time")}

    def dnssd_restart(self):
        return self.request("dnssd_restart")
