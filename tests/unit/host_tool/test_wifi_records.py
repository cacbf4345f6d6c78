"""The WifiControl records as the host tool writes and reads them, checked against the wire layout byte by
byte, and the daemon's keeper of the last state report."""

import struct
import unittest

from kelu_host import wifi_records as wr
from kelu_host.channels import ChannelId
from kelu_host.policy import KEPT, KeptMessages


def response(kind, status=0, body=b""):
    return bytes([kind, status, 0, 0]) + body.ljust(1012, b"\0")


class RequestTest(unittest.TestCase):
    def test_connect_layout(self):
        data = wr.connect_request(b"s" * 32, b"p" * 64, 6)
        self.assertEqual(len(data), 100)
        self.assertEqual(data[0], 2)
        self.assertEqual(data[1:33], b"s" * 32)
        self.assertEqual(data[33:35], b"\0\0")
        self.assertEqual(data[35:99], b"p" * 64)  # all 64 used: no terminator
        self.assertEqual(data[99], 6)

    def test_what_the_fields_cannot_carry_is_refused(self):
        for ssid, passphrase in ((b"s" * 33, b""), (b"s", b"p" * 65)):
            with self.subTest(ssid=len(ssid), passphrase=len(passphrase)):
                with self.assertRaises(wr.RecordError):
                    wr.connect_request(ssid, passphrase)


class ResponseTest(unittest.TestCase):
    def test_scan_results(self):
        records = b""
        for i in range(28):
            name = (b"n%02d" % i) if i else b"z" * 34  # the first name fills its 34 bytes
            records += struct.pack("<34sBB", name, i % 8, 40 + i)
        body = records.ljust(1008, b"\0") + bytes([28])
        results = wr.scan_results(wr.parse_response(response(wr.SCAN, body=body)))
        self.assertEqual(len(results), 28)
        self.assertEqual(results[0], wr.ScanResult(b"z" * 34, 0, 40))
        self.assertEqual(results[27], wr.ScanResult(b"n27", 3, 67))
        with self.assertRaises(wr.RecordError):
            wr.scan_results(wr.parse_response(response(wr.SCAN, body=bytes(1008) + bytes([29]))))

    def test_report(self):
        body = bytes([1]) + bytes.fromhex("020000000001") + b"\0" + struct.pack("<iH", -45, 6)
        report = wr.report(wr.parse_response(response(wr.BACKEND_INFO, body=body)))
        self.assertEqual(report, wr.Report(0, wr.CONNECTED, bytes.fromhex("020000000001"), -45, 6))

    def test_size_is_checked(self):
        with self.assertRaises(wr.RecordError):
            wr.parse_response(bytes(1015))

    def test_the_daemon_keeps_the_last_report_only(self):
        kept = KeptMessages(KEPT)
        first = response(wr.BACKEND_INFO, body=bytes([1]))
        last = response(wr.BACKEND_INFO, body=bytes([2]))
        for payload in (first, response(wr.INIT), last, response(wr.SCAN), b"\x04short"):
            kept.add(ChannelId.WIFI_CONTROL, payload)
        self.assertEqual(kept.messages(ChannelId.WIFI_CONTROL), [last])


if __name__ == "__main__":
    unittest.main()
