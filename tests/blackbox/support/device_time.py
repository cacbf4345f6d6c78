"""Waiting for the device's time to pass. The simulator's clock follows the host's, but falls behind it
whenever a loaded host holds the simulator back: a test that needs the device to have lived through some
time reads the device's own clock (control.sock's `clock` operation, as the host tool's device clock does)
instead of sleeping on the host's.

`control` is a function that sends one control-socket request and returns its reply, as Simulator.control
and HostDaemon.control do."""

import time

POLL = 0.02  # host seconds between two readings
SLACK = 30.0  # host seconds a wait may take beyond four times the device's time


def device_ms(control):
    """The device's clock in ms."""
    reply = control({"op": "clock"})
    if not reply.get("ok"):
        raise AssertionError("the device's clock cannot be read: %s" % reply.get("error"))
    return reply["now_ms"]


def wait_device_until(control, end_ms, timeout=None):
    """Returns once the device's clock reads `end_ms`; fails after `timeout` host seconds (by default
    SLACK beyond four times the device's time left), naming how far the device got."""
    now = device_ms(control)
    if timeout is None:
        timeout = SLACK + max(0.0, end_ms - now) * 4 / 1000
    deadline = time.monotonic() + timeout
    while now < end_ms:
        if time.monotonic() > deadline:
            raise AssertionError("the device's clock reads %.0f ms after %.0f s, not %.0f ms" % (now, timeout, end_ms))
        time.sleep(POLL)
        now = device_ms(control)
    return now


def wait_device_ms(control, ms, timeout=None):
    """Returns once `ms` of the device's time have passed since the call (see wait_device_until)."""
    return wait_device_until(control, device_ms(control) + ms, timeout)
