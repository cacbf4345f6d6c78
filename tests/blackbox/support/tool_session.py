"""A shell session over the link for the radio bench tools: the product image under `kelu-host run` (with
extra kelu-sim arguments), lines typed into the main shell or a tool's nested shell with their exact
output, and the board's control socket for the network processor's call log and radio test engine."""

import re

from tests.blackbox.support.host_daemon import HostDaemon
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.test_shell import DISCONNECT, PROMPT, SPAWN, CliPeer
from tests.blackbox.test_status_lights_verbs import ProductDaemon

WAIT = 30.0
ANSI = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")


def echo_end(peer, at, keys, timeout=WAIT):
    """Just past the end of a typed line's echo in peer's output from at. A notification printed while
    the keys arrive redraws the prompt line, so the echo may come in pieces: the line ends at the first
    line end whose last redraw shows the keys and that is not a notification's (those end erasing the
    rest of the line)."""
    start = at
    while True:
        end = peer.wait_for(b"\r\n", start, timeout)
        shown = bytes(peer.stream[at:end - 2])
        redraw = shown.rfind(b"\x1b[1G")
        visible = ANSI.sub(b"", shown[redraw:] if redraw >= 0 else shown)
        if visible.endswith(keys) and not shown.endswith(b"\x1b[0K"):
            return end
        start = end


def notification(prompt, text):
    """What the shell prints for one notification on an empty line."""
    pieces = text.split("\r\n")
    out = "\x1b[1G" + "".join("\x1b[96m[%s]\x1b[0m %s\x1b[0m\x1b[0K\r\n" % (prompt, p) for p in pieces)
    return (out + "\x1b[1G%s>: \x1b[0K\x1b[%dG" % (prompt, len(prompt) + 4)).encode()


class TypedLines:
    """Lines typed on a shell peer (`self.peer`, read up to `self.at`)."""

    def line(self, text, prompt=PROMPT, timeout=WAIT):
        """Types a line; what it printed up to the next prompt, without the echo and the prompt.
        Notifications printed before the echo are skipped."""
        keys = text.encode()
        self.peer.type(keys + b"\r")
        echo = echo_end(self.peer, self.at, keys, timeout)
        end = self.peer.wait_for(prompt, echo, timeout)
        out = bytes(self.peer.stream[echo:end - len(prompt)])
        self.at = end
        return out

    def wait_for(self, needle, timeout=WAIT):
        """The output from here to just past needle."""
        end = self.peer.wait_for(needle, self.at, timeout)
        out = bytes(self.peer.stream[self.at:end])
        self.at = end
        return out


class ToolDaemon(ProductDaemon):
    """The product image with kelu-sim arguments of the test's own (a faster clock, a flash file)."""

    def __init__(self, *args):
        HostDaemon.__init__(self, *args, image=PRODUCT_IMAGE)


class ToolSession(TypedLines):
    """One shell session on a daemon: `line` types a line and returns what it printed up to the next
    prompt, without the echo and the prompt."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.client = daemon.client()
        self.peer = CliPeer(self.client)
        self.peer.send(SPAWN)
        self.at = self.peer.wait_for(PROMPT)

    def close(self):
        self.peer.send(DISCONNECT)
        self.peer.wait_disconnect()
        self.client.close()

    def control(self, request):
        reply = self.daemon.control(request)
        if not reply.get("ok"):
            raise AssertionError("%r refused: %r" % (request, reply))
        return reply

    def fail(self, call, status, after=0, count=1):
        self.control({"op": "fault", "kind": "fail", "call": call, "status": status, "after": after,
                      "count": count})

    def calls(self, since=0, call=None):
        request = {"op": "call_log", "since": since}
        if call is not None:
            request["call"] = call
        return self.control(request)["calls"]

    def next_call(self):
        return self.control({"op": "call_log", "since": 1 << 40})["next"]

    def radio(self):
        return self.control({"op": "radio_test"})
