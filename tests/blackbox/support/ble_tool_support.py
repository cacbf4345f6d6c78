"""The product image for the BLE bench tools: kelu-sim started by the test, `kelu-host run --attach` holding
its link, a shell session over channel Cli, the control socket's call log and a phone on ble.sock. The
services hand the network processor to a tool and take it back when the tool ends."""

import time

from tests.blackbox.support.ble_phone import Phone
from tests.blackbox.support.host_daemon import HostDaemon
from tests.blackbox.support.simulator import PRODUCT_IMAGE, Simulator
from tests.blackbox.test_shell import DISCONNECT, PROMPT, SPAWN, CliPeer
from tests.blackbox.test_status_lights_verbs import ProductDaemon
from tests.blackbox.support.tool_session import TypedLines

WAIT = 30.0


def notification(prompt, text):
    """What a shell prints for one notification on an empty line."""
    pieces = text.split("\r\n")
    out = "\x1b[1G" + "".join("\x1b[96m[%s]\x1b[0m %s\x1b[0m\x1b[0K\r\n" % (prompt, p) for p in pieces)
    return (out + "\x1b[1G%s>: \x1b[0K\x1b[%dG" % (prompt, len(prompt) + 4)).encode()


class _AttachedDaemon(ProductDaemon):
    def __init__(self, run_dir):
        HostDaemon.__init__(self, "--attach", run_dir, image=PRODUCT_IMAGE, timeout=40.0)


class ToolDevice(TypedLines):
    """kelu-sim on the product image, with a shell session."""

    def __init__(self):
        self.sim = Simulator("--wait-for-host", follow=True)
        self.daemon = None
        self.client = None
        self.phones = []
        try:
            self.daemon = _AttachedDaemon(self.sim.run_dir.name)
            self.client = self.daemon.client()
            self.peer = CliPeer(self.client)
            self.peer.send(SPAWN)
            self.at = self.peer.wait_for(PROMPT)
            # The boot's device-information report asks the processor for its firmware version: a test's
            # faults start after it.
            if not self.sim.read_until(b"Info sent", WAIT):
                raise AssertionError("no device information report")
        except BaseException:
            self.close()
            raise

    def close(self):
        for phone in self.phones:
            phone.close()
        if self.client is not None:
            try:
                self.peer.send(DISCONNECT)
            except Exception:
                pass
            self.client.close()
        if self.daemon is not None:
            self.daemon.cleanup()
        self.sim.stop()

    def phone(self, **kwargs):
        phone = Phone(self.sim.run_dir.name, **kwargs)
        self.phones.append(phone)
        return phone

    def control(self, request):
        reply = self.sim.control(request)
        if not reply.get("ok"):
            raise AssertionError("%r refused: %r" % (request, reply))
        return reply

    def fail(self, call, status, after=0, count=1):
        self.control({"op": "fault", "kind": "fail", "call": call, "status": status, "after": after,
                      "count": count})

    def calls(self, call=None, since=0):
        request = {"op": "call_log", "since": since}
        if call is not None:
            request["call"] = call
        return self.control(request)["calls"]

    def next_call(self):
        return self.control({"op": "call_log", "since": 1 << 40})["next"]

    def type(self, text):
        self.peer.type(text.encode() + b"\r")

    def wait_call(self, call, since=0, timeout=WAIT):
        """The first finished call of this stand-in from since."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done = [c for c in self.calls(call, since) if c["status"] is not None]
            if done:
                return done[0]
            time.sleep(0.05)
        raise AssertionError("no %s call" % call)


class ToolChecks:
    """The set-up and checks a tool's black-box test case shares (mixed into a unittest.TestCase):
    self.d the device, self.phone a phone on it; TOOL the tool's command, its thread's name."""

    TOOL = None

    def setUp(self):
        self.d = ToolDevice()
        self.addCleanup(self.d.close)
        self.phone = self.d.phone()

    def tool_call(self, call, since):
        """The tool's own last call of this stand-in (the services make theirs on their threads)."""
        mine = [c for c in self.d.calls(call, since) if c["thread"] == self.TOOL]
        self.assertTrue(mine, "no %s call of the tool" % call)
        return mine[-1]

    def check_given_back(self, since):
        """The tool lent the radio from the services and gave it back: the Wi-Fi service started the
        processor again after the tool's de-initialisation."""
        self.assertTrue(self.d.sim.read_until(b"Radio lent to %s" % self.TOOL.encode(), 10))
        self.assertTrue(self.d.sim.read_until(b"Radio given back by %s" % self.TOOL.encode(), 10))
        deinit = self.tool_call("sl_wifi_deinit", since)
        self.assertEqual(self.d.wait_call("sl_wifi_init", deinit["seq"])["status"], 0)
