"""The board's control socket of a running kelu-sim, as a person at the board uses it: buttons and the switch
seen on their pins, a colour from the host seen on the status light, and the power switch."""

import fcntl
import json
import select
import signal
import socket
import struct
import termios
import time
import unittest

from kelu_host.channels import ChannelId

from tests.blackbox.support.simulator import TEST_IMAGE, Simulator

WAIT = 10.0
# The period of the status light's PWM at 180 MHz / 3 kHz, and the duty the firmware writes for a value v.
PERIOD = 60000


def duty(value):
    return ((value * PERIOD) >> 8) / PERIOD


class Control:
    """A client of the control socket: requests with their replies, and the event lines kept as they come."""

    def __init__(self, sim, timeout=WAIT):
        path = sim.wait_for_socket("control", timeout)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.events = []
        self.closed = False

    def close(self):
        self.sock.close()

    def read_line(self, timeout=WAIT):
        """The next line parsed, or None on time-out or when kelu-sim has closed the socket."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                chunk = self.sock.recv(65536)
                if not chunk:
                    self.closed = True
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, op, **arguments):
        self.sock.sendall(json.dumps(dict(op=op, **arguments)).encode() + b"\n")
        while True:
            line = self.read_line()
            if line is None:
                raise AssertionError("no reply to %s %s" % (op, arguments))
            if "ok" in line:
                return line
            self.events.append(line)

    def ok(self, op, **arguments):
        reply = self.request(op, **arguments)
        if not reply["ok"]:
            raise AssertionError("%s %s refused: %s" % (op, arguments, reply["error"]))
        return reply

    def wait_event(self, predicate, timeout=WAIT):
        """The first event (kept or coming) for which predicate holds; None on time-out."""
        for event in self.events:
            if predicate(event):
                self.events.remove(event)
                return event
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                return None
            if predicate(line):
                return line
            self.events.append(line)

    def wait_pin(self, pin, level, timeout=WAIT):
        """The pin's reply once it reads `level`; the last reply otherwise."""
        deadline = time.monotonic() + timeout
        while True:
            reply = self.ok("pin_get", pin=pin)
            if reply["level"] == level or time.monotonic() > deadline:
                return reply
            time.sleep(0.01)


class PanelTest(unittest.TestCase):
    """Buttons and switch on the product image: the firmware has set the input pins up at start."""

    def setUp(self):
        self.sim = Simulator(follow=True)
        self.addCleanup(self.sim.stop)
        self.assertTrue(self.sim.read_until(b"Startup complete", timeout=WAIT), self.sim.log_text())
        self.control = Control(self.sim)
        self.addCleanup(self.control.close)

    def test_a_pressed_button_pulls_its_pin_low_until_released(self):
        for button, pin in (("Ok", "gpio_sw_ok"), ("Back", "gpio_sw_back"),
                            ("Start/Pause", "gpio_sw_start_pause")):
            with self.subTest(button=button):
                self.assertEqual(self.control.ok("pin_get", pin=pin)["level"], 1)
                self.control.ok("button", name=button, action="press")
                self.assertEqual(self.control.wait_pin(pin, 0), {"ok": True, "pin": pin, "level": 0, "driven": True})
                self.control.ok("button", name=button, action="release")
                self.assertEqual(self.control.wait_pin(pin, 1), {"ok": True, "pin": pin, "level": 1, "driven": False})

    def test_the_switch_holds_one_position_low(self):
        pins = {"Kelu": "gpio_sw_kelu", "Status": "gpio_sw_status", "Off": "gpio_sw_off",
                "Apps": "gpio_sw_apps", "Settings": "gpio_sw_settings"}
        for position in ("Status", "Apps", "Kelu", "Settings", "Off"):
            with self.subTest(position=position):
                self.control.ok("switch", position=position)
                self.assertEqual(self.control.wait_pin(pins[position], 0)["level"], 0)
                # The others are left to their pull-ups.
                for other, pin in pins.items():
                    if other != position:
                        self.assertEqual(self.control.ok("pin_get", pin=pin)["level"], 1, other)

    def test_a_refused_request_leaves_the_pins_alone(self):
        self.control.ok("button", name="Ok", action="press")
        for request in ({"op": "button", "name": "Ok", "action": "tap"},
                        {"op": "pin_set", "pin": "gpio_sw_ok", "level": "high"},
                        {"op": "switch", "position": "Apps", "hold": True}):
            self.control.sock.sendall(json.dumps(request).encode() + b"\n")
            reply = self.control.read_line()
            self.assertFalse(reply["ok"], request)
            self.assertIn("error", reply)
        self.assertEqual(self.control.wait_pin("gpio_sw_ok", 0)["level"], 0)
        self.assertEqual(self.control.ok("pin_get", pin="gpio_sw_apps")["driven"], False)


