"""kelu-sim's flash file: created erased, kept across runs, a short file grown erased."""

import os
import tempfile
import unittest

from tests.blackbox.support.simulator import Simulator
from tests.blackbox.support.prerequisites import image_missing, requires

FLASH_BYTES = 1 << 20


def run_until_started(*args):
    sim = Simulator(*args)
    try:
        started = sim.read_until(b"Startup complete\r\n")
    finally:
        status = sim.stop()
    return started, status, sim


@requires(image_missing())
class FlashFileTest(unittest.TestCase):

    def test_a_new_flash_file_is_erased_and_a_used_one_keeps_its_bytes(self):
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            path = os.path.join(folder, "flash.bin")
            started, status, sim = run_until_started("--flash", path)
            self.assertTrue(started, sim.log.decode(errors="replace"))
            self.assertEqual(status, 0)
            with open(path, "rb") as f:
                image = f.read()
            self.assertEqual(len(image), FLASH_BYTES)
            self.assertEqual(image.count(b"\xff"), FLASH_BYTES)
            # Bytes in the file outside what the firmware writes survive the next run untouched.
            mark = bytes(range(256)) * 4
            with open(path, "r+b") as f:
                f.seek(0x80000)
                f.write(mark)
            started, status, sim = run_until_started("--flash", path)
            self.assertTrue(started, sim.log.decode(errors="replace"))
            with open(path, "rb") as f:
                f.seek(0x80000)
                self.assertEqual(f.read(len(mark)), mark)

    def test_a_short_flash_file_keeps_its_bytes_and_grows_erased(self):
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            path = os.path.join(folder, "flash.bin")
            with open(path, "wb") as f:
                f.write(b"\x12\x34" * 100)
            started, status, sim = run_until_started("--flash", path)
            self.assertTrue(started, sim.log.decode(errors="replace"))
            self.assertEqual(status, 0)
            with open(path, "rb") as f:
                image = f.read()
            self.assertEqual(len(image), FLASH_BYTES)
            self.assertEqual(image[:200], b"\x12\x34" * 100)
            self.assertEqual(image[200:].count(b"\xff"), FLASH_BYTES - 200)


if __name__ == "__main__":
    unittest.main()
