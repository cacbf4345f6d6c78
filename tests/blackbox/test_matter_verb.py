"""`kelu-host matter` on the product image through the host daemon: init and its BackendReady, the light
switched on, toggled and left unchanged with what the device reported, the start-up mode, the pairing codes
as text (and drawn by qrencode where it is installed), reset without fabrics, the live view with the frames
the daemon kept, and the refusals of bad arguments before anything is sent."""

import shutil
import subprocess
import sys
import time
import unittest

from tests.blackbox.support.host_daemon import KELU_HOST, host_env, kelu_host
from tests.blackbox.support.matter_host import hyphenated, manual_code, matter_flash, qr_code, temporary_folder
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.matter_records import MatterIdentity
from tests.blackbox.support.tool_session import ToolDaemon
from tests.blackbox.support.prerequisites import image_missing, program_missing, require_now, requires


@requires(image_missing(PRODUCT_IMAGE))
class MatterVerbTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder()
        cls.identity = MatterIdentity()
        cls.daemon = ToolDaemon("--flash", str(matter_flash(cls.folder.name, cls.identity)))
        # Right away: the device waits 5 s for the handshake once its channel is open.
        cls.init = kelu_host("matter", "init", "--hw-string", "rev-C", cwd=cls.daemon.folder)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.finish()
        cls.folder.cleanup()

    def matter(self, *args):
        return kelu_host("matter", *args, cwd=self.daemon.folder)

    def test_1_init(self):
        self.assertEqual(self.init[0], 0, self.init)
        self.assertEqual(self.init[1], "matter: backend ready\n")

    def test_2_state_on_toggle_off(self):
        for args, out in ((("on",), "matter: light on\n"), (("toggle",), "matter: light off\n"),
                          (("off",), "matter: light off (unchanged)\n"), (("toggle",), "matter: light on\n"),
                          (("off",), "matter: light off\n")):
            status, stdout, stderr = self.matter("state", *args)
            self.assertEqual((status, stdout), (0, out), (args, stderr))

    def test_3_startup_and_reset(self):
        self.assertEqual(self.matter("startup", "last")[:2], (0, "matter: start-up mode last\n"))
        # No fabrics: nothing to wait for.
        self.assertEqual(self.matter("reset")[:2], (0, "matter: reset\n"))
        self.daemon.wait_log(b"Reset frame", 10.0)

    def test_4_commission(self):
        status, stdout, stderr = self.matter("commission")
        self.assertEqual(status, 0, stderr)
        lines = stdout.splitlines()
        self.assertEqual(lines[:2], ["QR code: %s" % qr_code(self.identity),
                                     "manual code: %s" % hyphenated(manual_code(self.identity))])
        qrencode = shutil.which("qrencode")
        if qrencode is None:
            self.assertEqual(len(lines), 2, stdout)
            require_now(self, program_missing("qrencode"))
        # The drawing is the QR code's own: the picture qrencode makes of the text the verb printed.
        picture = subprocess.run([qrencode, "-t", "UTF8", "-o", "-", qr_code(self.identity)], capture_output=True,
                                 text=True, timeout=60, check=True).stdout
        self.assertTrue(any("\u2588" in line for line in picture.splitlines()), picture)
        self.assertEqual(lines[2:], picture.splitlines(), stdout)

    def test_5_watch_shows_kept_and_new_frames(self):
        proc = subprocess.Popen([sys.executable, str(KELU_HOST), "matter", "watch", "--duration", "20"],
                                cwd=self.daemon.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=host_env())
        try:
            seen = []
            deadline = time.monotonic() + 20
            # The last frame of each type first, the oldest first: in any order then, but all of them.
            kept = ("(kept) backend ready", "(kept) fabrics: 0", "(kept) light off", "(kept) pairing codes")
            while time.monotonic() < deadline and not all(any(k in s for s in seen) for k in kept):
                seen.append(proc.stdout.readline())
            self.assertTrue(all(any(k in s for s in seen) for k in kept), seen)
            # A new frame while watching: the light switched on by another verb.
            self.assertEqual(self.matter("state", "on")[0], 0)
            while time.monotonic() < deadline:
                line = proc.stdout.readline()
                seen.append(line)
                if "light on" in line and "(kept)" not in line:
                    break
            self.assertTrue(seen[-1].rstrip().endswith("light on"), seen)
        finally:
            proc.terminate()
            proc.communicate(timeout=20)
        self.assertEqual(self.matter("state", "off")[0], 0)

    def test_6_bad_arguments_send_nothing(self):
        for args in (("startup", "sideways"), ("state", "dim"), ("init", "--hw-string", "x" * 20),
                     ("init", "--hw-version", "256"), ()):
            status, _, stderr = self.matter(*args)
            self.assertEqual(status, 2, (args, stderr))


@requires(image_missing(PRODUCT_IMAGE))
class MatterStartUpVerbTest(unittest.TestCase):
    """The service's start-up as a user meets it: `run --matter` sends the Initialization in time, `init` on
    a running service is a success, a late one fails at once with the way out, and `commission` fails with
    the reason when the device has no codes to give."""

    def boot(self, *run_args, provisioned=True):
        folder = temporary_folder()
        self.addCleanup(folder.cleanup)
        daemon = ToolDaemon("--flash", str(matter_flash(folder.name, MatterIdentity(), provisioned)), *run_args)
        self.addCleanup(daemon.finish)
        return daemon

    def test_run_matter_starts_the_service_and_init_then_succeeds(self):
        daemon = self.boot("--matter")
        self.assertTrue(daemon.wait_log(b"Initialization frame", 30.0), daemon.output())
        status, out, err = kelu_host("matter", "init", cwd=daemon.folder)
        self.assertEqual(status, 0, err)
        self.assertTrue(out.startswith("matter: backend ready"), out)
        status, out, err = kelu_host("matter", "commission", cwd=daemon.folder)
        self.assertEqual(status, 0, err)
        self.assertIn("QR code: %s\n" % qr_code(MatterIdentity()), out)

    def test_a_late_init_fails_at_once_and_commission_says_matter_is_not_started(self):
        daemon = self.boot()
        self.assertTrue(daemon.wait_log(b"Failed to start: 0x32", 60.0), daemon.log()[-2000:])
        started = time.monotonic()
        status, out, err = kelu_host("matter", "init", cwd=daemon.folder)
        # Host time: the verb's own behaviour. Well below the 15 s it waits for an answer that can come.
        self.assertLess(time.monotonic() - started, 10.0)
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("Failed to start: 0x32", err)
        self.assertIn("`kelu-host run --restart --matter`", err)
        self.assertEqual(len(err.splitlines()), 1, err)
        status, out, err = kelu_host("matter", "commission", cwd=daemon.folder)
        self.assertEqual(status, 1, out)
        self.assertIn("Matter is not started on the device", err)

    def test_commission_without_setup_records_names_the_missing_passcode(self):
        daemon = self.boot("--matter", provisioned=False)
        self.assertTrue(daemon.wait_log(b"Initialization frame", 30.0), daemon.output())
        status, out, err = kelu_host("matter", "commission", cwd=daemon.folder)
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("Setup passcode not available", err)
        self.assertIn("provision-dev", err)
