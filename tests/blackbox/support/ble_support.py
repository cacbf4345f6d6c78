"""The product image with a host on channel Ble and a phone on the air, for the BLE black-box tests."""

import re

from kelu_host.channels import ChannelId
from tests.blackbox.support import ble_channel as bc
from tests.blackbox.support.ble_phone import Phone
from tests.blackbox.support.simulator import Simulator

WAIT = 20.0


class BleDevice:
    """kelu-sim (on `flash`), its host link announcing Ble, and the host's five services."""

    def __init__(self, flash, *sim_args, before_host=None):
        self.sim = Simulator("--wait-for-host", "--flash", flash, *sim_args, follow=True)
        self.link = None
        self.pushes = []  # status pushes received, as (status, address)
        self.reports = []  # service frames the device sent by itself
        self.phones = []
        try:
            if before_host is not None:
                before_host(self.sim)
            self.link = self.sim.connect_host(announce=(ChannelId.BLE,))
            if not self.link.wait_synced(WAIT):
                raise AssertionError("no sync: %s" % self.link.error)
            if not self.link.wait_fw_ready(ChannelId.BLE, WAIT):
                raise AssertionError("Ble never announced:\n%s" % self.sim.log_text()[-3000:])
        except BaseException:
            self.close()
            raise
        self.services = [bc.Service(i) for i in range(5)]

    def close(self):
        for phone in self.phones:
            phone.close()
        if self.link is not None:
            self.link.close()
        return self.sim.stop()

    def phone(self, **kwargs):
        phone = Phone(self.sim.run_dir.name, **kwargs)
        self.phones.append(phone)
        return phone

    def receive(self, timeout=WAIT):
        """The next frame that is not a status push or an unasked service frame (those are kept)."""
        while True:
            frame = bc.Frame.decode(self.link.recv(ChannelId.BLE, timeout))
            if frame.is_status_push():
                self.pushes.append(frame.state())
                continue
            return frame

    def ask(self, data, timeout=WAIT):
        self.link.send(ChannelId.BLE, data, timeout=timeout)
        return self.receive(timeout)

    def system(self, command, data=b""):
        return self.ask(bc.system(command, data))

    def start(self, values=None):
        """Init, the five service Inits (initial values {service: {index: bytes}}), Enable; Enable's status."""
        assert self.system(bc.INIT).result == 1
        for s in self.services:
            answer = self.ask(s.init((values or {}).get(s.index)))
            assert answer.result == 1, "service %d Init refused" % s.index
            s.received(answer)  # its Response records complete the first exchange of each characteristic
        enable = self.system(bc.ENABLE)
        assert enable.result == 1
        return enable.data[0]

    def wait_push(self, timeout=WAIT):
        """The next status push (status, address)."""
        if self.pushes:
            return self.pushes.pop(0)
        while True:
            frame = bc.Frame.decode(self.link.recv(ChannelId.BLE, timeout))
            if frame.is_status_push():
                return frame.state()
            self.reports.append(frame)

    def wait_service_frame(self, index, timeout=WAIT):
        for i, f in enumerate(self.reports):
            if f.service_index == index and f.source == bc.SOURCE_SERVICE:
                return self.reports.pop(i)
        while True:
            frame = bc.Frame.decode(self.link.recv(ChannelId.BLE, timeout))
            if frame.is_status_push():
                self.pushes.append(frame.state())
            elif frame.source == bc.SOURCE_SERVICE and frame.service_index == index:
                return frame
            else:
                self.reports.append(frame)

    def calls(self, call=None, since=0):
        request = {"op": "call_log", "since": since}
        if call is not None:
            request["call"] = call
        return self.sim.control(request)["calls"]

    def fault(self, **fault):
        reply = self.sim.control(dict(op="fault", **fault))
        assert reply.get("ok"), reply

    def wait_log(self, needle, timeout=WAIT, start=0):
        if not self.sim.read_until(needle.encode(), timeout, start):
            raise AssertionError("no %r in the log:\n%s" % (needle, self.sim.log_text()[-3000:]))

    def log_ticks(self, message):
        """The tick stamps of the log lines that hold `message`."""
        return [int(m.group(1)) for m in re.finditer(r"(?m)^(\d+) [^\n]*" + re.escape(message), self.sim.log_text())]
