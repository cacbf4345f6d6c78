"""The kelu-sim process as the run sees it: its end is told only after its last words."""

import shutil
import tempfile
import time
import unittest
from pathlib import Path

from kelu_host.simulator import Simulator

LAST_WORDS = "kelu-sim: power cut inside the held-back range at 0x083F5094"


class EndAfterLastWordsTest(unittest.TestCase):
    """A run says "kelu-sim exited" once wait() or poll() has the status; what kelu-sim wrote to standard
    error just before its end must have been passed on by then, however late the thread that passes it on
    runs (a loaded host)."""

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.fake = self.folder / "kelu-sim"
        self.fake.write_text("#!/bin/sh\necho '%s' >&2\nexit 3\n" % LAST_WORDS)
        self.fake.chmod(0o755)

    def start(self, passed):
        def on_error(text):
            time.sleep(0.5)  # the relay thread, held up as a busy host holds it
            passed.append(text)

        return Simulator(self.fake, self.folder, self.folder / "log.txt", on_error=on_error).start()

    def test_wait_and_poll_tell_the_end_after_the_last_words(self):
        for how in ("wait", "poll"):
            with self.subTest(how):
                passed = []
                sim = self.start(passed)
                if how == "wait":
                    code = sim.wait(10)
                else:
                    deadline = time.monotonic() + 10
                    code = sim.poll()
                    while code is None and time.monotonic() < deadline:
                        time.sleep(0.01)
                        code = sim.poll()
                self.assertEqual(code, 3)
                self.assertEqual(passed, [LAST_WORDS])

if __name__ == "__main__":
    unittest.main()
