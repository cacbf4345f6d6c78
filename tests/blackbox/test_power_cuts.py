"""Twenty power cuts with a fixed seed: keys, objects, Matter pairs and restores written through the real
process while kill -9, the flash's power-off and torn commands cut it, each cut followed by a boot past the
supervisor's stop that checks what the stores kept (tests/blackbox/support/power_cuts.py). And the campaign's own
check: on a flash that loses one store's acknowledged writes (kelu-sim-faults) it fails, naming the store
and the item, and each object check fails such a store by itself. And its repeats: a cut or a boot is made
again only when what failed it is the device's link stop that a stall of the host could have caused, as the
daemon judges it (scripted, and against a real daemon frozen with SIGSTOP)."""

import collections
import io
import os
import random
import re
import shutil
import signal
import time
import unittest

from tests.blackbox.support.host_daemon import STOP_VERDICT_MS, HostDaemon, wait_stop_verdict
from tests.blackbox.support.matter_host import ON
from tests.blackbox.support.power_cuts import (OBJECT_KEYS, STALL_REPEATS, AfterHostStall, Boot, Campaign,
                                               CampaignFailure, Cut, LinkStop)
from tests.blackbox.support.simulator import FAULTS_IMAGE, PRODUCT_IMAGE, TEST_IMAGE, log_record
from tests.blackbox.support.prerequisites import image_missing, program_missing, requires

CUTS = 20
SEED = 39
SPEED = 4

# Each store's fault, the writes that reach that store alone, and what the failure must say. Matter's pairs
# change by commissioning (new keys) and by startup modes; its fault is a key map saved late. The object
# store's two checks (an acknowledged object, one a cut caught) are each made to fail by ObjectChecksTest:
# in a campaign, which fires first depends on where the cut falls.
FAULT_CUTS = 8  # a campaign stops at its first failure: the lost keys fail the first cut
FAULTS = (
    ("keys", {"write_key": 1}, r"^key store: (acknowledged keys not listed: |key )0x[0-9A-F]+"),
    ("matter", {"change_fabrics": 1, "change_startup": 1},
     r"^Matter key-value store: (\d+ fabrics after the cut|the light started)"),
)
OBJECT_ACKNOWLEDGED = r"^object store: object 0x[0-9A-F]+ reads None, acknowledged [0-9a-f]+$"
OBJECT_CUT_CAUGHT = r"^object store: object 0x[0-9A-F]+ the cut caught reads None, neither old nor new$"


def processes_in(folder):
    """The processes working in folder or naming it on their command line (a daemon, its kelu-sim)."""
    folder = os.path.realpath(folder)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.path.realpath("/proc/%s/cwd" % pid)
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().decode(errors="replace")
            with open("/proc/%s/stat" % pid) as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie and (cwd == folder or cwd.startswith(folder + os.sep) or folder in argv):
            found.append("%s: %s" % (pid, argv.replace("\0", " ")))
    return found


def run_campaign(campaign):
    try:
        campaign.run()
    except CampaignFailure as e:
        return e
    finally:
        campaign.close()
    return None


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class PowerCutsTest(unittest.TestCase):
    def test_every_cut_leaves_the_stores_as_acknowledged_and_the_device_running(self):
        out = io.StringIO()
        campaign = Campaign(CUTS, SEED, SPEED, out=out)
        try:
            campaign.run()
        except CampaignFailure as e:
            self.fail("after %d cuts (the last by %s): %s\n%s\n%s" % (
                campaign.counts["cuts"], campaign.last_cut, e, campaign.summary(),
                campaign.boot.log()[-3000:].decode(errors="replace") if campaign.boot else ""))
        finally:
            campaign.close()


