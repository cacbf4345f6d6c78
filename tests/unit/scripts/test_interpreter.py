"""The Python tests run with the interpreter the build names (KELU_PYTHON), the one scripts/setup
provisions with the python3-* packages the tests and the provisioning kit import, whatever python3 a pyenv
or a virtualenv puts first on PATH."""

import importlib.util
import os
import sys
import unittest
from pathlib import Path


def cached(name):
    cache = Path(os.environ.get("KELU_BINARY_DIR", "build/sim")) / "CMakeCache.txt"
    for line in cache.read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


class InterpreterTest(unittest.TestCase):
    def test_the_tests_run_with_the_builds_interpreter(self):
        named = cached("KELU_PYTHON")
        self.assertIsNotNone(named, "the build names no KELU_PYTHON")
        self.assertEqual(os.path.realpath(sys.executable), os.path.realpath(named))

    def test_the_interpreter_has_what_scripts_setup_installs_for_it(self):
        self.assertIsNotNone(importlib.util.find_spec("cryptography"),
                             "%s cannot import cryptography (python3-cryptography)" % sys.executable)


if __name__ == "__main__":
    unittest.main()