class ClockTest(unittest.TestCase):
    """The simulated clock, by which a host judges the device's silences: refused while the board is off,
    then the same clock lights_history reads, moving on."""

    def test_the_clock_reads_the_simulated_time(self):
        sim = Simulator("--wait-for-host", follow=True)
        self.addCleanup(sim.stop)
        control = Control(sim)
        self.addCleanup(control.close)
        self.assertEqual(control.request("clock"), {"ok": False, "error": "the board is off"})
        link = sim.connect_host()
        self.addCleanup(link.close)
        self.assertTrue(sim.read_until(b"Startup complete", timeout=WAIT), sim.log_text())
        before = control.ok("lights_history")["now_ms"]
        reply = control.ok("clock")
        after = control.ok("lights_history")["now_ms"]
        self.assertEqual(sorted(reply), ["now_ms", "ok"])
        self.assertLessEqual(before, reply["now_ms"])
        self.assertLessEqual(reply["now_ms"], after)
        self.assertGreater(reply["now_ms"], 0.0)


class HeldThroughBootTest(unittest.TestCase):
    """What a person holds while --wait-for-host keeps the chip in reset is on the pins when it powers on."""

    def test_a_button_held_before_power_on(self):
        sim = Simulator("--wait-for-host", follow=True)
        self.addCleanup(sim.stop)
        control = Control(sim)
        self.addCleanup(control.close)
        control.ok("button", name="Start/Pause", action="press")
        self.assertEqual(control.request("pin_get", pin="gpio_sw_start_pause"),
                         {"ok": False, "error": "the board is off"})
        link = sim.connect_host()
        self.addCleanup(link.close)
        self.assertEqual(control.wait_event(lambda e: e.get("event") == "power"), {"event": "power", "state": "on"})
        self.assertTrue(sim.read_until(b"Startup complete", timeout=WAIT), sim.log_text())
        self.assertEqual(control.ok("pin_get", pin="gpio_sw_start_pause"),
                         {"ok": True, "pin": "gpio_sw_start_pause", "level": 0, "driven": True})
        self.assertEqual(control.ok("pin_get", pin="gpio_sw_ok")["level"], 1)


class HostTest(unittest.TestCase):
    """With the host on the link of the test image: the colour it sends to the lights service, read back from
    the status light, and its RTS line."""

    def setUp(self):
        self.sim = Simulator("--wait-for-host", image=TEST_IMAGE, follow=True)
        self.addCleanup(self.sim.stop)
        self.control = Control(self.sim)
        self.addCleanup(self.control.close)
        self.link = self.sim.connect_host()
        self.addCleanup(self.link.close)
        self.assertTrue(self.link.wait_synced(WAIT), self.link.error)
        self.assertTrue(self.link.wait_fw_ready(ChannelId.STATUS_LIGHTS, WAIT), self.link.fw_ready)

    def test_the_light_shows_the_colour_the_host_set(self):
        dark = self.control.ok("lights")
        self.assertEqual((dark["red"], dark["green"], dark["blue"]), (0, 0, 0))
        for rgb in ((255, 0, 128), (1, 254, 30), (0, 0, 0)):
            with self.subTest(rgb=rgb):
                self.link.send(ChannelId.STATUS_LIGHTS, bytes(rgb), timeout=WAIT)
                expected = dict(zip(("red", "green", "blue"), rgb))

                def shows(line, expected=expected):
                    return line.get("event") == "lights" and all(line[c] == v for c, v in expected.items())

                event = self.control.wait_event(shows)
                self.assertIsNotNone(event, self.control.events)
                state = self.control.ok("lights")
                for colour, value in expected.items():
                    self.assertEqual(state[colour], value, state)
                    self.assertAlmostEqual(state["duty"][colour], duty(value), places=9)
                    self.assertEqual(event["duty"][colour], state["duty"][colour])


    def test_the_hosts_rts_is_the_firmwares_cts(self):
        # Active low: a connected host asserts it, and the firmware's CTS pin reads low.
        self.assertEqual(self.control.wait_pin("gpio_usart0_cts", 0)["level"], 0)
        self.control.ok("host_rts", asserted=False)
        self.assertEqual(self.control.wait_pin("gpio_usart0_cts", 1)["level"], 1)
        self.control.ok("host_rts", asserted=True)
        self.assertEqual(self.control.wait_pin("gpio_usart0_cts", 0)["level"], 0)


