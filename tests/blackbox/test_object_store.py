"""The object store in the chip's flash, seen from outside: objects written and read over the link through the
test image's object-store service (channel Matter), the board powered off by the control socket's fault at a
seeded sample of flash commands, torn commands and flipped flash bits, and kelu-sim started again on the same
flash file each time."""

import os
import random
import struct
import tempfile
import unittest

from kelu_host.channels import ChannelId
from kelu_host.link import LinkStopped

from tests.blackbox.support.simulator import TEST_IMAGE, Simulator, log_record
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 30.0
SEED = 21
SAMPLE = 20

OP_WRITE, OP_WRITE_COUNTER, OP_INCREMENT, OP_DELETE, OP_READ = 1, 2, 3, 4, 5
REQUEST = struct.Struct("<BxxxII")
ANSWER = struct.Struct("<BBBxII")
DATA_MAX = 1019 - REQUEST.size

DATA_KEYS = tuple(range(0x10000, 0x10008))
COUNTER_KEYS = (0x10010, 0x10011)
KEYS = DATA_KEYS + COUNTER_KEYS

# The store's area in the flash, and what its first page holds on a fresh flash: a 16-byte page header, then
# records of a 16-byte header and the data (padded to 4 bytes) back to back.
STORE_ADDRESS = 0x083F5000
STORE_BYTES = 40960
PAGE_HEADER = RECORD_HEADER = 16

WRITE_COMMAND = "sl_si91x_command_to_write_common_flash"
TORN_STATUS = 0x10F02  # the processor's answer to a torn write

KEYSTORE_DONE = b"[TestKeyStore] \x1b[0mappends done"


class Device:
    """kelu-sim-test on a flash file, synchronised with a host that announces every channel; ready once the
    object-store service has announced its channel and the key-store service (the other writer of the flash)
    is done, so that the flash commands from then on are the object store's."""

    def __init__(self, flash):
        self.sim = Simulator("--flash", flash, "--wait-for-host", image=TEST_IMAGE, follow=True)
        self.link = None
        try:
            self.link = self.sim.connect_host(announce=tuple(range(ChannelId.DEBUG + 1)))
            if not (self.link.wait_synced(WAIT) and self.link.wait_fw_ready(ChannelId.MATTER, WAIT)
                    and self.sim.read_until(KEYSTORE_DONE, WAIT)):
                raise AssertionError("device not ready:\n" + self.sim.log_text()[-3000:])
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.link is not None:
            self.link.close()
        return self.sim.stop()

    def fault(self, request):
        reply = self.sim.control(dict(request, op="fault"))
        assert reply.get("ok"), reply
        return reply

    def request(self, op, key, value=0, data=b""):
        """(ok, kind, value, data) of the device's answer; LinkStopped when the power went first."""
        self.link.send(ChannelId.MATTER, REQUEST.pack(op, key, value) + data, timeout=WAIT)
        answer = self.link.recv(ChannelId.MATTER, WAIT)
        got_op, ok, kind, got_key, got_value = ANSWER.unpack_from(answer)
        assert (got_op, got_key) == (op, key), (got_op, got_key, op, key)
        return bool(ok), kind, got_value, answer[ANSWER.size:]

    def read(self, key):
        """The object as the model holds it: None, ("data", bytes) or ("counter", value)."""
        ok, kind, value, data = self.request(OP_READ, key)
        assert ok, "read of 0x%X refused" % key
        if kind == 1:
            assert len(data) == value
            return ("data", data)
        return ("counter", value) if kind == 2 else None

    def read_all(self):
        return {key: self.read(key) for key in KEYS}


