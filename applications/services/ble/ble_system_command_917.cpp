// The system commands' request handlers on this radio. They run on "BleSrv" under the BLE lock; an answer
// is the mailbox frame, changed as each command needs, sent back as a System Response.
#include <string.h>

#include "ble_i.h"
#include "check.h"
#include "log.h"
#include "worker/ble_worker.h"

namespace {

// Enable, ForgetPairing and SetDeviceName need the worker the system Init creates.
bool ble_command_worker_needed(const BleIntercomFrameGeneric* frame) {
    if (ble_worker_exists()) return true;
    VORN_LOG_W(BLE_TAG, "Command dropped: %u/%u", (unsigned)frame->header.command,
               (unsigned)frame->header.frame_type);
    return false;
}

// While a radio tool holds the processor, a command that needs the radio is answered as failed (with the
// status byte where the answer carries one).
bool ble_command_refused_while_lent(Ble* ble, BleIntercomFrameGeneric* frame, bool with_status) {
    if (!ble->radio_lent) return false;
    VORN_LOG_W(BLE_TAG, "Command %u refused: the radio is lent to a tool", (unsigned)frame->header.command);
    frame->header.result = 0;
    frame->header.data_size = with_status ? 1 : 0;
    if (with_status) frame->data[0] = ble->status;
    (void)ble_command_response_process(frame, ble);
    return true;
}

BleServiceStatus ble_command_idle_status(void) {
    return ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
}

}  // namespace

bool ble_command_init_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = (Ble*)context;
    vorn_check(ble != NULL);
    if (ble_command_refused_while_lent(ble, frame, false)) return true;
    bool result = true;
    if (!ble_worker_exists()) result = ble_worker_init(ble_connection_changed_callback, ble);
    // A radio that cannot be set up leaves the service in error; the rest of the device runs on.
    if (!result && ble->status != BleServiceStatusError) {
        vorn_string_set_str(ble->error, "Radio set-up failed");
        ble->status = BleServiceStatusError;
    }
    // Only a service that has not gone further may be moved to Ready by the services' Inits.
    if (ble->status == BleServiceStatusReset)
        ble_set_service_post_process_callback(ble, ble_service_init_wait_callback);
    // The answer says whether the worker exists, not whatever the host put in its request.
    frame->header.result = result ? 1 : 0;
    return ble_command_response_process(frame, ble);
}

bool ble_command_deinit_request(BleIntercomFrameGeneric* frame, void* context) {
    (void)frame;
    Ble* ble = (Ble*)context;
    vorn_check(ble != NULL);
    if (ble_worker_exists()) ble_worker_stop();
    if (ble->status != BleServiceStatusError) {
        vorn_string_set_str(ble->error, "Intercom error");
        ble->status = BleServiceStatusError;
        if (__atomic_load_n(&ble->services_published, __ATOMIC_ACQUIRE)) {
            for (uint32_t i = 0; i < BleServiceIndexCount; ++i) ble_service_deinit(ble->services[i]);
        }
    }
    return true;
}

bool ble_command_enable_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = (Ble*)context;
    vorn_check(ble != NULL);
    if (!ble_command_worker_needed(frame)) return false;
    if (ble_command_refused_while_lent(ble, frame, true)) return true;
    ble_worker_start();
    // Report what the radio does: a worker that could not start advertising (a phone is connected, or it
    // is in error) leaves the status as it was.
    switch (ble_worker_get_state()) {
        case BleWorkerStateAdvertising:
            ble->status = ble_command_idle_status();
            break;
        case BleWorkerStateConnected:
            ble->status = BleServiceStatusConnected;
            break;
        default:
            break;
    }
    frame->header.result = 1;
    frame->header.data_size = 1;
    frame->data[0] = ble->status;
    return ble_command_response_process(frame, ble);
}

bool ble_command_disable_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = (Ble*)context;
    vorn_check(ble != NULL);
    ble->resume_advertising = false;  // also after a radio tool
    if (ble_worker_exists()) ble_worker_stop();
    if (ble->status == BleServiceStatusError) return true;
    ble->status = BleServiceStatusReady;
    frame->header.result = 1;
    frame->header.data_size = 0;
    return ble_command_response_process(frame, ble);
}

bool ble_command_get_status_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = (Ble*)context;
    vorn_check(ble != NULL);
    BleState state;
    state.status = ble->status;
    memcpy(state.remote_device_address, ble->remote_device_address, sizeof state.remote_device_address);
    frame->header.result = 1;
    frame->header.data_size = sizeof state;
    memcpy(frame->data, &state, sizeof state);
    return ble_command_response_process(frame, ble);
}

bool ble_command_forget_pairing_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = (Ble*)context;
    vorn_check(ble != NULL);
    if (!ble_command_worker_needed(frame)) return false;
    if (ble_command_refused_while_lent(ble, frame, false)) return true;
    bool result = ble_worker_forget_pairing();
    // Nothing to forget is what the host asked for.
    if (!result && !ble_worker_pairing_exists()) result = true;
    // Advertising is open now: the status must not go on saying the device waits for its bonded phone.
    if (ble->status == BleServiceStatusConnectable && !ble_worker_pairing_exists())
        ble->status = BleServiceStatusAdvertising;
    frame->header.result = result ? 1 : 0;
    return ble_command_response_process(frame, ble);
}

bool ble_command_set_device_name_request(BleIntercomFrameGeneric* frame, void* context) {
    Ble* ble = (Ble*)context;
    vorn_check(ble != NULL);
    if (!ble_command_worker_needed(frame)) return false;
    if (ble_command_refused_while_lent(ble, frame, false)) return true;
    // Exactly data_size bytes at most: the mailbox may still hold a longer earlier frame's bytes.
    const size_t limit = frame->header.data_size;
    size_t length = 0;
    while (length < limit && frame->data[length] != 0) ++length;
    memcpy(ble->device_name, frame->data, length);
    ble->device_name[length] = 0;
    const bool result = ble_worker_set_name(ble->device_name);
    frame->header.result = result ? 1 : 0;
    return ble_command_response_process(frame, ble);
}