class PowerTest(unittest.TestCase):
    """The power switch: a power_off request, SIGTERM, SIGINT or SIGHUP ends kelu-sim with status 0, and every
    client hears of it first."""

    def start(self):
        sim = Simulator(follow=True)
        self.addCleanup(sim.stop)
        self.assertTrue(sim.read_until(b"Startup complete", timeout=WAIT), sim.log_text())
        clients = [Control(sim), Control(sim)]
        for c in clients:
            self.addCleanup(c.close)
            c.ok("lights")  # accepted and served
        return sim, clients

    def assert_powered_off(self, sim, clients):
        for c in clients:
            self.assertEqual(c.wait_event(lambda e: e.get("event") == "power"), {"event": "power", "state": "off"})
        self.assertEqual(sim.proc.wait(timeout=WAIT), 0)

    def test_power_off_request(self):
        sim, clients = self.start()
        clients[0].sock.sendall(b'{"op": "power_off", "id": 1}\n')
        self.assertEqual(clients[0].read_line(), {"ok": True, "id": 1})
        self.assert_powered_off(sim, clients)

    def test_signals(self):
        # SIGHUP too: the terminal that ran kelu-sim went away.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                sim, clients = self.start()
                sim.proc.send_signal(sig)
                self.assert_powered_off(sim, clients)

    def test_a_client_behind_on_its_replies_gets_the_event_as_its_last_line(self):
        # It reads nothing until kelu-sim has ended: what it gets then is what the kernel held for it.
        for how in ("SIGTERM", "power_off request"):
            with self.subTest(how=how):
                sim, (behind, other) = self.start()
                count = 500
                behind.sock.sendall(b"".join(b'{"op": "lights", "id": %d}\n' % n for n in range(count)))
                # Every request taken by kelu-sim (nothing left in the client's send queue), then a round trip
                # of the other client: the replies are all queued by then.
                deadline = time.monotonic() + WAIT
                while struct.unpack("i", fcntl.ioctl(behind.sock, termios.TIOCOUTQ, b"\0" * 4))[0] > 0:
                    self.assertLess(time.monotonic(), deadline, "kelu-sim does not read the requests")
                    time.sleep(0.01)
                other.ok("lights")
                if how == "SIGTERM":
                    sim.proc.send_signal(signal.SIGTERM)
                else:
                    other.ok("power_off")
                self.assertEqual(sim.proc.wait(timeout=WAIT), 0)
                lines = []
                while True:
                    line = behind.read_line()
                    if line is None:
                        break
                    lines.append(line)
                self.assertTrue(behind.closed)
                self.assertEqual(behind.buffer, b"", "a line cut short")
                self.assertEqual(lines[-1], {"event": "power", "state": "off"})
                # Whole replies, the oldest first, none skipped; those it never began to take are dropped.
                ids = [line["id"] for line in lines if "ok" in line]
                self.assertEqual(ids, list(range(len(ids))))
                self.assertGreater(len(ids), 0)


if __name__ == "__main__":
    unittest.main()