def random_op(rng):
    """One request of the workload: writes of random sizes (mostly overwrites), counters, deletions."""
    pick = rng.random()
    if pick < 0.6:
        size = rng.randrange(0, 33) if rng.random() < 0.3 else rng.randrange(33, DATA_MAX + 1)
        return OP_WRITE, rng.choice(DATA_KEYS), size, rng.randbytes(size)
    if pick < 0.7:
        return OP_WRITE_COUNTER, rng.choice(COUNTER_KEYS), rng.getrandbits(32), b""
    if pick < 0.85:
        return OP_INCREMENT, rng.choice(COUNTER_KEYS), 0, b""
    return OP_DELETE, rng.choice(KEYS), 0, b""


def would_give(model, op, key, value, data):
    """What the object at key holds once the request is carried out."""
    if op == OP_WRITE:
        return ("data", data)
    if op == OP_WRITE_COUNTER:
        return ("counter", value)
    if op == OP_INCREMENT:
        old = model.get(key)
        return ("counter", (old[1] + 1) & 0xFFFFFFFF) if old and old[0] == "counter" else old
    return None


@requires(image_missing(TEST_IMAGE))
class ObjectStorePowerCut(unittest.TestCase):
    def check_state(self, got, model, also):
        """Every object as acknowledged, or at a value in also[key] (the request the cut caught, one whose
        torn command was reported)."""
        for key in KEYS:
            allowed = [model.get(key)] + also.get(key, [])
            self.assertIn(got[key], allowed, "object 0x%X" % key)

    def one_request(self, device, rng, model, also, tear_reported=False):
        """One request of the workload: None when the link stopped (the power went), else whether the store
        did it. Acknowledged ones go into the model; the one the cut caught, and with tear_reported a refused
        one, into also."""
        op, key, value, data = random_op(rng)
        after = would_give(model, op, key, value, data)
        try:
            ok, _, got_value, _ = device.request(op, key, value, data)
        except (LinkStopped, TimeoutError):
            also.setdefault(key, []).append(after)
            return None
        if ok:
            model[key] = ("counter", got_value) if op == OP_INCREMENT else after
            also.pop(key, None)
            self.written += len(data) + RECORD_HEADER
            self.acknowledged += 1
        elif tear_reported:
            also.setdefault(key, []).append(after)
        return ok

    def run_until_stopped(self, device, rng, model, also, limit):
        """Requests until the link stops (True) or `limit` were answered (False)."""
        return any(self.one_request(device, rng, model, also) is None for _ in range(limit))

    def tear_then_go_on(self, device, rng, model, also):
        """A torn write command, reported as failed, then a few more requests: the cut that follows soon
        finds records written after the torn one."""
        since = device.sim.control({"op": "call_log", "since": 1 << 60})["next"]
        device.fault({"kind": "flash_tear", "after": rng.randrange(0, 10), "keep": rng.choice((0, 9, 300))})
        for _ in range(40):
            if self.one_request(device, rng, model, also, tear_reported=True) is False:
                calls = device.sim.control({"op": "call_log", "since": since, "call": WRITE_COMMAND})["calls"]
                if any(c["status"] == TORN_STATUS for c in calls):
                    break
        else:
            self.fail("no command was torn")
        for _ in range(rng.randrange(1, 6)):
            self.assertIsNotNone(self.one_request(device, rng, model, also))

    def test_power_off_at_a_seeded_sample_of_flash_commands_keeps_every_acknowledged_object(self):
        rng = random.Random(SEED)
        self.written = self.acknowledged = 0
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            flash = os.path.join(folder, "flash.bin")
            model, also = {}, {}
            # Each boot checks what the previous cut left, then runs into the next cut; every fourth cut
            # follows a torn command that was reported as failed.
            for sample in range(SAMPLE + 1):
                device = Device(flash)
                try:
                    with self.subTest(sample=sample):
                        got = device.read_all()
                        self.check_state(got, model, also)
                    model = {key: value for key, value in got.items() if value is not None}
                    also = {}
                    if sample == SAMPLE:
                        break
                    torn = sample % 4 == 3
                    if torn:
                        self.tear_then_go_on(device, rng, model, also)
                    device.fault({"kind": "flash_power_off", "after": rng.randrange(0, 4 if torn else 120),
                                  "keep": rng.choice((0, 9, 300))})
                    self.assertTrue(self.run_until_stopped(device, rng, model, also, 200),
                                    "no power cut came")
                    self.assertEqual(device.sim.proc.wait(timeout=WAIT), 0)
                finally:
                    device.close()
        # Enough to fill the 40,960-byte area several times over: the cuts fell among repacks too.
        print("\n%d power cuts (%d after a torn command), %d requests acknowledged, %d bytes of records"
              % (SAMPLE, SAMPLE // 4, self.acknowledged, self.written))
        self.assertGreater(self.written, 3 * STORE_BYTES)

    def test_a_flipped_bit_in_the_newest_copy_gives_way_to_the_copy_before(self):
        with tempfile.TemporaryDirectory(prefix="kelu-flash-") as folder:
            flash = os.path.join(folder, "flash.bin")
            first, second, other = bytes(range(64)), bytes(range(100, 164)), b"other object" * 4
            device = Device(flash)
            try:
                for key, data in ((DATA_KEYS[0], first), (DATA_KEYS[0], second), (DATA_KEYS[1], other)):
                    self.assertTrue(device.request(OP_WRITE, key, len(data), data)[0])
                # The second record's data: after the page header and the first record.
                second_data = STORE_ADDRESS + PAGE_HEADER + RECORD_HEADER + len(first) + RECORD_HEADER
                device.fault({"kind": "flash_flip", "address": second_data + 10, "mask": 0x10})
                # Beyond the store's area and in the wrap engine's sector nothing is flipped.
                for address in (STORE_ADDRESS + STORE_BYTES, 0xF000):
                    reply = device.sim.control({"op": "fault", "kind": "flash_flip", "address": address,
                                                "mask": 1})
                    self.assertFalse(reply.get("ok"), reply)
                    self.assertIn("object store", reply.get("error", ""))
            finally:
                self.assertEqual(device.close(), 0)
            device = Device(flash)
            try:
                self.assertEqual(device.read(DATA_KEYS[0]), ("data", first))
                self.assertEqual(device.read(DATA_KEYS[1]), ("data", other))
                self.assertNotIn(b"[CRASH]", device.sim.log)
            finally:
                device.close()



@requires(image_missing())
class ObjectStoreWithoutProcessor(unittest.TestCase):
    def test_a_failed_processor_start_leaves_the_store_closed_and_the_device_running(self):
        # The product image: the Wi-Fi service's start of the network processor fails, record "wifi" still
        # comes, and the object store, which reaches its flash only through the processor, does not open.
        sim = Simulator("--wait-for-host", follow=True)
        link = None
        try:
            reply = sim.control({"op": "fault", "kind": "fail", "call": "sl_net_init", "status": 0x21})
            self.assertTrue(reply.get("ok"), reply)
            link = sim.connect_host()
            self.assertTrue(sim.read_until(log_record("E", "Wifi", "Failed to initialise Wifi: 21"), WAIT))
            self.assertTrue(sim.read_until(log_record("E", "Nvm", "Init failed: E000D"), WAIT), sim.log_text())
            reads = sim.control({"op": "call_log", "call": "sl_si91x_command_to_read_common_flash"})["calls"]
            self.assertTrue(reads, "the store never asked for its flash")
            self.assertEqual({c["status"] for c in reads}, {0x11})  # refused: the processor does not run
            # The device runs on: the start-up goes past the store to the device-information report.
            self.assertTrue(sim.read_until(b"][SlInfo] ", WAIT), sim.log_text())
            self.assertNotIn(log_record("I", "Nvm", "Init OK"), sim.log)
            self.assertNotIn(b"[CRASH]", sim.log)
        finally:
            if link is not None:
                link.close()
            self.assertEqual(sim.stop(), 0)

if __name__ == "__main__":
    unittest.main()
