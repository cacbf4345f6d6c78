"""A socket at host.sock that answers in a shape the daemon never uses (a program of another kind, or a
daemon of another version) gets the verb's one-line reason, never a traceback: the verb reads a key the
reply lacks, or a line that is no JSON object, and says what serves the socket."""

import json
import os
import socket
import tempfile
import threading
import unittest
from pathlib import Path

from kelu_host import cli
from tests.unit.host_tool.offline import kelu_host


def setUpModule():
    cli.build_parser()


def serve(path, before, reply):
    """Listens at path and answers the first request line of one connection: `before` lines first, then
    `reply` with the request's id."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(1)

    def main():
        conn, _ = server.accept()
        with conn, conn.makefile("rb") as lines:
            request = json.loads(lines.readline())
            for line in before:
                conn.sendall(line + b"\n")
            conn.sendall(json.dumps(dict(reply, id=request["id"])).encode() + b"\n")
            lines.readline()  # until the verb closes
        server.close()

    thread = threading.Thread(target=main, daemon=True)
    thread.start()
    return thread


class ReplyShapeTest(unittest.TestCase):
    def test_a_reply_of_another_shape_is_one_line(self):
        deep = b"[" * 30000 + b"]" * 30000
        cases = [
            # (name, lines before the reply, the reply to `state`)
            ("synced, no hash", [], {"ok": True, "link": "synced"}),
            ("no link", [], {"ok": True}),
            ("heartbeats of no shape", [], {"ok": True, "link": "stopped", "error": {"message": "x"},
                                            "device_ready": [], "host_ready": [], "heartbeats": {}}),
            ("lines that are no object first", [b"[1, 2]", b"7", deep, b'"text"'], {"ok": True, "link": "synced"}),
        ]
        for name, before, reply in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                os.chmod(tmp, 0o700)
                thread = serve(Path(tmp) / "host.sock", before, reply)
                rc, out, err = kelu_host("status", "--run-dir", tmp)
                thread.join(5)
                lines = err.strip().splitlines()
                self.assertEqual((rc, len(lines)), (cli.EXIT_LINK_ERROR, 1), err)
                self.assertRegex(lines[0], r"^kelu-host status: the reply of the kelu-host daemon's socket has no "
                                 r"'\w+': it is served by something that is not this tool's daemon")


if __name__ == "__main__":
    unittest.main()
