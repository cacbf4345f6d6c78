"""The shell's `wifi_calibration` over the link: its start and the restart of the transmission as the
radio test engine saw them, the sub-commands' refusals, the pre-distortion sweep in simulated time, the
start's failures, and the calibration record surviving a restart of kelu-sim."""

import tempfile
import unittest
from pathlib import Path

from tests.blackbox.support.simulator import PRODUCT_IMAGE
from tests.blackbox.support.tool_session import ToolDaemon, ToolSession, notification
from tests.blackbox.support.prerequisites import image_missing, requires

P = "wifi_calibration"
SUB = b"\r\nwifi_calibration>: "
BANNER = (b"\r\n+-------------------------------------+\r\n| Welcome to Wi-Fi calibration shell! |\r\n"
          b"+-------------------------------------+\r\n\r\nRead the manual: ")
CALIB_USAGE = (b"sl_calib_write <target> <flags> <gain_offset_low> <gain_offset_mid> <gain_offset_high> "
               b"<xo_ctune> <gain_offset_ch14>\r\n")
RATES = ["1", "2", "5.5", "11", "6", "9", "12", "18", "24", "36", "48", "54"] + \
    ["MCS%d" % i for i in range(8)] + ["MCS7_SG"]
STARTED = b"Transmit test started\r\n"
TX = ("sl_si91x_transmit_test_start", "sl_si91x_transmit_test_stop")


def read_back(target, low, mid, high, xo, ch14):
    return (b"Calibration data write successful\r\nCalibration data read successful\r\n" +
            b"target %d, gain_offset_low:%d, gain_offset_2:%d, gain_offset_3:%d,xo_tune:%d,gain_offset_ch14:%d\r\n"
            % (target, low, mid, high, xo, ch14))


def mode_of(call):
    return int(call["args"].split(" mode=")[1].split()[0])


class CalibrationSession:
    def __init__(self, test, *daemon_args):
        self.daemon = ToolDaemon(*daemon_args)
        test.addCleanup(self.daemon.cleanup)
        self.s = ToolSession(self.daemon)
        self.test = test

    def start(self, last=notification(P, "Transmit test started")):
        self.since = self.s.next_call()
        self.s.peer.type(P.encode() + b"\r")
        out = self.s.wait_for(last)
        self.test.assertTrue(out.startswith(P.encode() + b"\r\n" + BANNER), out)
        return out

    def sub(self, text, timeout=30.0):
        return self.s.line(text, SUB, timeout)

    def transmit_calls(self, since):
        return [c for c in self.s.calls(since) if c["call"] in TX]


