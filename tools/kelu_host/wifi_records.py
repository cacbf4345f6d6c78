"""The WifiControl channel's records (channel 1), from its wire format: requests of exactly 100 bytes from
the host, responses and unasked state reports of exactly 1016 bytes from the device. Little-endian, packed,
every enumeration one byte."""

import collections
import struct

REQUEST_SIZE = 100
RESPONSE_SIZE = 1016
SSID_FIELD = 34
SSID_MAX = 32
PASSPHRASE_FIELD = 64
SCAN_RESULTS_MAX = 28

INIT, SCAN, CONNECT, DISCONNECT, BACKEND_INFO = 0, 1, 2, 3, 4
TYPE_NAMES = {INIT: "Init", SCAN: "Scan", CONNECT: "Connect", DISCONNECT: "Disconnect",
              BACKEND_INFO: "BackendInfo", 5: "Forget", 6: "Deinit"}

STATUS_NAMES = ["Ok", "Error", "Timeout", "AlreadyConnected", "AlreadyDisconnected", "ScanNotPossible",
                "AccessPointNotFound", "AuthenticationFailed", "ConfigurationFailed"]
OK = 0

STATE_NAMES = {0: "disconnected", 1: "connected", 2: "reconnecting"}
DISCONNECTED, CONNECTED, RECONNECTING = 0, 1, 2

# Security modes as the host names them on the command line, in wire order.
SECURITY_MODES = ["open", "wpa", "wpa2", "wep", "wpa-wpa2-mixed", "wpa3", "wpa3-transition", "unsupported"]
SECURITY_LABELS = ["open", "WPA", "WPA2", "WEP", "WPA/WPA2", "WPA3", "WPA3 transition", "other"]

ScanResult = collections.namedtuple("ScanResult", "ssid security rssi")
Report = collections.namedtuple("Report", "status state bssid rssi channel")
Response = collections.namedtuple("Response", "type status body")


class RecordError(ValueError):
    """A value the record cannot carry, or bytes that are not a record."""


def status_name(status):
    return STATUS_NAMES[status] if status < len(STATUS_NAMES) else "status %d" % status


def request(kind, ssid=b"", passphrase=b"", security=0):
    """A request's 100 bytes. The SSID (at most 32 bytes) and pass-phrase (at most 64) are NUL-padded."""
    if len(ssid) > SSID_MAX:
        raise RecordError("an SSID has at most %d bytes, not %d" % (SSID_MAX, len(ssid)))
    if len(passphrase) > PASSPHRASE_FIELD:
        raise RecordError("a pass-phrase has at most %d bytes, not %d" % (PASSPHRASE_FIELD, len(passphrase)))
    return struct.pack("<B34s64sB", kind, bytes(ssid), bytes(passphrase), security)


def connect_request(ssid, passphrase=b"", security=2):
    return request(CONNECT, ssid, passphrase, security)


def parse_response(data):
    if len(data) != RESPONSE_SIZE:
        raise RecordError("a response has %d bytes, not %d" % (RESPONSE_SIZE, len(data)))
    return Response(data[0], data[1], bytes(data[4:]))


def is_report(data):
    return len(data) == RESPONSE_SIZE and data[0] == BACKEND_INFO


def mac(response):
    return response.body[0:6]


def scan_results(response):
    """The results of a Scan response, in the device's order."""
    count = response.body[1012 - 4]
    if count > SCAN_RESULTS_MAX:
        raise RecordError("a scan has at most %d results, not %d" % (SCAN_RESULTS_MAX, count))
    out = []
    for i in range(count):
        ssid, security, rssi = struct.unpack_from("<34sBB", response.body, 36 * i)
        out.append(ScanResult(ssid.split(b"\0", 1)[0], security, rssi))
    return out


def report(response):
    state, bssid, rssi, channel = struct.unpack_from("<B6sxiH", response.body, 0)
    return Report(response.status, state, bssid, rssi, channel)


def format_mac(octets):
    return ":".join("%02x" % b for b in octets)


def security_label(mode):
    return SECURITY_LABELS[mode] if mode < len(SECURITY_LABELS) else "mode %d" % mode
