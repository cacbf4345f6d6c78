"""The request protocol of host.sock, the contract that `client.py` speaks.

A request is one line of at most MAX_LINE bytes before its newline holding one JSON object,
`{"op": name, ...its arguments, "id": any}`. The whole line is refused, and nothing changes, when it is no
JSON (a NUL byte after the object included), no object, gives a key twice in any object of it (the `id`'s
value included), has no string "op", names an operation that does not exist or an argument the operation
does not take, or an argument of the wrong type or out of range. A line nested more than MAX_DEPTH deep is
refused before anything else is read of it (`nesting_too_deep`), with no `id`. A refusal carries the
request's `id` when it had exactly one. The rules and their texts are those of kelu-sim's sockets, word for
word, so a client reads every socket the same way.

A client that leaves a line unfinished for longer than `line_time()` (30 s) is told so
(`line_unfinished()`, a line with no `id`) and closed, so that slow writers cannot hold every place; one
with no line begun may stay idle for ever.

The readers here are the only code that looks into a request: an operation's handler gets the `Request`
and takes each argument through them.
"""

import base64
import binascii
import json
import os
import re
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from .channels import ChannelId, parse_channel

# The longest request line, counted without its newline.
MAX_LINE = 64 * 1024
# The deepest nesting of arrays and objects in a request line, the request object itself counted (RFC 8259
# section 9 lets a parser set one): deep enough for any request, shallow enough for every parser and for
# the replies that echo an id.
MAX_DEPTH = 64
TOO_MANY_CLIENTS = b'{"ok":false,"error":"too many clients"}\n'
ENCODINGS = ("base64", "hex")
LINE_TIME = 30.0


def line_time() -> float:
    """How long a line may stay unfinished, in seconds: LINE_TIME, or the whole number of milliseconds in
    the environment's KELU_LINE_TIMEOUT_MS (for tests, which cannot wait 30 s; kelu-sim reads it too)."""
    text = os.environ.get("KELU_LINE_TIMEOUT_MS")
    if text and text.isascii() and text.isdigit() and int(text) > 0:
        return int(text) / 1000.0
    return LINE_TIME


def line_unfinished(seconds: float) -> str:
    return "no whole request line within %g s" % seconds


def quoted(text: str) -> str:
    """A name as the refusal texts show it: a JSON string."""
    return json.dumps(text, ensure_ascii=False)


# The refusal texts, shared with the simulator's sockets.
def bad_json(detail: object) -> str:
    return "bad JSON: %s" % detail


NESTED_TOO_DEEPLY = bad_json("nested too deeply")
NOT_AN_OBJECT = "a request is a JSON object"
LINE_TOO_LONG = "request line longer than %d bytes" % MAX_LINE
OP_NOT_A_STRING = "\"op\" must be a string"


def duplicate_key(name: str) -> str:
    return "key %s given more than once" % quoted(name)


def missing_argument(name: str) -> str:
    return "missing argument %s" % quoted(name)


def unknown_op(op: str, known: Iterable[str]) -> str:
    return "unknown op %s; ops: %s" % (quoted(op), ", ".join(known))


def unexpected_argument(name: str, op: str) -> str:
    return "unexpected argument %s for %s" % (quoted(name), quoted(op))


def must_be(name: str, what: str) -> str:
    return "%s must be %s" % (quoted(name), what)


class Refused(Exception):
    """A request that is answered with {"ok": false, "error": str(e)}; `rid` is the id it echoes, if any."""

    def __init__(self, text: str, rid: Any = None) -> None:
        super().__init__(text)
        self.rid = rid


