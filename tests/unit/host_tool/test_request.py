"""The request protocol of host.sock on its own: which lines are requests, the id each refusal echoes, and the
readers' refusals, in the words kelu-sim's sockets use."""

import os
import unittest
from unittest import mock

from kelu_host.request import MAX_DEPTH, MAX_LINE, Refused, is_blank, line_time, line_unfinished, parse_request


def nested(depth, inner=b"7"):
    """A value of `depth` arrays inside one another."""
    return b"[" * depth + inner + b"]" * depth


class ParseRequestTest(unittest.TestCase):
    def test_lines_that_are_no_request_are_refused_with_the_id_they_had(self):
        cases = [
            # line, the error's start, the id echoed
            (b"not json", "bad JSON: ", None),
            (b'{"op": "state"}\0', "bad JSON: ", None),
            (b'{"op": "state", "id": 1}\0\0', "bad JSON: ", None),
            (b'\xff{"op": "state"}', "bad JSON: ", None),
            (b"[7]", "a request is a JSON object", None),
            (b'{"id": [7]}', 'missing argument "op"', [7]),
            (b'{"op": 5, "id": 7}', '"op" must be a string', 7),
            (b'{"op": "state", "op": "stop", "id": 7}', 'key "op" given more than once', 7),
            (b'{"op": "state", "x": {"a": 1, "a": 2}, "id": 7}', 'key "a" given more than once', 7),
            (b'{"op": "state", "x": [{"a": 1, "a": 2}], "id": 7}', 'key "a" given more than once', 7),
            (b'{"op": "state", "id": {"k": {"z": 1, "z": 2}}}', 'key "z" given more than once', {"k": {"z": 2}}),
            (b'{"op": "state", "id": 7, "id": 8}', 'key "id" given more than once', None),
            (b'{"op": "state", "x": "' + b"a" * MAX_LINE + b'"}', "request line longer than 65536 bytes", None),
            # Nested past the bound, the request object counted: refused before anything else is read of the
            # line, so no id is echoed, whatever else is wrong with it.
            (b'{"op": "state", "id": ' + nested(30000) + b"}", "bad JSON: nested too deeply", None),
            (b'{"id": 7, "op": "state", "x": ' + nested(MAX_DEPTH) + b"}", "bad JSON: nested too deeply", None),
            (b'{"id": 7, "op": "state", "x": [{"y": ' + nested(MAX_DEPTH - 2) + b"}]}",
             "bad JSON: nested too deeply", None),
            (b'\xff{"id": 7, "x": ' + nested(MAX_DEPTH) + b"}", "bad JSON: nested too deeply", None),
            (b'{"id": 7, "x": ' + nested(MAX_DEPTH, b'"\\\\"') + b"}", "bad JSON: nested too deeply", None),
            (b"{" * (MAX_DEPTH + 1), "bad JSON: nested too deeply", None),
        ]
        for line, error, rid in cases:
            with self.subTest(line=line[:60]):
                with self.assertRaises(Refused) as refused:
                    parse_request(line)
                self.assertTrue(str(refused.exception).startswith(error), str(refused.exception))
                self.assertEqual(refused.exception.rid, rid)

    def test_a_request_up_to_the_limit_is_read(self):
        head = b'{"op": "state", "x": "'
        line = head + b"a" * (MAX_LINE - len(head) - 2) + b'"}'
        self.assertEqual(len(line), MAX_LINE)
        request = parse_request(line)
        self.assertEqual((request.op, request.has_id, list(request.args)), ("state", False, ["x"]))
        request = parse_request(b'{"op": "send", "id": null, "channel": "Cli"}\r')
        self.assertEqual((request.op, request.has_id, request.rid), ("send", True, None))

    def test_a_request_nested_up_to_the_bound_is_read(self):
        # Brackets in strings, an escaped quote among them, are no nesting.
        for line in (b'{"op": "state", "id": ' + nested(MAX_DEPTH - 1) + b"}",
                     b'{"op": "state", "id": "' + b"[" * MAX_DEPTH + b'", "x": "\\"' + b"{" * MAX_DEPTH + b'"}'):
            with self.subTest(line=line[:60]):
                request = parse_request(line)
                self.assertEqual((request.op, request.has_id), ("state", True))


