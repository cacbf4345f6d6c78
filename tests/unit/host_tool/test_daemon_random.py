"""The host socket's request handling under seeded random requests: mutated and made-up request lines
(wrong types, unknown keys, odd ids, broken JSON and UTF-8) mixed with good ones, from one client, against
a model of what that client holds (subscriptions, owned channels).

Checked for every line: a blank line gets no reply, any other exactly one, a JSON object with a boolean
"ok", an "error" text when refused and the request's "id" when it was an object that had one (none when it
nested too deeply, which is refused for that alone); a refused
request sends nothing to the firmware and changes no subscription or owner; an accepted one does what it
says (a send reaches the firmware as that payload, subscribe/unsubscribe/own/release only when the model
allows them); the firmware's messages reach the client exactly on the channels it subscribed to, in the
encoding it asked for. Seeds are fixed, so a failure repeats; KELU_RANDOM_SEED adds one more."""

import base64
import json
import os
import random
import unittest

from kelu_host.channels import CHANNEL_NAMES
from kelu_host.policy import OWNED_CHANNELS
from kelu_host.request import MAX_DEPTH

from .fake_firmware import block, channel_ready
from .test_daemon import FW_CHANNELS, WAIT, DaemonTestBase

SEEDS = [1, 2, 3] + ([int(os.environ["KELU_RANDOM_SEED"])] if os.environ.get("KELU_RANDOM_SEED") else [])
LINES_PER_SEED = 400
OPS = ["state", "send", "subscribe", "unsubscribe", "own", "release", "fly", "test_corrupt_frame", ""]
ODD_VALUES = [None, True, False, 0, -1, 12, 11, 10**20, 1.5, "", "Debug", "debug", "0x0a", "Radio", [], {},
              [4], {"a": 1}, "\u0000", "\udcff"]


def nested(depth):
    """A value of `depth` arrays and objects inside one another."""
    value = 7
    for level in range(depth):
        value = [value] if level % 2 else {"n": value}
    return value


