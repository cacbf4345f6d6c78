"""Start-up synchronisation, host side.

The firmware sends its build's 8-character git hash one character at a time and
sends the next only after it has seen the previous one come back. While it
waits it drops every byte that is not that character, through its whole 2 s
window, so bytes left in the host's buffers (noise, a stale frame) never fail a
correct host, and a wrong answer fails only when the window runs out. The host
answers each character with its own hash's character at that position, but
only after comparing the two: the firmware's check accepts any byte stream
that holds its hash as a subsequence (even a plain echo), so the host's
comparison is the only real version check. On a mismatch the host goes silent
and the firmware's window runs out. The host never sends a byte beyond the
eight: a surplus byte would shift the firmware's frame boundaries.
"""

from __future__ import annotations

import re

TYPE_CHECKING = False  # the type checker takes it as true; a verb's start does without typing
if TYPE_CHECKING:
    from typing import Callable, Optional, Union

HASH_LENGTH = 8
_HEX = b"0123456789abcdefABCDEF"


class HandshakeError(Exception):
    """`kind` is "mismatch" (the firmware sent another hash) or "timeout" (it
    stopped sending before the hash was complete). `received` holds what the
    firmware sent of its hash."""

    def __init__(self, kind: str, message: str, received: bytes = b"") -> None:
        super().__init__(message)
        self.kind = kind
        self.received = received


def check_hash(text: Union[str, bytes]) -> bytes:
    """The handshake string as bytes: 8 hexadecimal digits, as git prints them."""
    if isinstance(text, bytes):
        text = text.decode("ascii", "replace")
    text = text.strip()
    if not re.fullmatch(r"[0-9a-f]{%d}" % HASH_LENGTH, text):
        raise ValueError("git hash must be %d lower-case hexadecimal digits, not %r"
                         % (HASH_LENGTH, text))
    return text.encode("ascii")


def run_handshake(read_byte: Callable[[float], Optional[int]], write_byte: Callable[[int], None],
                  git_hash: Union[str, bytes], deadline: float) -> int:
    """Answer the firmware's handshake.

    read_byte(deadline) returns the next received byte as an int, or None once
    the monotonic `deadline` has passed; write_byte(b) sends one byte. Returns
    the number of non-hex noise bytes dropped before the first character.
    """
    expected = check_hash(git_hash)
    received = bytearray()
    noise = 0
    for i, want in enumerate(expected):
        while True:
            b = read_byte(deadline)
            if b is None:
                if received:
                    got = "only %r of its hash" % received.decode("ascii", "replace")
                else:
                    got = "nothing"
                raise HandshakeError("timeout", "handshake: the firmware sent %s before the deadline"
                                     % got, bytes(received))
            # Power-up noise can only come before the first character; a hex
            # digit there is taken as the firmware's first character.
            if i == 0 and b not in _HEX:
                noise += 1
                continue
            break
        received.append(b)
        if b != want:
            raise HandshakeError(
                "mismatch",
                "version mismatch: the firmware's hash starts %r, this build's is %r"
                % (received.decode("ascii", "replace"), expected.decode("ascii")),
                bytes(received))
        write_byte(want)
    return noise
