"""Channel numbers of the link and the names the firmware logs for them."""

import enum


class ChannelId(enum.IntEnum):
    INPUT = 0
    WIFI_CONTROL = 1
    WIFI_DATA = 2
    STATUS_LIGHTS = 3
    CLI = 4
    BLE = 5
    CRYPTO_BACKUP = 6
    TLS_CRYPTO = 7
    MATTER = 8
    SL_INFO = 9
    DEBUG = 10
    META = 11  # the link's own channel


# The firmware's log names; note "Wifi" for the control channel.
CHANNEL_NAMES = {
    ChannelId.INPUT: "Input",
    ChannelId.WIFI_CONTROL: "Wifi",
    ChannelId.WIFI_DATA: "WifiData",
    ChannelId.STATUS_LIGHTS: "StatusLights",
    ChannelId.CLI: "Cli",
    ChannelId.BLE: "Ble",
    ChannelId.CRYPTO_BACKUP: "CryptoBackup",
    ChannelId.TLS_CRYPTO: "TlsCrypto",
    ChannelId.MATTER: "Matter",
    ChannelId.SL_INFO: "SlInfo",
    ChannelId.DEBUG: "Debug",
    ChannelId.META: "Meta",
}

SERVICE_CHANNELS = tuple(range(ChannelId.INPUT, ChannelId.DEBUG + 1))

# Channels the firmware sends on once the host has announced them. Debug is
# opened by nobody, so announcing it is allowed but pointless.
DEFAULT_ANNOUNCED = tuple(range(ChannelId.INPUT, ChannelId.SL_INFO + 1))


def channel_name(channel: int) -> str:
    try:
        return CHANNEL_NAMES[ChannelId(channel)]
    except ValueError:
        return "channel %d" % channel


def parse_channel(text: str) -> int:
    """A channel given on a command line: a number or a log name (any case)."""
    try:
        # int() also takes other scripts' digits, "1_0" and spaces: a channel is typed in ASCII.
        digits = text[2:] if text[:2] in ("0x", "0X") else text
        if not (digits and digits.isascii() and digits.isalnum()):
            raise ValueError(text)
        value = int(text, 0)
    except ValueError:
        for cid, name in CHANNEL_NAMES.items():
            if name.lower() == text.lower() or cid.name.lower() == text.lower().replace("-", "_"):
                return int(cid)
        raise ValueError("unknown channel %r" % text)
    if not 0 <= value <= ChannelId.DEBUG:
        raise ValueError("channel %d is not a service channel (0 to 10)" % value)
    return value
