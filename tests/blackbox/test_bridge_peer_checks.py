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
                         env=dict(host_env(), **dict({"KELU_RUN_BASE": self.base}, **env)))

    def test_checks_before_the_device_boots(self):
        # The usual umask, which would leave a file the script makes readable to all.
        self.addCleanup(os.umask, os.umask(0o022))
        empty = os.path.join(self.base, "no-build")
        os.mkdir(empty)
        open_base = os.path.join(self.base, "open")
        os.mkdir(open_base)
        os.chmod(open_base, 0o777)
        longer = self.peer + "-x"  # a namespace whose name begins with the peer's
        cases = [
            # (made first, extra arguments, environment, the last line on standard error)
            (None, (), {"KELU_BINARY_DIR": empty},
             "bridge-peer: no simulator at %s/sim/kelu-sim: build it first (scripts/run, or cmake --build "
             "--preset sim)" % empty),
            # Refused as kelu-host run would refuse it, before anything is made or written there.
            (None, (), {"KELU_RUN_BASE": open_base},
             "bridge-peer: refused the run folders' base %s: %s is writable by anyone (mode 0777); every folder "
             "up to / must pass; fix: `chmod o-w %s`, or use a base outside it: `export KELU_RUN_BASE=$(mktemp "
             "-d)`; nothing started" % (open_base, open_base, open_base)),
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
        self.assertEqual(os.listdir(open_base), [])
        # The run kelu-host run refused left its output beside its folder, the owner's only.
        runs = os.path.join(self.base, "runs")
        outputs = [name for name in os.listdir(runs) if name.endswith(".host.txt")]
        self.assertEqual(len(outputs), 1, os.listdir(runs))
        self.assertEqual(os.stat(os.path.join(runs, outputs[0])).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
