// The stand-in worker: records what the BLE service asks of the radio side and answers as told.
#include <string.h>

#include "ble_fixture.h"
#include "kernel.h"

FakeWorker g_worker;

// Replaces the whole object, so counters, recorded calls, the stored callback and the programmed
// answers go back to their defaults, and handles start at 10 again.
void ble_test_reset_worker(void) {
    g_worker = FakeWorker();
}

extern "C" {

// The callback is kept even when init_result makes the call fail; only exists follows the result.
bool ble_worker_init(BleConnectionStateChanged callback, void* context) {
    ++g_worker.init_count;
    g_worker.callback = callback;
    g_worker.callback_context = context;
    g_worker.exists = g_worker.init_result;
    return g_worker.init_result;
}

bool ble_worker_exists(void) {
    return g_worker.exists;
}

BleWorkerState ble_worker_get_state(void) {
    return g_worker.state;
}

void ble_worker_start(void) {
    ++g_worker.start_count;
    // A start in another state is counted but changes nothing. Tests choose the state reached
    // through state_after_start.
    if (g_worker.state == BleWorkerStateIdle) g_worker.state = g_worker.state_after_start;
}

void ble_worker_stop(void) {
    ++g_worker.stop_count;
    // The old state stays visible during the delay, so other threads can observe a stop still in
    // progress.
    if (g_worker.stop_delay_ms != 0) vorn_delay_ms(g_worker.stop_delay_ms);
    g_worker.state = BleWorkerStateIdle;
}

bool ble_worker_pairing_exists(void) {
    return g_worker.pairing;
}

bool ble_worker_forget_pairing(void) {
    // A refused forget leaves the pairing in place.
    if (g_worker.forget_result) g_worker.pairing = false;
    return g_worker.forget_result;
}

bool ble_worker_set_name(const char* name) {
    g_worker.names.push_back(name);
    return g_worker.set_name_result;
}

// Lays the service out as the radio would: declaration, value, and a CCCD for notify or indicate.
bool ble_worker_register_service(BleServiceObject* service) {
    if (!g_worker.register_result) return false;
    service->service_handler = service;
    service->handle = g_worker.next_handle;
    // h is the last handle used. With next_handle 10 the service takes 10, the first declaration
    // 11, its value 12 and, if properties has bit 0x10 or 0x20, its CCCD 13. A second
    // characteristic then has its value at 15; without that CCCD it would be 14.
    uint16_t h = g_worker.next_handle;
    for (uint8_t i = 0; i < service->config->char_count; ++i) {
        BleCharacteristicObject* c = service->chars[i];
        ble_characteristic_set_handle(c, (uint16_t)(h + 2));
        g_worker.registered_handles.push_back((uint16_t)(h + 2));
        h = (uint16_t)(h + 2);
        if ((c->descriptor->char_properties & 0x30u) != 0) {
            ble_characteristic_set_cccd_handle(c, (uint16_t)(h + 1));
            ++h;
        }
    }
    g_worker.next_handle = (uint16_t)(h + 1);
    return true;
}

void ble_worker_send(uint16_t handle, uint8_t size, const uint8_t* data, uint8_t cccd_value) {
    // Copies the bytes, so the record does not depend on the caller's buffer after the call.
    g_worker.sends.push_back({handle, Bytes(data, data + size), cccd_value});
}

void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    (void)cccd_value;
    g_worker.confirms.push_back(handle);
}

bool ble_worker_release_radio(void) {
    // Read before the stop, which sets the state to idle and would make the answer false every
    // time. The release also adds to stop_count.
    const bool active =
        g_worker.state == BleWorkerStateAdvertising || g_worker.state == BleWorkerStateConnected;
    ble_worker_stop();
    return active;
}

bool ble_worker_retake_radio(void) {
    return true;
}

}  // extern "C"
