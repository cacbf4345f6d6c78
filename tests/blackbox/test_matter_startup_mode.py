"""SwitchStartupMode across restarts of kelu-sim on one flash file: each mode decides the light's state at
the next start (Off, On, the opposite of the last state for Toggle, the last state for Last and anything
above it), and the light's state itself survives the restart."""

import unittest

from tests.blackbox.support.matter_host import (OFF, ON, SWITCH_STATE, MatterDevice, matter_flash, startup_mode,
                                                switch_state, temporary_folder)
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import image_missing, requires


@requires(image_missing(PRODUCT_IMAGE))
class StartupModeTest(unittest.TestCase):

    def test_each_mode_across_a_restart(self):
        # Per boot: the state the light must start in, then the state it is switched to and the mode set.
        # Off 0, On 1, Toggle 2 as the cluster's values; Last 3 and anything above mean "as it was".
        steps = [
            (OFF, ON, 0),
            (OFF, OFF, 1),
            (ON, ON, 2),
            (OFF, OFF, 2),
            (ON, OFF, 3),
            (OFF, ON, 4),
            (ON, ON, 255),
            (ON, OFF, 1),
            (ON, None, None),
        ]
        with temporary_folder() as folder:
            flash = matter_flash(folder)
            for boot, (start, switch, mode) in enumerate(steps):
                device = MatterDevice(flash)
                try:
                    got = device.start()
                    states = [f[1] for f in got if f[0] == SWITCH_STATE]
                    self.assertEqual(states[-1], start, "boot %d: %s" % (boot, got))
                    if switch is None:
                        continue
                    device.send(switch_state(switch))
                    device.send(startup_mode(mode))
                    device.barrier()
                    # The store writes its map with a delay: let it pass before the power goes.
                    device.wait_simulated(3000)
                finally:
                    device.close()


if __name__ == "__main__":
    unittest.main()