class LineTimeTest(unittest.TestCase):
    def test_a_line_has_30_s_unless_the_environment_names_whole_milliseconds(self):
        # kelu-sim's sockets read the same variable with the same default (test_request.cpp).
        for text, seconds in [(None, 30.0), ("1500", 1.5), ("", 30.0), ("0", 30.0), ("-5", 30.0), ("1.5", 30.0),
                              ("\u0665", 30.0), ("30s", 30.0)]:
            with self.subTest(KELU_LINE_TIMEOUT_MS=text):
                with mock.patch.dict(os.environ):
                    os.environ.pop("KELU_LINE_TIMEOUT_MS", None)
                    if text is not None:
                        os.environ["KELU_LINE_TIMEOUT_MS"] = text
                    self.assertEqual(line_time(), seconds)
        self.assertEqual(line_unfinished(30.0), "no whole request line within 30 s")


class BlankLineTest(unittest.TestCase):
    def test_only_spaces_and_tabs_before_the_line_end_are_blank(self):
        for line, blank in [(b"", True), (b" \t ", True), (b"\r", True), (b" \t\r", True), (b"\r\r", False),
                            (b" \r ", False), (b"\x0b", False), (b"{}", False)]:
            with self.subTest(line=line):
                self.assertIs(is_blank(line), blank)


class ReadersTest(unittest.TestCase):
    def test_each_reader_refuses_a_wrong_value_by_name(self):
        cases = [
            ('{"op": "state", "zz": 1}', lambda r: r.check_only(()), 'unexpected argument "zz" for "state"'),
            ('{"op": "send"}', lambda r: r.channel(), 'missing argument "channel"'),
            ('{"op": "send", "channel": true}', lambda r: r.channel(), '"channel" must be a number or a channel'),
            ('{"op": "send", "channel": 11}', lambda r: r.channel(), "meta channel"),
            ('{"op": "send", "channel": "Meta"}', lambda r: r.channel(), "Meta is the link's own channel"),
            ('{"op": "send", "channel": -1}', lambda r: r.channel(), "no channel -1"),
            ('{"op": "send", "split": 1}', lambda r: r.boolean("split"), '"split" must be true or false'),
            ('{"op": "send", "timeout": 0}', lambda r: r.number("timeout", 0, 600, 10), '"timeout" must be a number'),
            ('{"op": "send", "timeout": true}', lambda r: r.number("timeout", 0, 600, 10), '"timeout" must be'),
            ('{"op": "send", "timeout": 601}', lambda r: r.number("timeout", 0, 600, 10), "at most 600"),
            ('{"op": "x", "encoding": "utf8"}', lambda r: r.choice("encoding", ("base64", "hex")),
             '"encoding" must be "base64" or "hex"'),
            ('{"op": "x", "name": 3}', lambda r: r.string("name"), '"name" must be a string'),
            ('{"op": "x"}', lambda r: r.payload(), 'exactly one of "base64" or "hex"'),
            ('{"op": "x", "hex": "7"}', lambda r: r.payload(), "bad hex payload"),
            ('{"op": "x", "hex": 78}', lambda r: r.payload(), '"hex" must be a string'),
            ('{"op": "x", "hex": null}', lambda r: r.payload(), '"hex" must be a string'),
            ('{"op": "x", "base64": null}', lambda r: r.payload(), '"base64" must be a string'),
            ('{"op": "x", "base64": "e@=="}', lambda r: r.payload(), "bad base64 payload"),
        ]
        for line, read, error in cases:
            with self.subTest(line=line, error=error):
                with self.assertRaisesRegex(Refused, error):
                    read(parse_request(line.encode()))

    def test_readers_give_the_value_or_its_default(self):
        r = parse_request(b'{"op": "send", "channel": "Cli", "hex": "6f6b", "split": true, "timeout": 2}')
        self.assertEqual((r.channel(), r.payload(), r.boolean("split"), r.number("timeout", 0, 600, 10)),
                         (4, b"ok", True, 2.0))
        r = parse_request(b'{"op": "send", "channel": 10}')
        self.assertEqual((r.boolean("split"), r.number("timeout", 0, 600, 10), r.choice("encoding", ("base64", "hex"),
                          "base64")), (False, 10.0, "base64"))


if __name__ == "__main__":
    unittest.main()