@requires(image_missing(PRODUCT_IMAGE), program_missing("openssl"))
class TornStartupModeTest(unittest.TestCase):
    """The startup-mode frame has no answer, so a put that a torn flash command failed is one the host was
    never told about: after the cut the light may start in the old mode, and the campaign must allow it."""

    def test_a_mode_whose_put_a_torn_command_failed_reads_back_old_after_a_cut(self):
        campaign = Campaign(0, SEED, SPEED, out=io.StringIO())
        try:
            campaign.start()
            boot = campaign.boot
            campaign.change_startup(boot, 1)  # On: a new key, its map saved at once
            campaign.wait_map_saved(boot)
            boot.tear_armed = True
            campaign.fault(boot, {"kind": "flash_tear", "after": 0, "keep": 0})
            campaign.change_startup(boot, 0)
            deadline = time.monotonic() + 10.0
            while b"Failed to set the start-up mode 0" not in boot.log():
                self.assertLess(time.monotonic(), deadline, "the torn command did not fail the mode's put")
                time.sleep(0.05)
            campaign.kill(boot)
            self.assertTrue(campaign.ended(boot))
            boot.close()
            campaign.boot = None
            campaign.start()
            self.assertEqual(campaign.boot.start_state, ON)
        except CampaignFailure as e:
            self.fail("%s\n%s" % (e, campaign.summary()))
        finally:
            campaign.close()


class FaultReasonTest(unittest.TestCase):
    """What each fault's test accepts as the campaign's failure: the store and its item, by the one check."""

    def test_reasons(self):
        cases = [
            ("acknowledged object", "object store: object 0x10010 reads None, acknowledged 0102", True),
            ("acknowledged object", "object store: object 0x10010 the cut caught reads None, neither old nor new",
             False),
            ("cut object", "object store: object 0x10010 the cut caught reads None, neither old nor new", True),
            ("cut object", "object store: object 0x10010 reads None, acknowledged 0102", False),
            ("acknowledged object", "key store: key 0x10 reads None", False),
            ("acknowledged object", "object store: the device did not answer", False),
            ("acknowledged object", "the device stopped: object store: object 0x10 reads None, acknowledged 01",
             False),
            ("keys", "key store: key 0x10 reads None", True),
            ("keys", "key store: acknowledged keys not listed: 0x10", True),
            ("keys", "object store: object 0x10010 reads None, acknowledged 0102", False),
        ]
        reasons = dict({store: reason for store, _, reason in FAULTS}, **{
            "acknowledged object": OBJECT_ACKNOWLEDGED, "cut object": OBJECT_CUT_CAUGHT})
        for store, text, accepted in cases:
            with self.subTest(store=store, text=text):
                self.assertEqual(re.search(reasons[store], text) is not None, accepted)


# ------------------------------------------------------------------ the repeats, scripted

STALL = {"at": 1.5, "ms": 310.0}
STOPPED_AFTER_STALL = {"link": "stopped", "error": {"reason": "stopped by the device", "after_stall": STALL},
                       "stalls": {"count": 1, "recent": [STALL]}, "device_ms": 9000.0}
# The link ended otherwise (the cut closed its socket) with a stall of the host on the daemon's record.
ENDED_WITH_A_STALL = {"link": "stopped", "error": {"reason": "disconnected", "after_stall": None},
                      "stalls": {"count": 1, "recent": [STALL]}, "device_ms": 9000.0}
STOPPED_LOG = b"[E][Intercom] \x1b[0mOther side is not responding\r\n"
CHECK_FAILED = "object store: object 0x10010 reads None, acknowledged 0102"


def synced(device_ms, stalls=1):
    return {"link": "synced", "error": None, "stalls": {"count": stalls, "recent": [STALL] * stalls},
            "device_ms": device_ms}


def under_way(device_ms):
    return dict(synced(device_ms, stalls=0), doubt={"link": "unconfirmed", "stall": {"at": 1.5, "ms": 980.0}})


class ScriptedDaemon:
    """A daemon's host socket that answers state requests from a script (the last answer again at its end)."""

    def __init__(self, states):
        self.states = list(states)
        self.asked = 0

    def client(self):
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def state(self):
        self.asked += 1
        return self.states.pop(0) if len(self.states) > 1 else self.states[0]


