"""scripts/bridge-peer's checks before it boots a device: the simulator it takes is the build's the host tool
uses (KELU_BINARY_DIR), and a namespace is refused only when one of its very name exists, not one whose name
merely begins with it. Each case makes at most a namespace of its own and removes it; skipped where TAP
devices cannot be made."""

import os
import secrets
import subprocess
import tempfile
import unittest

from tests.blackbox.support.host_daemon import SOURCE_DIR, host_env
from tests.blackbox.support.netns import namespace_names as namespaces, run_group, tap_unavailable
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.prerequisites import first, image_missing, machine_lacks, program_missing, requires

WAIT = 120.0  # generous: a failed start on a loaded machine
SCRIPT = SOURCE_DIR / "scripts" / "bridge-peer"
MISSING = first(image_missing(PRODUCT_IMAGE), program_missing("ip", "iproute2"))
# Probing for a namespace needs both: without them the missing one is the reason, not the machine.
UNAVAILABLE = None if MISSING else tap_unavailable()


@requires(MISSING)
@machine_lacks(UNAVAILABLE)
class BridgePeerChecksTest(unittest.TestCase):
    def setUp(self):
        base = tempfile.TemporaryDirectory(prefix="kelu-bridge-peer-")
        self.addCleanup(base.cleanup)
        self.base = base.name
        self.peer = "kelu-bpc-%d-%s" % (os.getpid(), secrets.token_hex(3))
        self.addCleanup(self.remove, self.peer)

    def remove(self, name):
        if name in namespaces():
            subprocess.run(["ip", "netns", "del", name], capture_output=True)

    def run_script(self, *args, **env):
        # Ended with whatever it started should it not refuse and run into the give-up.
        return run_group([str(SCRIPT), "--netns", self.peer, *args], WAIT, cwd="/",
                         env=dict(host_env(), KELU_RUN_BASE=self.base, **env))

    def test_checks_before_the_device_boots(self):
        empty = os.path.join(self.base, "no-build")
        os.mkdir(empty)
        longer = self.peer + "-x"  # a namespace whose name begins with the peer's
        cases = [
            # (made first, extra arguments, environment, the last line on standard error)
            (None, (), {"KELU_BINARY_DIR": empty},
             "bridge-peer: no simulator at %s/sim/kelu-sim: build it first (scripts/run, or cmake --build "
             "--preset sim)" % empty),
            (self.peer, (), {},
             "bridge-peer: the network namespace %s exists: another bridge-peer runs, or remove it with ip netns "
             "del %s" % (self.peer, self.peer)),
            # Not refused: it goes on to boot, and kelu-host run rejects the argument it is given.
            (longer, ("--no-such-option",), {}, "bridge-peer: the device did not come up"),
        ]
        for made, args, env, last in cases:
            with self.subTest(made=made, env=env):
                if made:
                    subprocess.run(["ip", "netns", "add", made], check=True)
                    self.addCleanup(self.remove, made)
                proc = self.run_script(*args, **env)
                self.assertEqual((proc.returncode, proc.stderr.splitlines()[-1:]), (1, [last]), proc.stderr)
                if made:
                    self.remove(made)
                self.assertNotIn(self.peer, namespaces())


if __name__ == "__main__":
    unittest.main()
