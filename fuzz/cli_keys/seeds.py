#!/usr/bin/env python3
"""Writes the key decoder target's seed corpus (fuzz/corpus/cli_keys): what terminals send (text, control
keys, arrows with and without modifiers, Alt combinations, ESC ESC, a lone ESC before a silence, sequences
the shell drops, UTF-8 text) with 0xFF as the silence byte."""
import os
import sys

S = b"\xff"
SEEDS = {
    "text_and_enter": S + b"help wifi\r",
    "arrows": S + b"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[F\x1b[H",
    "modified_arrows": S + b"\x1b[1;5C\x1b[1;3D\x1b[1;9A\x1b[1;7B\x1b[1;2H",
    "alt_keys": S + b"\x1bb\x1bf\x1b\x7f\x1b1",
    "escapes": S + b"\x1b\x1b\x1b" + S + b"x\x1b" + S,
    "dropped_sequences": S + b"\x1b[2~\x1b[200~paste\x1b[201~\x1b[?25h\x1b[1;5Z\x1b[12;34H",
    "broken_sequences": S + b"\x1b[1\x01\x1b[1;\x1b[1;5\x1b\x1b[\x1b" + S + b"\x1b[1;" + S,
    "utf8_and_controls": S + "grüße €".encode() + b"\x03\x04\x08\x09\x0c\x17\x7f",
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus",
                                                             "cli_keys")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