class WaitStopVerdictTest(unittest.TestCase):
    CASES = (
        # (name, the daemon's states in turn, the stall told, states asked)
        ("stopped after a stall", (STOPPED_AFTER_STALL,), STALL, 1),
        ("stopped by the device with no stall named",
         (dict(STOPPED_AFTER_STALL, error={"reason": "stopped by the device", "after_stall": None}),), None, 1),
        ("ended otherwise, a stall on record", (ENDED_WITH_A_STALL,), None, 1),
        ("synced, no stall on record", (synced(1000.0, stalls=0),), None, 1),
        # A stall on record: the daemon may not have judged the device's silence yet.
        ("synced after a stall, then stopped after it", (synced(1000.0), synced(8000.0), STOPPED_AFTER_STALL),
         STALL, 3),
        ("synced after a stall until the verdict's time", (synced(1000.0), synced(8000.0),
                                                           synced(1000.0 + STOP_VERDICT_MS)), None, 3),
        ("synced after a stall, then ended otherwise", (synced(1000.0), ENDED_WITH_A_STALL), None, 2),
        # Right after the host's stall the daemon tells it as under way before its reader has counted it.
        ("a stall not counted yet, then stopped after it", (under_way(1000.0), synced(8000.0), STOPPED_AFTER_STALL),
         STALL, 3),
        ("no device clock", (dict(synced(1000.0), device_ms=None),), None, 1),
    )

    def test_the_stall_a_stop_came_after_is_waited_for_in_device_time(self):
        for name, states, expected, asked in self.CASES:
            with self.subTest(name):
                daemon = ScriptedDaemon(states)
                self.assertEqual(wait_stop_verdict(daemon, give_up=20.0), expected)
                self.assertEqual(daemon.asked, asked)


class ScriptedBoot(Boot):
    """A boot with no process: its daemon answers from a script, its log is given, and each write of the
    campaign's does what `write` says: "cut" (the power goes under it), "stop" (it fails on a link the device
    stopped, its log saying so), "check" (it fails a check), "ok"."""

    def __init__(self, states=(STOPPED_AFTER_STALL,), log=b"", write="cut", start_failure=None):
        self.daemon = ScriptedDaemon(states)
        self.log_bytes = log
        self.write = write
        self.start_failure = start_failure
        self.running = True
        self.closed = False

    def alive(self):
        return self.running

    def log(self):
        return self.log_bytes

    def close(self, keep=False):
        self.closed = True


class ScriptedCampaign(Campaign):
    """The campaign's repeats over scripted boots: each start takes the next boot (failing as its
    start_failure says), and the writes are its scripted ones; the cut marks the boot dead."""

    def __init__(self, boots, cuts=1):
        self.cuts = cuts
        self.boots = list(boots)
        self.counts = collections.Counter()
        self.out = io.StringIO()
        self.rng = random.Random(1)
        self.weights = {"scripted_write": 1}
        self.boot = None
        self.previous_log = b""
        self.last_cut = None
        self.started = time.monotonic()

    def _start(self):
        self.boot = self.boots.pop(0)
        if self.boot.start_failure is not None:
            raise self.boot.start_failure

    def change_startup(self, boot, mode=None):
        pass

    def wait_map_saved(self, boot):
        pass

    def arm_cut(self, boot):
        pass

    @staticmethod
    def kill(boot):
        boot.running = False

    @staticmethod
    def ended(boot):
        return not boot.alive()

    def scripted_write(self, boot):
        if boot.write == "cut":
            boot.running = False
            raise Cut("the shell's link went away")
        if boot.write == "stop":
            raise Cut("link stopped: stopped by the device")
        if boot.write == "stop_then_cut":
            boot.log_bytes += STOPPED_LOG
            boot.running = False
            raise Cut("the shell's link went away")
        if boot.write == "check":
            raise CampaignFailure("crypto write: 'RET: 7'")


