// Start-up synchronisation: presence on CTS, then the hash handshake, both
// within one window, polled (no DMA yet).

#include "intercom_i.h"

#include <string.h>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "version.h"

#define TAG "IntercomSync"

namespace {

struct SyncWindow {
    uint32_t start;
};

uint32_t sync_time_left(const SyncWindow* window) {
    return intercom_time_left(window->start, vorn_ms_to_ticks(INTERCOM_SYNC_WINDOW_MS), vorn_get_tick());
}

// CTS low (the host requests to send) counts up, high counts down: a few
// glitches do not make a host present, nor absent.
bool sync_wait_presence(const IntercomSerialPort* port, IntercomSerialHandle* handle,
                        const SyncWindow* window) {
    uint32_t confidence = 0;
    while (sync_time_left(window) > 0) {
        bool high = port->get_pin_state(handle, IntercomSerialPinCts);
        if (!high) {
            confidence++;
        } else if (confidence > 0) {
            confidence--;
        }
        if (confidence >= INTERCOM_PRESENCE_COUNT) return true;
        vorn_delay_ms(1);
    }
    return false;
}

// Every byte that is not the awaited character is dropped, through the
// whole window: noise or a stale frame left in the host's buffers after a
// reset must not fail a correct host, even when it holds a character of the
// hash. The host side relies on this. It also means a wrong answer fails
// only when the window runs out.
bool sync_await_char(const IntercomSerialPort* port, IntercomSerialHandle* handle, const SyncWindow* window,
                     char expected) {
    while (sync_time_left(window) > 0) {
        if (!port->rx_available(handle)) continue;
        if (port->rx(handle) == (uint8_t)expected) return true;
    }
    return false;
}

bool sync_handshake(const IntercomSerialPort* port, IntercomSerialHandle* handle, const SyncWindow* window) {
    const char* control = intercom_get_control_string();
    size_t length = strlen(control);
    vorn_check(length == INTERCOM_CONTROL_STRING_SIZE);
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = (uint8_t)control[i];
        if (port->tx(handle, &byte, 1, sync_time_left(window)) != 1) return false;
        if (!port->tx_wait_complete(handle, sync_time_left(window))) return false;
        if (!sync_await_char(port, handle, window, control[i])) return false;
    }
    return true;
}

}  // namespace

const char* intercom_get_control_string(void) {
    return version_get_githash(version_get());
}

bool intercom_sync_serial(const IntercomSerialPort* port, IntercomSerialHandle* handle) {
    vorn_check(port != NULL && handle != NULL);
    SyncWindow window = {vorn_get_tick()};
    if (!sync_wait_presence(port, handle, &window)) {
        VORN_LOG_E(TAG, "No presence signal from the other side");
        return false;
    }
    if (!sync_handshake(port, handle, &window)) {
        VORN_LOG_E(TAG, "Handshake failure, possible version mismatch");
        return false;
    }
    return true;
}
