"""Waiting for the device's time to pass. The simulator's clock follows the host's, but falls behind it
whenever a loaded host holds the simulator back: a test that needs the device to have lived through some
time reads the device's own clock (control.sock's `clock` operation, as the host tool's device clock does)
instead of sleeping on the host's.

`control` is a function that sends one control-socket request and returns its reply, as Simulator.control
and HostDaemon.control do."""

import select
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


# Host seconds a wait on the device may take at most: only so that a run whose device never gets there ends.
# What a test claims of the device is bounded by the device's own clock.
HOST_BOUND = 120.0


def clock_until_it_ends(control):
    """`control`, with a device that has ended (its control socket gone) answering as a clock that cannot be
    read: a wait on its time then ends on what it did before it ended, instead of failing on the socket."""

    def until_it_ends(request):
        try:
            return control(request)
        except (OSError, AssertionError) as e:
            return {"ok": False, "error": str(e)}

    return until_it_ends


def wait_device_event(control, happened, within_ms, timeout=HOST_BOUND):
    """True once happened() holds; False once `within_ms` of the device's time have passed since the call
    without it (counted from power-on when the board is still off). happened() is polled and must return soon
    (it may wait up to a poll itself). Fails after `timeout` host seconds, naming how far the device got."""
    # A first look before the clock is read: an event already there, or just coming, is seen the moment it
    # is, for tests that time it on the host's clock.
    if happened():
        return True
    start = None
    deadline = time.monotonic() + timeout
    while True:
        # The clock is read before the look: whatever the device did up to that reading is seen by it.
        reply = control({"op": "clock"})
        now = reply["now_ms"] if reply.get("ok") else None
        if start is None:
            start = now  # the board may still be off (a --wait-for-host chip just connected): no time passes
        if happened():
            return True
        if now is not None and now >= start + within_ms:
            return False
        if time.monotonic() > deadline:
            if now is None:
                raise AssertionError("the device's clock cannot be read after %.0f s: %s"
                                     % (timeout, reply.get("error")))
            raise AssertionError("the device's clock went from %.0f ms to %.0f ms in %.0f s, short of the %.0f ms "
                                 "waited for" % (start, now, timeout, within_ms))
        time.sleep(POLL)


def recv_device(control, sock, size, within_ms, timeout=HOST_BOUND):
    """Up to `size` bytes from the stream socket `sock` that arrive within `within_ms` of the device's time
    (fewer, or none, when the line stays quiet or closes)."""
    data = bytearray()
    ended = []

    def full():
        if select.select([sock], [], [], POLL)[0]:
            chunk = sock.recv(size - len(data))
            if not chunk:
                ended.append(True)
            data.extend(chunk)
        return len(data) >= size or bool(ended)

    wait_device_event(control, full, within_ms, timeout)
    return bytes(data)