class StartRepeatTest(unittest.TestCase):
    """A boot is made again only when what failed it is the device's link stop that a stall of the host could
    have caused, as the daemon tells; a failed check fails the campaign whatever the link did."""

    CASES = (
        # (name, the boots' start failures and the daemon's states, the failure raised or None, boots repeated)
        ("a failed check with a stall on record", ((CampaignFailure(CHECK_FAILED), STOPPED_AFTER_STALL),
                                                  (None, STOPPED_AFTER_STALL)), CampaignFailure, 0),
        ("the device's word that it stopped its link, after a stall", (
            (LinkStop("Other side is not responding in the log"), STOPPED_AFTER_STALL),
            (None, STOPPED_AFTER_STALL)), None, 1),
        ("a request failed on the stopped link, after a stall", ((Cut("no Matter frame"), STOPPED_AFTER_STALL),
                                                                 (None, STOPPED_AFTER_STALL)), None, 1),
        ("a request failed with no stall named", ((Cut("no Matter frame"), ENDED_WITH_A_STALL),
                                                  (None, STOPPED_AFTER_STALL)), Cut, 0),
        ("the link stop with no stall named", ((LinkStop("Other side is not responding in the log"),
                                                ENDED_WITH_A_STALL), (None, STOPPED_AFTER_STALL)), LinkStop, 0),
        ("spoiled every time", ((LinkStop("Other side is not responding in the log"), STOPPED_AFTER_STALL),)
         * (STALL_REPEATS + 2), CampaignFailure, STALL_REPEATS + 1),
    )

    def test_only_a_link_stop_a_stall_could_have_caused_repeats_a_boot(self):
        for name, boots, failure, repeats in self.CASES:
            with self.subTest(name):
                campaign = ScriptedCampaign(
                    [ScriptedBoot((states,), start_failure=start_failure) for start_failure, states in boots],
                    cuts=100)
                if failure is None:
                    campaign.start()
                else:
                    with self.assertRaises(failure) as caught:
                        campaign.start()
                    if failure is CampaignFailure and repeats:
                        self.assertIn("spoiled by host stalls %d times in a row" % (STALL_REPEATS + 1),
                                      str(caught.exception))
                    elif failure is CampaignFailure:
                        self.assertEqual(str(caught.exception), CHECK_FAILED)
                self.assertEqual(campaign.counts["boots repeated after a host stall"], repeats)
                self.assertEqual(campaign.out.getvalue().count("repeated: "), repeats)


class CutRepeatTest(unittest.TestCase):
    """A cut is made again when the writes before it failed on the device's link stop that a stall of the host
    could have caused; a failed check, or a stop no stall could have caused, fails the campaign."""

    CASES = (
        # (name, the writes of the first boot, the daemon's states, the failure raised (its start) or None)
        ("a request failed on a stop after a stall", "stop", STOPPED_AFTER_STALL, None),
        ("a request failed on a stop with no stall named",
         "stop", dict(STOPPED_AFTER_STALL, error={"reason": "stopped by the device", "after_stall": None}),
         "scripted_write failed while the device runs: Cut: link stopped"),
        ("a failed check with a stall on record", "check", STOPPED_AFTER_STALL, "crypto write: "),
        # The device stopped its link before the cut: only the daemon's verdict from before the cut counts.
        ("a cut after a stop the daemon put down to a stall", "stop_then_cut", STOPPED_AFTER_STALL, None),
        ("a cut after a stop the daemon had not judged, a stall on record", "stop_then_cut", ENDED_WITH_A_STALL,
         "Other side is not responding in the log"),
    )

    def test_a_cut_is_made_again_only_after_a_link_stop_a_stall_could_have_caused(self):
        for name, write, states, failure in self.CASES:
            with self.subTest(name):
                first = ScriptedBoot((states,), write=write)
                campaign = ScriptedCampaign([first, ScriptedBoot(), ScriptedBoot()])
                if failure is not None:
                    with self.assertRaises(CampaignFailure) as caught:
                        campaign.run()
                    self.assertTrue(str(caught.exception).startswith(failure), caught.exception)
                    self.assertEqual(campaign.counts["cuts repeated after a host stall"], 0)
                    continue
                campaign.run()
                self.assertEqual((campaign.counts["cuts"], campaign.counts["cuts repeated after a host stall"]),
                                 (1, 1))
                self.assertIn("repeated: the device stopped its link after a host stall of 310 ms",
                              campaign.out.getvalue())
                self.assertTrue(first.closed)

    def test_the_repeats_are_bounded_in_a_row_and_in_all(self):
        spoiled, clean = "stop", "cut"
        # Every other cut spoiled: never many in a row, but a tenth of 100 cuts in all.
        writes = [spoiled, clean] * 11
        campaign = ScriptedCampaign([ScriptedBoot(write=w) for w in writes] + [ScriptedBoot()], cuts=100)
        with self.assertRaises(CampaignFailure) as caught:
            campaign.run()
        self.assertIn("host stalls spoiled too many cuts and boots (11 cuts and 0 boots repeated after a host "
                      "stall; at most 10 in all)", str(caught.exception))
        self.assertEqual(campaign.counts["cuts"], 10)
        campaign = ScriptedCampaign([ScriptedBoot(write=spoiled) for _ in range(STALL_REPEATS + 2)], cuts=100)
        with self.assertRaises(CampaignFailure) as caught:
            campaign.run()
        self.assertIn("cut 1 was spoiled by host stalls %d times in a row" % (STALL_REPEATS + 1),
                      str(caught.exception))


