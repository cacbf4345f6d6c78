// The simulated network processor's BLE controller (netproc_ble.h): its state, its start and stop, and the
// event queue towards the SDK's callbacks. Its other parts sit beside it (netproc_ble_internal.h lists
// them). Host memory under one mutex, fixed in size; nothing is allocated while the firmware runs.
//
// Decisions a real stack makes its own way: a local value update notifies the phone when its CCCD (the
// attribute after the value) has bit 0x01; properties are not enforced on the phone's writes to the
// firmware's attributes (the firmware's checks are what is tested), only on Write Requests to the
// controller's own, which it refuses itself with Write Not Permitted; long writes and the peer's connection
// parameter requests are not modelled; a reconnection's encryption-started record repeats the pairing's key
// and flags; RPAs are made at each advertising start (the 900 s rotation is longer than any run here).
#include "netproc/netproc_ble.h"

#include <string.h>

#include <mutex>

#include "FreeRTOS.h"
#include "netproc/netproc.h"
#include "netproc_ble_internal.h"
#include "netproc_internal.h"
#include "task.h"
#include "vcpu/vcpu.h"

namespace netproc_ble_internal {

Ble g;

void clear_locked() {
    g.count = 0;
    g.last_handle = 0;
    memset(g.name, 0, sizeof g.name);
    memset(g.random_address, 0, sizeof g.random_address);
    memset(g.local_irk, 0, sizeof g.local_irk);
    g.adv_length = 0;
    g.scan_rsp_length = 0;
    g.advertising = false;
    g.adv = NetprocBleAdvertising{};
    g.accept_count = 0;
    g.resolving_count = 0;
    g.resolution = false;
    g.link = Link{};
    g.bond = Keys{};
    g.event_head = 0;
    g.event_count = 0;
    g.unposted = 0;
}

bool same_address(const uint8_t a[6], const uint8_t b[6]) {
    return memcmp(a, b, 6) == 0;
}

void fill_random(uint8_t* out, size_t size) {
    for (size_t i = 0; i < size; ++i) out[i] = (uint8_t)g.random();
}

bool all_zero(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

void post_locked(NetprocBleEventKind kind, uint16_t status, const void* record, size_t length) {
    if (!g.running || g.event_count == kEvents || length > NETPROC_BLE_EVENT_RECORD_MAX) return;
    NetprocBleEvent& e = g.events[(g.event_head + g.event_count) % kEvents];
    e.kind = kind;
    e.status = status;
    e.length = (uint16_t)length;
    memcpy(e.record, record, length);
    ++g.event_count;
    ++g.unposted;
}

void tell_phone_locked(const NetprocBlePhoneEvent& event) {
    if (g.sink != nullptr) g.sink(&event, g.sink_context);
}

void tell_phone_locked(NetprocBlePhoneEventKind kind, uint16_t handle, uint16_t reason) {
    NetprocBlePhoneEvent event = {};
    event.kind = kind;
    event.handle = handle;
    event.reason = reason;
    tell_phone_locked(event);
}

namespace {

// Tells the processor of the queued events. Only on a context of the virtual CPU: a host thread (ble.sock's
// reader) hands this to the core as a posted event, since scheduling on the core from outside, or while
// holding the controller's lock that a running context may wait for, is not allowed.
void tell_processor(void* context) {
    (void)context;
    size_t n;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        n = g.unposted;
        g.unposted = 0;
    }
    for (size_t i = 0; i < n; ++i) {
        NetprocEvent event = {};
        event.engine = NetprocEngineBle;
        netproc_post_event(&event);
    }
}

}  // namespace

PostAfter::~PostAfter() {
    if (vcpu_in_firmware_context())
        tell_processor(nullptr);
    else
        vcpu_event_post(tell_processor, nullptr);
}

}  // namespace netproc_ble_internal

using namespace netproc_ble_internal;

namespace {

void ble_power_on() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.running = false;
    clear_locked();
    g.test = NetprocBleTestState{};
}

void ble_on_start() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.running = true;
    populate_locked();
}

void ble_on_stop() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.running = false;
    // The radio goes quiet: a connected phone loses its link as by a supervision time-out, and a test
    // ends.
    if (g.link.connected) phone_disconnected_locked(0x08);
    if (g.test.running) test_ended_locked(uint32_t(xTaskGetTickCount()));
    clear_locked();
}

}  // namespace

const NetprocEngine netproc_ble_engine = {"ble", ble_power_on, ble_on_start, ble_on_stop};

extern "C" {

bool netproc_ble_event_take(NetprocBleEvent* out) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (g.event_count == 0) return false;
    *out = g.events[g.event_head];
    g.event_head = (g.event_head + 1) % kEvents;
    --g.event_count;
    return true;
}

void netproc_ble_state(NetprocBleState* out) {
    memset(out, 0, sizeof *out);
    std::lock_guard<std::mutex> lk(g.lock);
    out->advertising = g.advertising;
    out->parameters = g.adv;
    memcpy(out->data, g.adv_data, g.adv_length);
    out->data_length = g.adv_length;
    memcpy(out->name, g.name, sizeof out->name);
    memcpy(out->local_irk, g.local_irk, 16);
    out->accept_count = (uint8_t)g.accept_count;
    out->resolution = g.resolution;
    out->resolving_count = (uint8_t)g.resolving_count;
    out->connected = g.link.connected;
    out->mtu = g.link.mtu;
    out->encrypted = g.link.encrypted;
    memcpy(out->scan_response, g.scan_rsp, g.scan_rsp_length);
    out->scan_response_length = g.scan_rsp_length;
    out->conn_interval = g.link.conn_interval;
    out->conn_latency = g.link.conn_latency;
    out->supervision_timeout = g.link.supervision_timeout;
}

}  // extern "C"
