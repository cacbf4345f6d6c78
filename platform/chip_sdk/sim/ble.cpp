// Simulator stand-ins of the chip SDK's BLE attribute-database calls, over the simulated network
// processor's BLE controller (sim/netproc). Each is a command on the processor's command path, so it is in
// the call log, waits its turn and its latency, and can be failed or stalled by name.
#include <string.h>

#include "chip_sdk/rsi_ble.h"
#include "netproc/netproc.h"
#include "netproc/netproc_ble.h"
#include "netproc/netproc_calls.h"

namespace {

const char* const kCalls[] = {
    "rsi_ble_add_service",
    "rsi_ble_add_attribute",
    "rsi_ble_get_local_att_value",
    "rsi_ble_set_local_att_value",
};
const bool g_declared = [] {
    netproc_calls_declare(kCalls, sizeof kCalls / sizeof *kCalls);
    return true;
}();

bool to_controller(const uuid_t& uuid, NetprocBleUuid* out) {
    memset(out, 0, sizeof *out);
    if (uuid.size == 2) {
        out->size = 2;
        out->bytes[0] = (uint8_t)uuid.val.val16;
        out->bytes[1] = (uint8_t)(uuid.val.val16 >> 8);
        return true;
    }
    if (uuid.size == 16) {
        out->size = 16;
        memcpy(out->bytes, &uuid.val.val128, 16);
        return true;
    }
    return false;
}

// For the call log: a 16-bit UUID as its number, a 128-bit one by its first word.
unsigned long uuid_word(const uuid_t& uuid) {
    return uuid.size == 2 ? (unsigned long)uuid.val.val16 : (unsigned long)uuid.val.val128.data1;
}

}  // namespace

extern "C" {

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_add_service", true, "uuid_size=%u uuid=%08lX",
                           (unsigned)service_uuid.size, uuid_word(service_uuid))) {
        NetprocBleUuid uuid;
        uint16_t start = 0;
        if (response == nullptr || !to_controller(service_uuid, &uuid)) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            status = netproc_ble_add_service(&uuid, &start);
            if (status == NETPROC_BLE_OK) {
                // The service's handle for later calls is its start handle, as a token.
                response->serv_handler = (void*)(uintptr_t)start;
                response->start_handle = start;
            }
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* request) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_add_attribute", true,
                           "handle=%u type_size=%u type=%08lX property=0x%02X length=%u bitmap=0x%02X",
                           request != nullptr ? (unsigned)request->handle : 0u,
                           request != nullptr ? (unsigned)request->att_uuid.size : 0u,
                           request != nullptr ? uuid_word(request->att_uuid) : 0ul,
                           request != nullptr ? (unsigned)request->property : 0u,
                           request != nullptr ? (unsigned)request->data_len : 0u,
                           request != nullptr ? (unsigned)request->config_bitmap : 0u)) {
        NetprocBleUuid type;
        if (request == nullptr || !to_controller(request->att_uuid, &type)) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            status = netproc_ble_add_attribute((uint16_t)(uintptr_t)request->serv_handler, request->handle,
                                               &type, request->property, request->data, request->data_len,
                                               request->config_bitmap);
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_ble_get_local_att_value(uint16_t handle, rsi_ble_resp_local_att_value_t* response) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_get_local_att_value", true, "handle=%u", (unsigned)handle)) {
        if (response == nullptr) {
            status = NETPROC_BLE_INVALID_PARAMETER;
        } else {
            memset(response, 0, sizeof *response);
            uint16_t length = 0;
            status = netproc_ble_get_value(handle, response->data, &length);
            if (status == NETPROC_BLE_OK) {
                response->handle = handle;
                response->data_len = length;
            }
        }
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

int32_t rsi_ble_set_local_att_value(uint16_t handle, uint16_t data_len, const uint8_t* data) {
    NetprocCall call;
    int32_t status = NETPROC_BLE_OK;
    if (netproc_call_begin(&call, "rsi_ble_set_local_att_value", true, "handle=%u length=%u",
                           (unsigned)handle, (unsigned)data_len)) {
        status = netproc_ble_set_value(handle, data, data_len);
    }
    return (int32_t)netproc_call_end(&call, (uint32_t)status);
}

}  // extern "C"
