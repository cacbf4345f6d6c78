"""What the host daemon knows of each channel without knowing its format:
who may send on it, and which of the device's messages it keeps for clients
that subscribe later.

Both are tables: a channel's issue adds its line here.
"""

import collections

from .channels import ChannelId

# Channels whose replies carry no request id: with two senders nobody could
# tell whose request a reply answers, so each has one owner at a time. The
# others are shared (TlsCrypto's responses carry the request's id).
OWNED_CHANNELS = frozenset((
    ChannelId.WIFI_CONTROL,
    ChannelId.CLI,
    ChannelId.BLE,  # for its system commands
    ChannelId.CRYPTO_BACKUP,
    ChannelId.MATTER,
))

# Cli carries one message a frame, its type in bits 7-6 of byte 0: Spawn 0x00 opens the device's shell,
# Disconnect 0x40 ends it (from either side). The daemon follows it so that an owner that leaves with the
# shell open does not leave the device's shell running for nobody: it sends the Disconnect itself.
CLI_SPAWN = b"\x00"
CLI_DISCONNECT = b"\x40"


def cli_shell_change(payload):
    """True when a Cli message opens the shell, False when it ends it, None otherwise."""
    if payload == CLI_SPAWN:
        return True
    if payload and payload[0] & 0xC0 == CLI_DISCONNECT[0]:
        return False
    return None


# Never more kept per channel than this, whatever the device sends: a report
# that never ends must not grow the daemon without bound.
KEPT_LIMIT = 256


class KeepLast:
    """The last message of each kind on a channel. `kind(payload)` names the
    kind, or None for a message that is not kept; without it every message is
    one kind. Replayed oldest update first."""

    def __init__(self, what, kind=None):
        self.what = what
        self._kind = kind or (lambda payload: what)
        self._last = collections.OrderedDict()

    def add(self, payload):
        kind = self._kind(payload)
        if kind is None:
            return
        self._last.pop(kind, None)
        self._last[kind] = payload
        while len(self._last) > KEPT_LIMIT:
            self._last.popitem(last=False)

    def messages(self):
        return list(self._last.values())


class KeepReport:
    """A report sent as a run of messages, the last of them flagged by
    `is_last(payload)`: the whole run is kept, and the first message after a
    finished run starts the next one."""

    def __init__(self, what, is_last):
        self.what = what
        self._is_last = is_last
        self._run = []
        self._finished = False

    def add(self, payload):
        if self._finished:
            self._run = []
            self._finished = False
        if len(self._run) < KEPT_LIMIT:
            self._run.append(payload)
        self._finished = bool(self._is_last(payload))

    def messages(self):
        return list(self._run)


# The device-information report: one 259-byte message per pair (key and value
# of 129 bytes each, then the is-last flag), once per boot.
SL_INFO_MESSAGE_SIZE = 259


def _sl_info_is_last(payload):
    return len(payload) == SL_INFO_MESSAGE_SIZE and payload[-1] != 0


# The BLE service's unasked status push: a System (1) Request (1) of command
# SetStatus (6) carrying the 19-byte state after the 14-byte header.
def _ble_is_status_push(payload):
    return len(payload) >= 33 and payload[1] == 6 and payload[8] == 1 and payload[9] == 1


def _ble_status_kind(payload):
    return "status" if _ble_is_status_push(payload) else None


# Once-per-boot and state messages, by channel: a factory each, so every
# daemon keeps its own.
# The Wi-Fi station's unasked state reports: a 1016-byte response of type 4
# (BackendInfo); the last one says the station's state.
WIFI_RESPONSE_SIZE = 1016


def _wifi_report_kind(payload):
    return "report" if len(payload) == WIFI_RESPONSE_SIZE and payload[0] == 4 else None


# The Matter service's messages to the host: always 538 bytes, the type in byte 0; the last of each type
# (BackendReady 1, SwitchState 2, PairingCodes 6, CommissionStatus 7, FabricCountUpdate 8) says the state.
MATTER_FRAME_SIZE = 538
MATTER_DEVICE_TYPES = frozenset((1, 2, 6, 7, 8))


def _matter_kind(payload):
    if len(payload) == MATTER_FRAME_SIZE and payload[0] in MATTER_DEVICE_TYPES:
        return payload[0]
    return None


KEPT = {
    ChannelId.MATTER: lambda: KeepLast("last Matter frame of each type", _matter_kind),
    ChannelId.SL_INFO: lambda: KeepReport("device-information report", _sl_info_is_last),
    ChannelId.WIFI_CONTROL: lambda: KeepLast("last Wi-Fi state report", _wifi_report_kind),
    ChannelId.BLE: lambda: KeepLast("last BLE status push", _ble_status_kind),
}

# With the daemon's test hooks: the test image's echo gives the tests a
# message to see replayed (the product opens no Debug channel).
KEPT_TEST_HOOKS = {
    ChannelId.DEBUG: lambda: KeepLast("last message on Debug"),
}


class KeptMessages:
    """The kept messages of one link session."""

    def __init__(self, table=KEPT):
        self._keepers = {channel: make() for channel, make in table.items()}

    def add(self, channel, payload):
        keeper = self._keepers.get(channel)
        if keeper is not None:
            keeper.add(payload)

    def messages(self, channel):
        keeper = self._keepers.get(channel)
        return keeper.messages() if keeper is not None else []

    def kinds(self):
        """{channel: what is kept on it}, for the state report."""
        return {channel: keeper.what for channel, keeper in self._keepers.items()}