class Request:
    """One parsed request: its `op`, its `id` (`has_id` tells an `"id": null` from none) and its arguments."""

    def __init__(self, op: str, args: Dict[str, Any], rid: Any, has_id: bool) -> None:
        self.op = op
        self.args = args
        self.rid = rid
        self.has_id = has_id

    def check_only(self, allowed: Iterable[str]) -> None:
        """Refused naming the first argument that is not in `allowed`."""
        for name in self.args:
            if name not in allowed:
                raise Refused(unexpected_argument(name, self.op))

    def given(self, name: str) -> bool:
        return name in self.args

    def value(self, name: str, default: Any = None, *, required: bool = False) -> Any:
        if name in self.args:
            return self.args[name]
        if required:
            raise Refused(missing_argument(name))
        return default

    def boolean(self, name: str, default: bool = False) -> bool:
        value = self.value(name, default)
        if not isinstance(value, bool):
            raise Refused(must_be(name, "true or false"))
        return value

    def string(self, name: str, default: Optional[str] = None, *, required: bool = False) -> Optional[str]:
        value = self.value(name, default, required=required)
        if value is not None and not isinstance(value, str):
            raise Refused(must_be(name, "a string"))
        return value

    def number(self, name: str, low: float, high: float, default: Optional[float] = None, *,
               unit: str = "") -> float:
        """A number above `low` and at most `high`."""
        value = self.value(name, default)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not low < value <= high:
            raise Refused(must_be(name, "a number%s above %g and at most %g" % (unit, low, high)))
        return float(value)

    def choice(self, name: str, choices: Sequence[Any], default: Any = None) -> Any:
        value = self.value(name, default)
        if value not in choices:
            raise Refused(must_be(name, " or ".join(quoted(c) for c in choices)))
        return value

    def channel(self, name: str = "channel") -> int:
        """A service channel, by number or name (the link's own Meta channel is not one)."""
        value = self.value(name, required=True)
        if isinstance(value, bool) or not isinstance(value, (int, str)):
            raise Refused(must_be(name, "a number or a channel name"))
        if isinstance(value, int):
            if value == ChannelId.META:
                raise Refused("channel 11 is the link's own meta channel; service channels are 0 to 10")
            if not 0 <= value <= ChannelId.DEBUG:
                raise Refused("no channel %d: service channels are 0 to 10" % value)
            return value
        try:
            channel = parse_channel(value)
        except ValueError as e:
            raise Refused(str(e))
        if channel == ChannelId.META:
            raise Refused("Meta is the link's own channel; service channels are 0 to 10")
        return channel

    def payload(self) -> bytes:
        """The bytes given as exactly one of "base64" or "hex"."""
        given = [e for e in ENCODINGS if e in self.args]
        if len(given) != 1:
            raise Refused("give the payload as exactly one of \"base64\" or \"hex\"")
        # Present but null is no payload either: refused as any value that is no string.
        text = self.value(given[0])
        if not isinstance(text, str):
            raise Refused(must_be(given[0], "a string"))
        try:
            if given[0] == "hex":
                return bytes.fromhex(text)
            return base64.b64decode(text, validate=True)
        except (ValueError, binascii.Error) as e:
            raise Refused("bad %s payload: %s" % (given[0], e))


class _Duplicated(Dict[str, Any]):
    duplicates: Sequence[str] = ()


def _keep_duplicates(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    """A JSON object as a dict that remembers the names given more than once: a line that names a key twice is
    refused whole, since which of its values counts would be a guess."""
    obj: Dict[str, Any] = {}
    duplicates: List[str] = []
    for key, value in pairs:
        if key in obj and key not in duplicates:
            duplicates.append(key)
        obj[key] = value
    if duplicates:
        marked = _Duplicated(obj)
        marked.duplicates = duplicates
        return marked
    return obj


def _first_duplicate(value: Any) -> Optional[str]:
    """A name given twice in the first object (outermost first) that has one, else None."""
    stack: List[Any] = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, _Duplicated):
            return v.duplicates[0]
        if isinstance(v, dict):
            stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)
    return None


# A string of a line, from its quote to the next one that no backslash escapes, or to the line's end.
_STRING = re.compile(rb'"(?:[^"\\]|\\.)*"?', re.S)
_NOT_A_BRACKET = re.compile(rb"[^\[\]{}]+")


def nesting_too_deep(line: bytes) -> bool:
    """True when the line's arrays and objects nest more than MAX_DEPTH deep. Read from the bytes alone,
    before any parser, so that it holds whatever else is wrong with the line, as on kelu-sim's sockets: each
    [ or { outside a string is one level more, each ] or } one less."""
    depth = 0
    for bracket in _NOT_A_BRACKET.sub(b"", _STRING.sub(b"", line)):
        depth += 1 if bracket in b"[{" else -1
        if depth > MAX_DEPTH:
            return True
    return False


def parse_request(line: bytes) -> Request:
    """The `Request` of one line (bytes, without its newline); Refused, with the id it had, when the line is
    no request."""
    if len(line) > MAX_LINE:
        raise Refused(LINE_TOO_LONG)
    if nesting_too_deep(line):
        raise Refused(NESTED_TOO_DEEPLY)
    try:
        body = json.loads(line.decode("utf-8"), object_pairs_hook=_keep_duplicates)
    except UnicodeDecodeError as e:
        raise Refused(bad_json("not UTF-8: %s" % e))
    except ValueError as e:
        raise Refused(bad_json(e))
    except RecursionError:  # not at MAX_DEPTH, but the parser's own bound is the interpreter's stack
        raise Refused(NESTED_TOO_DEEPLY)
    if not isinstance(body, dict):
        raise Refused(NOT_AN_OBJECT)
    twice = _first_duplicate(body)
    has_id = "id" in body and twice != "id"  # an id given twice has no one value to echo
    rid = body.pop("id", None) if has_id else None
    if twice is not None:
        raise Refused(duplicate_key(twice), rid)
    op = body.pop("op", None)
    if op is None:
        raise Refused(missing_argument("op"), rid)
    if not isinstance(op, str):
        raise Refused(OP_NOT_A_STRING, rid)
    return Request(op, dict(body), rid, has_id)


def is_blank(line: bytes) -> bool:
    """A line that gets no reply: nothing but spaces and tabs before its newline (and a carriage return)."""
    if line.endswith(b"\r"):
        line = line[:-1]
    return not line.strip(b" \t")
