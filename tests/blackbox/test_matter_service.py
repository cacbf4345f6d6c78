"""The Matter service over channel Matter, on the product image as the host drives it: the start-up
handshake and its failure, the frame-size, certification-declaration and frame-type tables, SwitchState
echoed only on a change, the pairing codes against the test's own encoder, Commission before
Initialization, sends to a host that never announced the channel (bounded, logged, dropped)
and an unprovisioned device's empty codes."""

import unittest

from tests.blackbox.support.matter_host import (BACKEND_READY, COMMISSION, FABRIC_COUNT, OFF, ON, PAIRING_CODES,
                                                SWITCH_STATE, MatterDevice, frame, hyphenated, initialization,
                                                manual_code, matter_flash, qr_code, records, switch_state,
                                                temporary_folder)
from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.matter_records import MatterIdentity
from tests.blackbox.support.prerequisites import image_missing, requires

PROTOCOL_LINE = "Other side is using a different Intercom protocol version"
ALREADY = "Initialization already received"
NOT_RUNNING = "Matter is not running: frame dropped"


@requires(image_missing(PRODUCT_IMAGE))
class RunningDeviceTest(unittest.TestCase):
    """One provisioned device, started once; each test leaves the light off."""

    identity = MatterIdentity()

    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder()
        cls.device = MatterDevice(matter_flash(cls.folder.name, cls.identity))
        # Refused before start-up, each with its line, and start-up keeps waiting.
        cls.device.wait_log("THIS side ready: Matter")
        for size in (537, 539):
            cls.device.client.send("Matter", bytes(size))
        cls.device.send(initialization(cd=bytes(512), cd_length=513))
        cls.device.wait_log("Certification declaration too long: 513")
        cls.handshake = cls.device.start(hw_num=7, hw_str=b"rev-B")

    @classmethod
    def tearDownClass(cls):
        cls.device.close()
        cls.folder.cleanup()

    def lines(self, level=None):
        return [m for _, lv, m in self.device.service_lines() if level is None or lv == level]

    def test_start_up_handshake(self):
        # The light's state, the fabric count, then BackendReady, and nothing before them but the state.
        self.assertEqual(self.handshake[-3:], [(SWITCH_STATE, OFF), (FABRIC_COUNT, 0), (BACKEND_READY,)])
        self.assertTrue(all(f[0] == SWITCH_STATE for f in self.handshake[:-3]), self.handshake)
        errors = self.lines("E")
        self.assertIn("Invalid frame size: 537", errors)
        self.assertIn("Invalid frame size: 539", errors)
        self.assertIn("Certification declaration too long: 513", errors)
        self.assertNotIn("Failed to start: 0x32", errors)
        self.assertIn("Initialization frame", self.lines("D"))
        # The server says what it does: nothing binds its UDP ports.
        log = self.device.log().decode(errors="replace")
        self.assertIn("Server started without transport: UDP ports 5540 and 5550 not bound (fabrics: 0)", log)
        self.assertNotIn("listening", log)

    def test_frame_size_table(self):
        before = len(self.lines("E"))
        for size in (1, 2, 537, 539, 1019):
            self.device.client.send("Matter", bytes((SWITCH_STATE, 0, ON)).ljust(size, b"\0")[:size])
        # None of them switched the light: the barrier's frames hold no SwitchState.
        self.assertEqual(self.device.barrier(), [])
        self.assertEqual(self.lines("E")[before:before + 5],
                         ["Invalid frame size: %d" % s for s in (1, 2, 537, 539, 1019)])

    def test_other_types_table(self):
        before = self.lines("E").count(PROTOCOL_LINE)
        for kind in (1, 6, 7, 8, 9, 255):
            self.device.send(frame(kind, bytes((ON,))))
        self.assertEqual(self.device.barrier(), [])
        self.assertEqual(self.lines("E").count(PROTOCOL_LINE), before + 6)

    def test_initialization_after_start_up_is_ignored(self):
        before = self.lines("W").count(ALREADY)
        for cd in (b"", b"\x30\x03\x02\x01\x00"):
            self.device.send(initialization(hw_num=9, hw_str=b"late", cd=cd))
        self.assertEqual(self.device.barrier(), [])
        self.assertEqual(self.lines("W").count(ALREADY), before + 2)

    def test_switch_state_echoes_only_a_change(self):
        # (state byte sent, echo expected): anything but On (2) means Off.
        table = [(OFF, None), (0, None), (ON, ON), (ON, None), (0, OFF), (ON, ON), (3, OFF), (ON, ON),
                 (255, OFF), (OFF, None), (3, None)]
        for sent, echo in table:
            self.device.send(switch_state(sent))
            got = self.device.barrier()
            self.assertEqual(got, [] if echo is None else [(SWITCH_STATE, echo)], (sent, echo))

    def test_commission_gives_the_encoders_codes_each_time(self):
        want = (PAIRING_CODES, qr_code(self.identity), hyphenated(manual_code(self.identity)))
        self.assertEqual(want[1:], ("MT:-24J0AFN00KA0648G00", "3497-011-2332"))
        for _ in range(2):
            self.device.send(frame(COMMISSION))
            self.assertEqual(self.device.frames_until(PAIRING_CODES), [want])
        self.assertEqual(self.lines("D").count("Commission frame") >= 2, True)


