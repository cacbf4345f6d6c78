"""What the host sends right behind a Reset takes effect after the Reset's erase: a start-up mode sent back to
back with a Reset (with a fabric, with none, and with a Commission just before the Reset) decides the light's
state at the next start, and the Reset's own effect (no fabric) is kept beside it."""

import unittest

from tests.blackbox.support.matter_host import (BACKEND_READY, COMMISSION, COMMISSION_STATUS, COMPLETE, FABRIC_COUNT,
                                                ON, PAIRING_CODES, RESET, STARTED, SWITCH_STATE, MatterDevice,
                                                frame, matter_flash, startup_mode, temporary_folder)
from tests.blackbox.support.matter_records import MatterIdentity
from tests.blackbox.support.prerequisites import image_missing, requires
from tests.blackbox.support.simulator import PRODUCT_IMAGE

MODE_ON = 1  # the light starts on, whatever it was: the erase alone would leave it off


@requires(image_missing(PRODUCT_IMAGE))
class ResetThenStartupModeTest(unittest.TestCase):

    identity = MatterIdentity()

    def ok(self, device, op, **args):
        reply = device.controller(op, **args)
        self.assertTrue(reply.get("ok"), (op, args, reply))
        return reply

    def commission(self, device):
        """One fabric, as a commissioner adds it through the simulator's test controller."""
        device.send(frame(COMMISSION))
        device.frames_until(PAIRING_CODES)
        self.ok(device, "pase", passcode=self.identity.passcode)
        self.assertEqual(device.frames_until(COMMISSION_STATUS), [(COMMISSION_STATUS, STARTED)])
        self.ok(device, "failsafe_arm", seconds=60)
        self.ok(device, "complete")
        self.assertEqual(device.frames_until(FABRIC_COUNT), [(COMMISSION_STATUS, COMPLETE), (FABRIC_COUNT, 1)])

    def test_a_startup_mode_sent_right_behind_a_reset_is_kept_across_a_restart(self):
        # (fabrics before the Reset, a Commission sent just before the Reset)
        cases = [(1, False), (0, False), (1, True), (0, True)]
        for fabrics, commission_first in cases:
            with self.subTest(fabrics=fabrics, commission_first=commission_first), temporary_folder() as folder:
                flash = matter_flash(folder, self.identity)
                device = MatterDevice(flash)
                try:
                    device.start()
                    for _ in range(fabrics):
                        self.commission(device)
                    burst = ([frame(COMMISSION)] if commission_first else []) + [frame(RESET), startup_mode(MODE_ON)]
                    for payload in burst:
                        device.send(payload)
                    if commission_first:
                        device.frames_until(PAIRING_CODES)
                    if fabrics:
                        self.assertEqual(device.frames_until(FABRIC_COUNT), [(FABRIC_COUNT, 0)])
                    device.wait_log("Performing factory reset")
                    # Work queued before the barrier's has run: the erase and the mode's put.
                    self.assertEqual(device.barrier(), [])
                    self.assertNotIn(b"Failed to set the start-up mode", device.log())
                    # The store writes its map with a delay: let it pass before the power goes.
                    device.wait_simulated(3000)
                finally:
                    device.close()

                device = MatterDevice(flash)
                try:
                    got = device.start()
                    self.assertEqual(got[-3:], [(SWITCH_STATE, ON), (FABRIC_COUNT, 0), (BACKEND_READY,)],
                                     "the mode sent behind the Reset was lost: %s" % (got,))
                finally:
                    device.close()


if __name__ == "__main__":
    unittest.main()
