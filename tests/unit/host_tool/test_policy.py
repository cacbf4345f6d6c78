"""The daemon's kept messages: the keepers that later channels' tables use."""

import unittest

from kelu_host.channels import ChannelId
from kelu_host.policy import KEPT, KEPT_LIMIT, KeepLast, KeepReport, KeptMessages


class KeeperTest(unittest.TestCase):
    def test_keep_last_keeps_one_per_kind_latest_update_last(self):
        # Kinds by the first byte; 0 is a message that is not kept.
        keeper = KeepLast("state", kind=lambda p: p[0] or None)
        for payload in (b"\x01a", b"\x02a", b"\x00x", b"\x01b"):
            keeper.add(payload)
        self.assertEqual(keeper.messages(), [b"\x02a", b"\x01b"])

    def test_keep_report_keeps_the_last_run_whole(self):
        keeper = KeepReport("report", is_last=lambda p: p.endswith(b"!"))
        cases = [
            ([b"a", b"b", b"c!"], [b"a", b"b", b"c!"]),
            ([b"a", b"b!", b"c"], [b"c"]),  # a new run replaces the finished one
            ([b"a", b"b"], [b"a", b"b"]),  # an unfinished run is kept as far as it came
        ]
        for sent, kept in cases:
            with self.subTest(sent=sent):
                keeper = KeepReport("report", is_last=lambda p: p.endswith(b"!"))
                for payload in sent:
                    keeper.add(payload)
                self.assertEqual(keeper.messages(), kept)

    def test_what_is_kept_is_bounded(self):
        report = KeepReport("report", is_last=lambda p: False)
        last = KeepLast("state", kind=lambda p: p)
        for n in range(KEPT_LIMIT + 10):
            report.add(b"%d" % n)
            last.add(b"%d" % n)
        self.assertEqual(len(report.messages()), KEPT_LIMIT)
        self.assertEqual(report.messages()[0], b"0")  # the start of the report stays
        self.assertEqual(len(last.messages()), KEPT_LIMIT)
        self.assertEqual(last.messages()[-1], b"%d" % (KEPT_LIMIT + 9))

    def test_each_session_keeps_its_own(self):
        table = {10: lambda: KeepLast("last")}
        one, two = KeptMessages(table), KeptMessages(table)
        one.add(10, b"x")
        one.add(4, b"not kept")
        self.assertEqual((one.messages(10), two.messages(10), one.messages(4)), ([b"x"], [], []))


class BleStatusPushTest(unittest.TestCase):
    @staticmethod
    def frame(command, source, frame_type, data):
        header = bytes([1, command, 0, 0, 0, 0, 0, 0, source, frame_type]) + len(data).to_bytes(4, "little")
        return header + data

    def test_only_the_latest_status_push_is_kept(self):
        state = lambda status: bytes([status]) + b"11:22:33:44:55:66\0"
        kept = KeptMessages(KEPT)
        sent = [
            self.frame(6, 1, 1, state(5)),
            self.frame(6, 1, 1, state(3)),  # the latest push
            self.frame(5, 1, 2, state(2)),  # a GetStatus answer
            self.frame(6, 1, 2, state(2)),  # a host's Response to a push, as echoed
            self.frame(6, 1, 1, b""),  # too short to hold a state
            self.frame(4, 2, 1, bytes(9)),  # a service frame
        ]
        for payload in sent:
            kept.add(ChannelId.BLE, payload)
        self.assertEqual(kept.messages(ChannelId.BLE), [sent[1]])


if __name__ == "__main__":
    unittest.main()