@requires(image_missing(PRODUCT_IMAGE))
class StartUpTest(unittest.TestCase):
    """A device of its own per case."""

    def setUp(self):
        self.folder = temporary_folder()
        self.addCleanup(self.folder.cleanup)

    def boot(self, *run_args, identity=MatterIdentity(), provisioned=True):
        device = MatterDevice(matter_flash(self.folder.name, identity, provisioned), *run_args)
        self.addCleanup(device.close)
        return device

    def test_no_initialization_fails_with_0x32_after_5_s(self):
        device = self.boot()
        log = device.wait_log("Failed to start: 0x32")
        opened = [t for t, _, _, m in records(log, "IntercomMeta") if m == "THIS side ready: Matter"]
        failed = [t for t, lv, m in device.service_lines() if m == "Failed to start: 0x32"]
        self.assertEqual(len(failed), 1)
        self.assertGreaterEqual(failed[0] - opened[0], 5000)
        self.assertLess(failed[0] - opened[0], 5100)
        # Frames after the failure queue nothing: each is dropped with the same line (a late Initialization
        # too: none was received), and only the Commission is answered, with codes that cannot be made.
        device.send(switch_state(ON))
        device.send(initialization())
        device.send(frame(COMMISSION))
        self.assertEqual(device.next_frame(), (PAIRING_CODES, "", ""))
        device.wait_log(NOT_RUNNING, count=2)
        self.assertNotIn(ALREADY, [m for _, _, m in device.service_lines()])
        self.assertIsNone(device.next_frame(timeout=1.0))
        self.assertEqual(device.frames, [(PAIRING_CODES, "", "")])

    def test_commission_before_a_failed_start_up_is_answered_with_empty_codes(self):
        device = self.boot()
        device.wait_log("THIS side ready: Matter")
        for _ in range(2):
            device.send(frame(COMMISSION))
        device.wait_log("Commission frame", count=2)
        # Both wait for start-up, which fails without the Initialization; then both are answered.
        self.assertEqual(device.frames_until(PAIRING_CODES), [(PAIRING_CODES, "", "")])
        self.assertEqual(device.next_frame(), (PAIRING_CODES, "", ""))
        # The log port's line may come after the codes on the link: wait for it, then count.
        device.wait_log("Failed to start: 0x32")
        self.assertIsNone(device.next_frame(timeout=1.0))
        failed = [t for t, _, m in device.service_lines() if m == "Failed to start: 0x32"]
        self.assertEqual(len(failed), 1)

    def test_commission_before_initialization_is_answered_after_start_up(self):
        identity = MatterIdentity(passcode=69414998, discriminator=0xABC, vendor_id=0x1234, product_id=0x5678)
        device = self.boot(identity=identity)
        device.wait_log("THIS side ready: Matter")
        device.send(frame(COMMISSION))
        device.wait_log("Commission frame")
        got = device.start()
        self.assertEqual(got[-1], (BACKEND_READY,))
        self.assertEqual(device.frames_until(PAIRING_CODES)[-1],
                         (PAIRING_CODES, qr_code(identity), hyphenated(manual_code(identity))))
        self.assertNotIn("Failed to start", device.log().decode(errors="replace"))

    def test_a_full_declaration_is_taken_and_a_second_one_refused(self):
        device = self.boot()
        device.wait_log("THIS side ready: Matter")
        device.send(initialization(cd=bytes(range(256)) * 2))
        device.send(initialization(hw_str=b"second", cd=b"\x01"))
        got = device.frames_until(BACKEND_READY)
        self.assertEqual(got[-1], (BACKEND_READY,))
        device.wait_log(ALREADY)
        errors = [m for _, lv, m in device.service_lines() if lv == "E"]
        self.assertEqual(errors, [])

    def test_unprovisioned_device_sends_empty_codes(self):
        device = self.boot(provisioned=False)
        device.start()
        device.send(frame(COMMISSION))
        self.assertEqual(device.frames_until(PAIRING_CODES)[-1], (PAIRING_CODES, "", ""))

    def test_sends_to_a_host_that_never_announced_the_channel_are_dropped(self):
        # Every channel but Matter announced: each of the device's sends gives up after its time-out.
        device = self.boot("--announce", "0,1,2,3,4,5,6,7,9")
        device.wait_log("THIS side ready: Matter")
        device.send(initialization())
        device.wait_log("Frame of type 1 not sent: 0 of 538 bytes")
        # The loop runs: a host frame's work still runs, its echo dropped the same way.
        device.send(switch_state(ON))
        device.wait_log("Frame of type 2 not sent: 0 of 538 bytes", count=2)
        dropped = [(t, m) for t, lv, m in device.service_lines() if lv == "E" and "not sent" in m]
        self.assertEqual([m.split(":")[0] for _, m in dropped[:3]],
                         ["Frame of type 2 not sent", "Frame of type 8 not sent", "Frame of type 1 not sent"])
        # Each waited its second of simulated time, no more.
        for (t0, _), (t1, _) in zip(dropped, dropped[1:3]):
            self.assertGreaterEqual(t1 - t0, 1000)
            self.assertLess(t1 - t0, 1100)
        self.assertNotIn("Failed to start", device.log().decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