# ------------------------------------------------------------------ the daemon's verdict, for real

STOPPED = log_record("E", "Intercom", "Other side is not responding")
VERDICT_WAIT = 120.0  # host seconds: the verdict comes 15 s of device time after the stop, on a loaded machine


class InputDaemon(HostDaemon):
    """The product image, up once its Input and StatusLights are ready."""

    ready_channels = frozenset((0, 3))


class DaemonBoot(Boot):
    """A boot of a daemon started here: what the campaign asks the daemon of its link's stop."""

    def __init__(self, daemon):
        self.daemon = daemon


class StallVerdictTest(unittest.TestCase):
    """The campaign's excuse as the daemon's judgement gives it: a stall of the host that could have made the
    device stop its link excuses the stop; one that came after the device had stopped on its own does not."""

    def start(self, daemon_class, *args, **kwargs):
        daemon = daemon_class("--sim-arg=--speed=4", *args, **kwargs)
        self.addCleanup(daemon.cleanup)
        return daemon

    def frozen(self, daemon):
        """The daemon stopped (SIGSTOP) until the context ends: a stall of the host, as long as the context."""
        test = self

        class Frozen:
            def __enter__(self):
                os.kill(daemon.proc.pid, signal.SIGSTOP)
                test.addCleanup(os.kill, daemon.proc.pid, signal.SIGCONT)

            def __exit__(self, *exc):
                os.kill(daemon.proc.pid, signal.SIGCONT)

        return Frozen()

    def device_ms(self, daemon):
        return daemon.control({"op": "clock"})["now_ms"]

    def wait_device_ms(self, daemon, ms):
        """Until the device's clock has gone `ms` further."""
        end = self.device_ms(daemon) + ms
        deadline = time.monotonic() + VERDICT_WAIT
        while self.device_ms(daemon) < end:
            self.assertLess(time.monotonic(), deadline, "the device's clock stands still")
            time.sleep(0.05)

    def judged(self, daemon):
        """The stall the daemon names behind the device's stop, once it has judged it; its state then."""
        stall = wait_stop_verdict(daemon, give_up=VERDICT_WAIT)
        with daemon.client() as c:
            state = c.state()
        self.assertEqual(state["link"], "stopped", state)
        self.assertEqual(state["error"]["reason"], "stopped by the device", state)
        self.assertEqual(state["error"]["after_stall"], stall, state)
        return stall, state

    @requires(image_missing(TEST_IMAGE))
    def test_a_stall_after_the_devices_own_stop_excuses_nothing(self):
        daemon = self.start(HostDaemon)
        # The host's RTS held down (for good: the echo stuck on the line never finishes): the device may not
        # send the echo, and stops its link on its own once its deadline has passed.
        self.assertTrue(daemon.control({"op": "host_rts", "asserted": False})["ok"])
        with daemon.client() as c:
            c.send("Debug", b"held off")
        self.assertTrue(daemon.wait_log(STOPPED, VERDICT_WAIT))
        # Then, well after the stop, the host stalls for far longer than the device's deadline at its speed.
        self.wait_device_ms(daemon, 2000)
        with self.frozen(daemon):
            time.sleep(1.0)
        stall, state = self.judged(daemon)
        self.assertIsNone(stall, state)
        self.assertTrue([s for s in state["stalls"]["recent"] if s["ms"] >= 500.0], state)  # 1 s, less a tick
        self.assertNotIn("stalled", state["error"]["message"])
        # The campaign's excuse then leaves the stop a failure.
        Campaign.excuse(DaemonBoot(daemon), LinkStop("Other side is not responding in the log"))

    @requires(image_missing(PRODUCT_IMAGE))
    def test_a_stall_that_stopped_the_device_excuses_its_stop(self):
        daemon = self.start(InputDaemon, image=PRODUCT_IMAGE)
        with self.frozen(daemon):
            # A slow turn of the encoder while the daemon cannot read: the device reports it in parts on Input,
            # the link socket's small buffers fill, and its transmission waits past its deadline.
            self.assertTrue(daemon.control({"op": "encoder", "steps": 2000, "interval_us": 2000})["ok"])
            self.wait_device_ms(daemon, 4000)
        stall, state = self.judged(daemon)
        self.assertIn(STOPPED, daemon.log())
        self.assertIsNotNone(stall, state)
        self.assertIn(stall, state["stalls"]["recent"])
        self.assertGreaterEqual(stall["ms"], 500.0, state)  # 4000 ms of device time at speed 4, less a tick
        self.assertRegex(state["error"]["message"], r"; the host had stalled \d+ ms just before$")
        with self.assertRaises(AfterHostStall) as caught:
            Campaign.excuse(DaemonBoot(daemon), LinkStop("Other side is not responding in the log"))
        self.assertIn("the device stopped its link after a host stall of %.0f ms" % stall["ms"], str(caught.exception))


