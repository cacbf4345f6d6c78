"""Channel traffic through the link, as the host sees it: the test image's services announce their channels,
the echo on Debug gives every frame back, and frames for channels that nobody receives are dropped with a
warning while the link goes on."""

import unittest

from kelu_host.channels import ChannelId
from kelu_host.link import LinkState

from tests.blackbox.support.simulator import TEST_IMAGE, Simulator, log_record
from tests.blackbox.support.prerequisites import image_missing, requires

WAIT = 20.0  # generous: the tests must hold on a slow, loaded machine
# The test image's services: the lights, the object-store service, the echo.
OPENED = {ChannelId.STATUS_LIGHTS, ChannelId.MATTER, ChannelId.DEBUG}
NO_RECEIVER = log_record("W", "IntercomChannel", "Receive callback is NOT set, but other side is sending data")


def pattern(size, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(size))


@requires(image_missing(TEST_IMAGE))
class ChannelTrafficTest(unittest.TestCase):
    """One device for the whole class: none of these tests stops the link."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator("--wait-for-host", image=TEST_IMAGE, follow=True)
        try:
            # Every channel announced, Debug included, so that the echo may answer.
            cls.link = cls.sim.connect_host(announce=tuple(range(ChannelId.DEBUG + 1)))
            if not cls.link.wait_synced(WAIT):
                raise AssertionError("no sync: %s" % cls.link.error)
        except BaseException:
            cls.sim.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.link.close()
        status = cls.sim.stop()
        if status != 0:
            raise AssertionError("kelu-sim ended with %d:\n%s" % (status, cls.sim.log_text()[-3000:]))

    def setUp(self):
        self.assertTrue(self.link.wait_fw_ready(ChannelId.DEBUG, WAIT), self.link.fw_ready)

    def tearDown(self):
        self.assertIs(self.link.state, LinkState.SYNCED, self.link.error)
        self.assertNotIn(b"[CRASH]", self.sim.log)

    def echo(self, message):
        self.link.send(ChannelId.DEBUG, message, timeout=WAIT)
        return self.link.recv_message(ChannelId.DEBUG, len(message), timeout=WAIT)

    def test_firmware_announces_exactly_the_channels_its_services_open(self):
        self.assertTrue(self.link.wait_until(
            lambda: OPENED <= self.link.fw_ready, WAIT), self.link.fw_ready)
        for name in ("StatusLights", "Matter", "Debug"):
            self.assertTrue(self.sim.read_until(log_record("D", "IntercomMeta", "THIS side ready: " + name), WAIT))
        # The host's own announcements, Debug's included, are taken.
        for name in ("Input", "Wifi", "StatusLights", "SlInfo", "Debug"):
            self.assertTrue(self.sim.read_until(log_record("D", "IntercomMeta", "OTHER side ready: " + name), WAIT))
        # A round trip later nothing else has been announced.
        self.echo(b"barrier")
        self.assertEqual(self.link.fw_ready, OPENED)

    def test_echo_gives_every_message_back_whole_and_in_order(self):
        # Sizes around the frame's payload limit: one frame, the first split, three frames, several.
        sizes = [1, 2, 1018, 1019, 1020, 2038, 2500, 5000]
        for n, size in enumerate(sizes):
            with self.subTest(size=size):
                message = pattern(size, n)
                self.assertEqual(self.echo(message), message)
        # Back to back without waiting: the echo keeps the order, and long messages come back as frames of
        # 1019 bytes and a shorter last one (recv_message refuses any other cut).
        messages = [pattern(size, 100 + n) for n, size in enumerate(sizes)]
        for message in messages:
            self.link.send(ChannelId.DEBUG, message, wait=False)
        for message in messages:
            self.assertEqual(self.link.recv_message(ChannelId.DEBUG, len(message), timeout=WAIT), message)
        self.assertEqual(self.link.pending(ChannelId.DEBUG), 0)

    def test_empty_frame_is_taken_without_an_echo(self):
        self.link.send(ChannelId.DEBUG, b"", timeout=WAIT)
        self.assertEqual(self.echo(b"after the empty frame"), b"after the empty frame")
        self.assertEqual(self.link.pending(ChannelId.DEBUG), 0)

    def test_frames_on_channels_without_a_receiver_are_dropped_and_the_link_goes_on(self):
        # Input and SlInfo only send; Cli has no service in this image.
        for channel in (ChannelId.INPUT, ChannelId.CLI, ChannelId.SL_INFO):
            with self.subTest(channel=channel.name):
                mark = len(self.sim.log)
                self.link.send(channel, b"nobody listens", timeout=WAIT, require_ready=False)
                self.assertTrue(self.sim.read_until(NO_RECEIVER, WAIT, start=mark), self.sim.log_text()[mark:])
                self.assertEqual(self.echo(b"still there"), b"still there")
                self.assertEqual(self.link.pending(channel), 0)

    def test_colour_messages_of_other_sizes_are_ignored_with_a_warning(self):
        mark = len(self.sim.log)
        self.assertTrue(self.link.wait_fw_ready(ChannelId.STATUS_LIGHTS, WAIT))
        # A good message first: it must not warn, and the bad ones after it each must.
        self.link.send(ChannelId.STATUS_LIGHTS, b"\x10\x20\x30", timeout=WAIT)
        for size in (0, 2, 4, 1019):
            with self.subTest(size=size):
                self.link.send(ChannelId.STATUS_LIGHTS, bytes(size), timeout=WAIT)
                warning = log_record("W", "TestLights", "Colour message of %d bytes ignored, 3 expected" % size)
                self.assertTrue(self.sim.read_until(warning, WAIT, start=mark), self.sim.log_text()[mark:])
        self.assertNotIn(b"Colour message of 3 bytes", self.sim.log[mark:])
        self.assertEqual(self.echo(b"lights done"), b"lights done")


if __name__ == "__main__":
    unittest.main()