@requires(image_missing(PRODUCT_IMAGE))
class WifiCalibrationToolTest(unittest.TestCase):

    def test_start_sub_commands_and_the_record_kept_between_runs(self):
        c = CalibrationSession(self)
        out = c.start()
        self.assertTrue(out.endswith(SUB + notification(P, "Wi-Fi initialization successful") +
                                     notification(P, "Transmit test started")), out)
        calls = c.transmit_calls(c.since)
        self.assertEqual([(x["call"], mode_of(x) if x["call"] == TX[0] else None) for x in calls],
                         [(TX[0], 1), (TX[1], None), (TX[0], 2)])
        radio = c.s.radio()
        self.assertEqual((radio["oper_mode"], radio["transmitting"]), (8, True))
        self.assertEqual(radio["tx"], {"enable": 1, "power": 12, "rate": 0x8B, "length": 30, "mode": 2, "channel": 1})
        # (line, exact output)
        cases = [
            ("set_channel 0", b"Invalid channel number\r\n"),
            ("set_channel 14", b"Invalid channel number\r\n"),
            ("set_channel x", b"set_channel <channel> 1-13, 1-2412Mhz, 6-2437Mhz, 13-2472Mhz\r\n"),
            ("set_power 1", b"Invalid power value\r\n"),
            ("set_power 19", b"Invalid power value\r\n"),
            ("set_power x", b"set_power <power>  default=12, 2-18dBm, 127-max power\r\n"),
            ("set_power 127", STARTED),
            ("set_power 18", STARTED),
            ("set_power x", b"set_power <power>  default=18, 2-18dBm, 127-max power\r\n"),
            ("set_rate MCS8", b"\x1b[31munrecognized variant\r\n\x1b[0mavailable variants:\r\n" +
             "".join("  " + n for n in RATES).encode() + b"\r\n"),
            ("set_rate 54", STARTED + b"Rate set\r\n"),
            ("set_mode x", b"set_mode <index> 0-Burst, 1-Continuos, 2-CW, 3-CW-2,5, 4-CW+5\r\n"),
            # Only the five modes the usage names reach the radio.
            ("set_mode 5", b"set_mode <index> 0-Burst, 1-Continuos, 2-CW, 3-CW-2,5, 4-CW+5\r\n"),
            ("set_mode 3", STARTED),
            ("set_channel 13", STARTED),
            ("sl_freq_offset x", b"sl_freq_offset <freq_offset_in_KHz>\r\n"),
            ("sl_freq_offset -25", b"Frequency offset correction successful\r\n"),
            ("sl_calib_write 1 6 0 0 0", read_back(1, 0, 0, 0, 80, 0)),
            ("sl_calib_write 1 6 -1 2 -3 70 5", read_back(1, -1, 2, -3, 70, 5)),
            ("sl_calib_write 1 6 1 2", CALIB_USAGE),
            # A line that fails to parse keeps nothing of what it parsed.
            ("sl_calib_write 1 6 0 0 0 99 x", CALIB_USAGE),
            ("sl_calib_write 1 6 0 0 0", read_back(1, 0, 0, 0, 70, 5)),
            ("sl_evm_offset 2", b"sl_evm_offset <index> <evm_offset>\r\n"),
            ("sl_evm_offset 2 -4", b"Transmit test stopped\r\nEVM offset correction successful\r\n" + STARTED),
            # The usage line shows a comma between the last two offsets: it is taken like a blank.
            ("sl_evm_write 1 2 3 4 5 6,7", b"EVM offset correction successful\r\n"),
            ("sl_evm_write 1 2 3 4 5 6", b"sl_evm_write <target> <flags> <evm_offset_11B> "
             b"<evm_offset_11G_36M_54M_11N_MCS3_MCS7> <evm_offset_11G_6M_24M_11N_MCS0_MCS2> "
             b"<evm_offset_11N_MCS0>,<evm_offset_11N_MCS7>\r\n"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(c.sub(line), expected)
        radio = c.s.radio()
        self.assertEqual(radio["tx"], {"enable": 1, "power": 18, "rate": 0x8C, "length": 30, "mode": 3,
                                       "channel": 13})
        self.assertEqual(radio["calibration"][1], {"flags": 6, "gain_offset": [0, 0, 0], "xo_ctune": 70,
                                                   "gain_offset_ch14": 5})
        self.assertEqual(radio["frequency_offset_khz"], -25)
        self.assertEqual(radio["evm_offset"], {"index": 2, "offset": -4})
        self.assertEqual(radio["evm_write"], {"target": 1, "flags": 2, "offsets": [3, 4, 5, 6, 7]})

        # The restart: stop, continuous, stop, the chosen mode, each 200 ms after the last.
        at = c.s.next_call()
        self.assertEqual(c.sub("set_power 10"), STARTED)
        calls = c.transmit_calls(at)
        self.assertEqual([x["call"] for x in calls], [TX[1], TX[0], TX[1], TX[0]])
        self.assertEqual((mode_of(calls[1]), mode_of(calls[3])), (1, 3))
        for before, after in zip(calls, calls[1:]):
            self.assertGreaterEqual(after["time_ms"] - before["time_ms"], 200)
        # A failing step says so (a failed stop too), leaves mode 1, and "Rate set" is not claimed.
        for step in range(4):
            with self.subTest(step=step):
                self.assertEqual(c.sub("set_mode 2"), STARTED)
                call = TX[1] if step % 2 == 0 else TX[0]
                c.s.fail(call, 0x21, after=step // 2)
                self.assertEqual(c.sub("set_rate 6"), b"Transmit test start failed: 0x21\r\n")
                if step > 0:
                    self.assertEqual(c.s.radio()["tx"]["mode"] if step == 3 else mode_of(
                        [x for x in c.transmit_calls(at) if x["call"] == TX[0]][-1]), 1)
        # An EVM failure leaves the transmission stopped; the next restart begins with a stop anyway.
        c.s.fail("sl_si91x_evm_offset", 0x22)
        self.assertEqual(c.sub("sl_evm_offset 1 1"),
                         b"Transmit test stopped\r\nEVM offset correction failed: 0x22\r\n")
        self.assertFalse(c.s.radio()["transmitting"])
        self.assertEqual(c.sub("set_mode 2"), STARTED)
        self.assertEqual(c.sub("set_channel 6"), STARTED)
        at = c.s.next_call()
        self.assertEqual(c.s.line("exit"), b"")
        names = [x["call"] for x in c.s.calls(at)]
        self.assertEqual(names[:2], [TX[1], "sl_net_deinit"])
        self.assertFalse(c.s.radio()["transmitting"])

        # The next run starts where this one left power, rate and channel, in CW.
        c.start()
        self.assertEqual(c.s.radio()["tx"], {"enable": 1, "power": 10, "rate": 0x8B, "length": 30, "mode": 2,
                                             "channel": 6})
        self.assertEqual(c.s.line("exit"), b"")

    def test_start_failures(self):
        c = CalibrationSession(self)
        rows = [("sl_net_init", 0, "Failed to start Wi-Fi client interface: 0x21"),
                (TX[0], 0, "Transmit test start failed: 0x21"),
                (TX[1], 0, "Transmit test stop failed: 0x21"),
                (TX[0], 1, "Transmit test start failed: 0x21")]
        for call, after, text in rows:
            with self.subTest(call=call, after=after):
                c.s.fail(call, 0x21, after=after)
                at = c.s.next_call()
                out = c.start(notification(P, text))
                self.assertNotIn(b"Transmit test started", out)
                self.assertEqual(c.sub("set_power 5"),
                                 b"\x1b[31mcould not find command `set_power`, try `help`\x1b[0m")
                self.assertEqual(c.s.line("exit"), b"")
                self.assertEqual(len(c.s.calls(at, "sl_net_deinit")), 2)


@requires(image_missing(PRODUCT_IMAGE))
class WifiCalibrationSweepTest(unittest.TestCase):

    def test_dpd_sweep(self):
        c = CalibrationSession(self, "--sim-arg=--speed", "--sim-arg=4")
        c.start()
        at = c.s.next_call()
        lines = [b"Transmit command stopped\r\n"]
        for channel in (1, 3, 6, 8, 11, 13):
            lines += [b"Transmit command started with channel num %x\r\n" % channel,
                      b"Transmit command stopped\r\n", b"calib val collect\r\n"]
        lines += [b"calib-write pass\n", b"DPD calibration successful\r\n"]
        lines.insert(len(lines) - 2, b"")
        self.assertEqual(c.sub("sl_process_dpd_calibration", 90), b"".join(lines))
        calls = [x for x in c.s.calls(at) if x["call"] in TX + ("sl_si91x_dpd_calibration",
                                                                "sl_si91x_calibration_write")]
        self.assertEqual([x["call"] for x in calls],
                         [TX[1]] + [TX[0], TX[1], "sl_si91x_dpd_calibration"] * 6 + ["sl_si91x_calibration_write"])
        self.assertEqual([int(x["args"].split("channel=")[1]) for x in calls if x["call"] == TX[0]],
                         [1, 3, 6, 8, 11, 13])
        self.assertTrue(calls[-1]["args"].startswith("target=1 flags=0x100 gain_offset=0,0,0 xo_ctune=0"))
        self.assertGreaterEqual(calls[-1]["time_ms"] - calls[0]["time_ms"], 18000)
        radio = c.s.radio()
        self.assertEqual((radio["dpd"]["calls"], radio["dpd"]["power_index"], radio["transmitting"]), (6, 127, False))
        self.assertEqual(radio["tx"]["channel"], 13)
        # Each calibration is taken on the channel the sweep has just transmitted on.
        self.assertEqual((radio["dpd"]["channel"], radio["transmitted_channel"]), (13, 13))
        # A pre-distortion failure on the third channel ends the sweep there.
        c.s.fail("sl_si91x_dpd_calibration", 0x21, after=2)
        out = c.sub("sl_process_dpd_calibration", 90)
        self.assertTrue(out.endswith(b"Transmit command started with channel num 6\r\nTransmit command stopped\r\n"
                                     b"rsi_calibration_dpd_failed 21\r\nDPD calibration failed: 0x21\r\n"), out)
        self.assertNotIn(b"channel num 8", out)
        self.assertEqual(c.s.line("exit"), b"")
        # The restart that gives the radio back forgets the transmissions: a calibration then has none to use.
        self.assertEqual(c.s.radio()["transmitted_channel"], 0)

    def test_calibration_survives_a_restart(self):
        with tempfile.TemporaryDirectory() as folder:
            flash = Path(folder) / "flash.bin"
            c = CalibrationSession(self, "--flash", str(flash))
            c.start()
            self.assertEqual(c.sub("sl_calib_write 1 6 -1 2 -3 70 5"), read_back(1, -1, 2, -3, 70, 5))
            self.assertEqual(c.sub("sl_calib_write 0 2 4 5 6 7 8"), read_back(0, 4, 5, 6, 7, 8))
            self.assertEqual(c.s.line("exit"), b"")
            c.daemon.cleanup()
            c = CalibrationSession(self, "--flash", str(flash))
            self.assertEqual(c.s.radio()["calibration"],
                             [{"flags": 2, "gain_offset": [4, 5, 6], "xo_ctune": 7, "gain_offset_ch14": 8},
                              {"flags": 6, "gain_offset": [-1, 2, -3], "xo_ctune": 70, "gain_offset_ch14": 5}])