# ------------------------------------------------------------------ the campaign's checks, each on its own

@requires(image_missing(FAULTS_IMAGE), program_missing("openssl"))
class ObjectChecksTest(unittest.TestCase):
    """On a flash that loses the object store's writes, each object check fails the boot after the cut by
    itself: the read of an acknowledged object, and the read of one whose write the cut caught."""

    def test_each_object_check_fails_a_store_that_lost_the_writes(self):
        for name, cut_caught, reason in (("acknowledged", False, OBJECT_ACKNOWLEDGED),
                                         ("cut caught", True, OBJECT_CUT_CAUGHT)):
            with self.subTest(name):
                campaign = Campaign(0, SEED, SPEED, out=io.StringIO(), image=FAULTS_IMAGE,
                                    sim_env={"KELU_SIM_STORE_FAULT": "objects"})
                self.addCleanup(campaign.close)
                campaign.start()
                boot, model = campaign.boot, campaign.model
                # Written until one object is acknowledged (a delete of an absent one is no write).
                while not model.objects:
                    campaign.write_object(boot)
                self.assertEqual(model.open_objects, {})
                if cut_caught:
                    # A second write of it that the cut catches, as write_object leaves it when the power goes
                    # before the answer: the object may read old or new.
                    key = next(iter(model.objects))
                    model.open_objects[key] = [model.objects[key], b"\x5a" * 8]
                campaign.kill(boot)
                self.assertTrue(campaign.ended(boot))
                boot.close()
                campaign.boot = None
                with self.assertRaises(CampaignFailure) as failure:
                    campaign.start()
                self.assertRegex(str(failure.exception), reason)
                self.assertLessEqual(set(model.objects), set(OBJECT_KEYS))


@requires(image_missing(FAULTS_IMAGE), program_missing("openssl"))
class StoreFaultTest(unittest.TestCase):
    def test_a_store_that_loses_acknowledged_writes_fails_the_campaign_by_name(self):
        for store, weights, reason in FAULTS:
            with self.subTest(store):
                campaign = Campaign(FAULT_CUTS, SEED, SPEED, out=io.StringIO(), image=FAULTS_IMAGE,
                                    sim_env={"KELU_SIM_STORE_FAULT": store}, weights=weights)
                failure = run_campaign(campaign)
                self.addCleanup(shutil.rmtree, campaign.folder, True)
                self.assertIsNotNone(failure, "%d cuts on a flash that loses the %s store's writes passed:\n%s"
                                     % (FAULT_CUTS, store, campaign.summary()))
                self.assertRegex(str(failure), reason)
                self.assert_kept_with_nothing_running(campaign, failure)

    def assert_kept_with_nothing_running(self, campaign, failure):
        """A failed campaign has stopped every device and daemon it started, and kept its folder for a
        replay, named in its last line."""
        self.assertEqual(processes_in(campaign.folder), [])
        for name in ("flash.bin", "restore.bin"):
            self.assertTrue((campaign.folder / name).is_file(), name)
        self.assertTrue(list(campaign.folder.glob("run-*/.kelu-sim/runs/*/log.txt")), list(campaign.folder.iterdir()))
        self.assertIn("its folder is kept: %s" % campaign.folder, campaign.fail_line(str(failure)))

    def test_the_faulty_image_keeps_the_stores_when_no_fault_is_asked_for(self):
        campaign = Campaign(2, SEED, SPEED, out=io.StringIO(), image=FAULTS_IMAGE)
        failure = run_campaign(campaign)
        self.assertIsNone(failure, "%s\n%s" % (failure, campaign.summary()))
        # A campaign that passed leaves nothing.
        self.assertFalse(campaign.folder.exists())


if __name__ == "__main__":
    unittest.main()
