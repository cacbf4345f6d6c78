"""Waiting for the device's time to pass. The simulator's clock follows the host's, but falls behind it
whenever a loaded host holds the simulator back: a test that needs the device to have lived through some
time reads the device's own clock (control.sock's `clock` operation, as the host tool's device clock does)
instead of sleeping on the host's."""

import time

POLL = 0.02  # host seconds between two readings


def device_ms(control):
    """The device's clock in ms, through `control` (a function that sends one control-socket request and
    returns its reply, as Simulator.control and HostDaemon.control do)."""
    reply = control({"op": "clock"})
    if not reply.get("ok"):
        raise AssertionError("the device's clock cannot be read: %s" % reply.get("error"))
    return reply["now_ms"]


def wait_device_ms(control, ms, timeout):
    """Returns once `ms` of the device's time have passed since the call; fails after `timeout` host
    seconds, naming how far the device got."""
    start = device_ms(control)
    deadline = time.monotonic() + timeout
    now = start
    while now < start + ms:
        if time.monotonic() > deadline:
            raise AssertionError("%.0f ms of device time passed within %.0f s, not %.0f ms" % (now - start, timeout, ms))
        time.sleep(POLL)
        now = device_ms(control)
    return now