def depth_of(value):
    """How deep the arrays and objects of a JSON value nest (a scalar: 0)."""
    if isinstance(value, dict):
        return 1 + max((depth_of(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((depth_of(v) for v in value), default=0)
    return 0


class Generator:
    """Request lines, good and bad, from one random generator."""

    def __init__(self, rng):
        self.rng = rng

    def channel(self):
        r = self.rng.random()
        if r < 0.5:
            return self.rng.choice(FW_CHANNELS)
        if r < 0.7:
            return self.rng.choice(sorted(CHANNEL_NAMES.values()))
        if r < 0.85:
            return self.rng.randrange(-1, 13)
        return self.rng.choice(ODD_VALUES)

    def payload_args(self):
        data = bytes(self.rng.randrange(256) for _ in range(self.rng.choice([0, 1, 5, 64])))
        r = self.rng.random()
        if r < 0.45:
            return {"base64": base64.b64encode(data).decode()}, data
        if r < 0.8:
            return {"hex": data.hex()}, data
        if r < 0.9:
            return {"hex": data.hex(), "base64": "AA=="}, data
        return {self.rng.choice(["hex", "base64"]): self.rng.choice(ODD_VALUES + ["e@==", "7", "zz"])}, data

    def request(self):
        rng = self.rng
        op = rng.choice(OPS)
        req = {"op": op}
        if op in ("send", "subscribe", "unsubscribe", "own", "release") and rng.random() < 0.9:
            req["channel"] = self.channel()
        if op == "send":
            args, _ = self.payload_args()
            req.update(args)
            if rng.random() < 0.2:
                req["split"] = rng.choice([True, False, 1, "yes"])
            if rng.random() < 0.2:
                # Valid time-outs stay short: a send to a channel the firmware never opened waits them out.
                req["timeout"] = rng.choice([0, -1, 0.2, "1", True, 601, None])
        if op == "subscribe" and rng.random() < 0.5:
            req["encoding"] = rng.choice(["base64", "hex", "utf8", 3, None])
        if rng.random() < 0.1:
            req[rng.choice(["verbose", "channel", "x", "ID"])] = rng.choice(ODD_VALUES)
        if rng.random() < 0.6:
            req["id"] = rng.choice([rng.randrange(1000), "r%d" % rng.randrange(1000), None, [1, {"n": 2}], 1.25,
                                    nested(rng.randrange(MAX_DEPTH - 3, MAX_DEPTH + 2))])
        if rng.random() < 0.1:
            del req["op"]
        elif rng.random() < 0.05:
            req["op"] = rng.choice(ODD_VALUES)
        line = json.dumps(req).encode()
        r = rng.random()
        if r < 0.08:
            cut = rng.randrange(len(line))
            line = line[:cut]
        elif r < 0.14:
            i = rng.randrange(len(line))
            line = line[:i] + bytes([rng.randrange(256)]) + line[i + 1:]
        elif r < 0.17:
            line = rng.choice([b"", b"   ", b"\t", b"[1, 2]", b"42", b'"op"', b"\xff\xfe", b"{}", b"null"])
        return line.replace(b"\n", b" ")


class RandomRequestTest(DaemonTestBase):
    def setUp(self):
        super().setUp()
        # Every channel open on the firmware's side, so that no send waits for one.
        self.fw.send(b"".join(channel_ready(ch) for ch in range(11)))
        self.assertTrue(self.link.wait_until(lambda: set(range(11)) <= self.link.fw_ready, WAIT))
        self.sock, self.lines = self.raw()
        self.sync_count = 0
        self.pending_events = []
        # A second client that hears every channel: once it has a firmware message, the daemon's fan-out of
        # it is done (it holds the daemon's lock throughout, as the state request does).
        self.watch, self.watch_lines = self.raw()
        for ch in range(11):
            self.watch.sendall(json.dumps({"op": "subscribe", "channel": ch, "encoding": "hex"}).encode() + b"\n")
            self.assertTrue(json.loads(self.watch_lines.readline())["ok"])

    def exchange(self, line):
        """The replies to line (and event lines, kept apart), up to a synchronising request's reply."""
        self.sync_count += 1
        sync_id = "sync-%d" % self.sync_count
        self.sock.sendall(line + b"\n" + json.dumps({"op": "state", "id": sync_id}).encode() + b"\n")
        replies = []
        while True:
            raw = self.lines.readline()
            self.assertTrue(raw, "the daemon closed the connection")
            msg = json.loads(raw)
            if "event" in msg:
                self.pending_events.append(msg)
                continue
            if msg.get("id") == sync_id:
                return replies, msg
            replies.append(msg)

    def check_seed(self, seed):
        rng = random.Random(seed)
        gen = Generator(rng)
        subscribed = {}  # channel -> encoding
        owned = set()
        for n in range(LINES_PER_SEED):
            line = gen.request()
            where = "seed %d line %d: %r" % (seed, n, line[:120])
            try:
                parsed = json.loads(line.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                parsed = None
            replies, state = self.exchange(line)
            if not line.strip():
                self.assertEqual(replies, [], where)
                continue
            self.assertEqual(len(replies), 1, where)
            reply = replies[0]
            self.assertIsInstance(reply.get("ok"), bool, where)
            if not reply["ok"]:
                self.assertIsInstance(reply.get("error"), str, where)
                self.assertTrue(reply["error"], where)
            if depth_of(parsed) > MAX_DEPTH:
                self.assertEqual(reply, {"ok": False, "error": "bad JSON: nested too deeply"}, where)
            elif isinstance(parsed, dict) and parsed.get("id") is not None:
                self.assertEqual(reply.get("id"), parsed["id"], where)
            sent = self.fw.read_quiet(0.0)
            op = parsed.get("op") if isinstance(parsed, dict) else None
            channel = reply.get("channel")
            if not reply["ok"] or op != "send":
                if sent:
                    # A send's frames may still be on their way: only an accepted send may leave any.
                    self.fail("%s: the firmware got %d bytes from a request that sent nothing" % (where, len(sent)))
            if reply["ok"] and op == "send":
                self.fw.buf += sent
                frames = [self.fw.read_frame(WAIT) for _ in range(reply["frames"])]
                self.assertEqual(sum(len(p) for _, p in frames), reply["bytes"], where)
                self.assertTrue(all(ch == frames[0][0] for ch, _ in frames), where)
            if reply["ok"] and op == "subscribe":
                self.assertNotIn(channel, subscribed, where)
                subscribed[channel] = reply["encoding"]
            if reply["ok"] and op == "unsubscribe":
                self.assertIn(channel, subscribed, where)
                del subscribed[channel]
            if reply["ok"] and op == "own":
                self.assertIn(channel, OWNED_CHANNELS, where)
                owned.add(channel)
            if reply["ok"] and op == "release":
                self.assertIn(channel, owned, where)
                owned.discard(channel)
            self.assertEqual(set(int(ch) for ch in state["owners"]), owned, where)
            self.assertEqual(state["link"], "synced", where)
            if rng.random() < 0.1:
                self.check_fan_out(rng, subscribed, where)

    def check_fan_out(self, rng, subscribed, where):
        """A message from the firmware on a random open channel reaches the client iff it subscribed."""
        channel = rng.choice(FW_CHANNELS)
        payload = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        self.pending_events.clear()
        self.fw.send(block(channel, payload))
        while True:
            event = json.loads(self.watch_lines.readline())
            if event.get("event") == "message" and not event.get("kept"):
                break
        self.assertEqual((event["channel"], bytes.fromhex(event["hex"])), (channel, payload), where)
        self.exchange(b"")
        events = [e for e in self.pending_events if e.get("event") == "message" and not e.get("kept")]
        if channel not in subscribed:
            self.assertEqual(events, [], where)
            return
        self.assertEqual(len(events), 1, where)
        encoding = subscribed[channel]
        got = base64.b64decode(events[0][encoding]) if encoding == "base64" else bytes.fromhex(events[0][encoding])
        self.assertEqual((events[0]["channel"], got), (channel, payload), where)

    def test_random_requests(self):
        for seed in SEEDS:
            with self.subTest(seed=seed):
                self.check_seed(seed)
                # Leave nothing for the next seed's model.
                for ch in list(range(11)):
                    self.exchange(json.dumps({"op": "unsubscribe", "channel": ch}).encode())
                    self.exchange(json.dumps({"op": "release", "channel": ch}).encode())


if __name__ == "__main__":
    unittest.main()
