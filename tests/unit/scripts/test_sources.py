"""Rules for the project's own C and C++ sources that the compilers cannot check by themselves."""

import re
import subprocess
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[3]
PRAGMA = re.compile(r"^\s*#\s*pragma\s+(GCC|clang)\s+diagnostic\s+(push|pop|ignored|warning|error)\b")


def sources():
    listed = subprocess.run(["git", "ls-files", "-z", "--", "*.c", "*.h", "*.cpp", "*.hpp"], cwd=SOURCE_DIR,
                            capture_output=True, check=True).stdout
    return [SOURCE_DIR / name for name in listed.decode().split("\0") if name]


def unrestored_diagnostics(text):
    """The lines of text that change a diagnostic outside a push ... pop pair, and the pushes never popped:
    a warning turned off for one table must be on again for the rest of the file and for what includes it."""
    depth, found = 0, []
    for number, line in enumerate(text.splitlines(), 1):
        m = PRAGMA.match(line)
        if not m:
            continue
        if m.group(2) == "push":
            depth += 1
            found.append(number)
        elif m.group(2) == "pop":
            if depth == 0:
                return found + [number]
            depth -= 1
            found.pop()
        elif depth == 0:
            found.append(number)
    return found


class DiagnosticPragmaTest(unittest.TestCase):
    def test_the_rule_itself(self):
        cases = (
            ("pushed, changed, popped", "#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Wx\"\n"
             "int a;\n#pragma GCC diagnostic pop\n", []),
            ("changed for the rest of the file", "int a;\n#pragma GCC diagnostic ignored \"-Wx\"\nint b;\n", [2]),
            ("pushed, never popped", "#pragma clang diagnostic push\n#pragma clang diagnostic ignored \"-Wx\"\n", [1]),
            ("a pop without its push", "#pragma GCC diagnostic pop\n", [1]),
        )
        for title, text, lines in cases:
            with self.subTest(title):
                self.assertEqual(unrestored_diagnostics(text), lines)

    def test_every_warning_turned_off_is_turned_on_again(self):
        offenders = []
        for path in sources():
            lines = unrestored_diagnostics(path.read_text(errors="replace"))
            offenders += ["%s:%d" % (path.relative_to(SOURCE_DIR), n) for n in lines]
        self.assertEqual(offenders, [])


if __name__ == "__main__":
    unittest.main()
