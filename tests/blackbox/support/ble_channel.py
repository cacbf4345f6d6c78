"""The host's side of channel Ble, for tests: frames with their numbers, the system commands, and the
per-characteristic sequence numbers a host keeps for the GATT services. The frame header and the data packs
are the host tool's own (kelu_host.verbs.ble), which tests/blackbox/test_ble_channel.py checks against bytes
written out from the frame layout."""

from kelu_host.verbs.ble import HEADER, pack, unpack

SOURCE_SYSTEM, SOURCE_SERVICE = 1, 2
REQUEST, RESPONSE = 1, 2

# System commands.
INIT, DEINIT, ENABLE, DISABLE, GET_STATUS, SET_STATUS, FORGET_PAIRING, SET_DEVICE_NAME = range(1, 9)
# Service commands.
SERVICE_INIT, SERVICE_DEINIT, SERVICE_RUN, SERVICE_UPDATE = range(1, 5)
# Status byte.
RESET, INITIALIZATION, READY, ADVERTISING, CONNECTABLE, CONNECTED, ERROR = range(7)

DEVICE_INFO, BATTERY, NORDIC_UART, HM10_UART, DEVICE_EVENTS = range(5)
CHAR_COUNTS = (3, 2, 3, 2, 1)


class Frame:
    def __init__(self, command, source, frame_type, data=b"", service_index=0, num=0, result=1):
        self.result, self.command, self.service_index, self.num = result, command, service_index, num
        self.source, self.frame_type, self.data = source, frame_type, bytes(data)

    def encode(self):
        return HEADER.pack(self.result, self.command, self.service_index, self.num, self.source,
                           self.frame_type, len(self.data)) + self.data

    @classmethod
    def decode(cls, payload):
        """The frame in a message of the channel; ValueError when the message cannot hold it."""
        if len(payload) < HEADER.size:
            raise ValueError("frame of %d bytes" % len(payload))
        result, command, index, num, source, frame_type, size = HEADER.unpack_from(payload)
        if size > len(payload) - HEADER.size:
            raise ValueError("data_size %d beyond the %d bytes" % (size, len(payload)))
        return cls(command, source, frame_type, payload[HEADER.size:HEADER.size + size], index, num, result)

    def is_status_push(self):
        return self.source == SOURCE_SYSTEM and self.frame_type == REQUEST and self.command == SET_STATUS

    def state(self):
        """(status, peer address text) of a GetStatus answer or a status push."""
        if len(self.data) != 19:
            raise ValueError("state of %d bytes" % len(self.data))
        return self.data[0], self.data[1:].split(b"\0", 1)[0].decode("ascii")


def system(command, data=b"", frame_type=REQUEST):
    return Frame(command, SOURCE_SYSTEM, frame_type, data).encode()


class Service:
    """One GATT service as the host drives it: its frame counter and each characteristic's sequence
    number, which both sides advance once per completed exchange."""

    def __init__(self, index):
        self.index = index
        self.num = 0
        self.seq = [0] * CHAR_COUNTS[index]

    def _frame(self, command, records):
        frame = Frame(command, SOURCE_SERVICE, REQUEST, pack(records), self.index, self.num)
        self.num += 1
        return frame.encode()

    def init(self, values=None):
        """The Init frame with initial values {index: bytes}."""
        values = values or {}
        return self._frame(SERVICE_INIT, [(i, REQUEST, 0, v) for i, v in sorted(values.items())])

    def update(self, values=None, acknowledge=()):
        """An Update: new values {index: bytes} and Responses to the phone's values at these indexes."""
        records = [(i, REQUEST, self.seq[i], v) for i, v in sorted((values or {}).items())]
        records += [(i, RESPONSE, self.seq[i], b"") for i in acknowledge]
        return self._frame(SERVICE_UPDATE, records)

    def received(self, frame):
        """Applies the device's answer or report: a Response record completes the host's value, a
        Request record carries a phone's value (acknowledged by the next update). Returns the phone's
        values {index: bytes}."""
        phone = {}
        for index, frame_type, _, value in unpack(frame.data):
            if frame_type == RESPONSE:
                self.seq[index] += 1
            else:
                phone[index] = value
        return phone

    def acknowledged(self, indexes):
        """After an update carrying Responses: the host's side of those exchanges is complete."""
        for i in indexes:
            self.seq[i] += 1
