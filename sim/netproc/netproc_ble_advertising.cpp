// The BLE controller's advertising (netproc_ble.h): its name, addresses, advertising and scan response
// data, and the advertising a phone's scan sees.
#include <string.h>

#include <mutex>

#include "chip_sdk/rsi_ble.h"
#include "netproc/netproc_ble.h"
#include "netproc/netproc_info.h"
#include "netproc_ble_internal.h"

using namespace netproc_ble_internal;

namespace {

constexpr int32_t kConnectionExists = 0x4E0D;

}  // namespace

extern "C" {

// The name is kept twice, in g.name and as the value of attribute 3, and both change here so that
// a phone's read agrees with netproc_ble_get_name. A name that is too long is cut, not refused.
int32_t netproc_ble_set_name(const char* name) {
    if (name == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    // strncpy pads a short name with zeros, so nothing of a longer earlier name stays behind, but
    // it does not terminate a name that fills the whole count; the next line does.
    strncpy(g.name, name, sizeof g.name - 1);
    g.name[sizeof g.name - 1] = 0;
    NetprocBleAttribute* device_name = find_locked(3);
    if (device_name != nullptr) {
        device_name->length = (uint16_t)strlen(g.name);
        memcpy(device_name->value, g.name, device_name->length);
    }
    return NETPROC_BLE_OK;
}

// Only stored here. Advertising that already runs keeps the address chosen at its start, so a new
// one shows from the next start.
int32_t netproc_ble_set_random_address(const uint8_t address[6]) {
    if (address == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    memcpy(g.random_address, address, 6);
    return NETPROC_BLE_OK;
}

// A change during advertising is seen at once, because each phone scan copies g.adv_data afresh.
int32_t netproc_ble_set_advertise_data(const uint8_t* data, uint16_t length) {
    if (length > sizeof g.adv_data || (length != 0 && data == nullptr)) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    memcpy(g.adv_data, data, length);
    g.adv_length = (uint8_t)length;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_start_advertising(const NetprocBleAdvertising* parameters) {
    if (parameters == nullptr || parameters->own_addr_type > 3 || parameters->filter_type > 3 ||
        parameters->interval_min > parameters->interval_max || (parameters->channel_map & 7) == 0)
        return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    if (g.link.connected) return kConnectionExists;  // one link only
    g.adv = *parameters;
    g.advertising = true;
    // The address the phone sees: a resolvable private one when asked and a local IRK is in the list.
    const ListEntry* entry = nullptr;
    // The first entry with a non-zero local IRK wins; an all-zero one cannot make a resolvable
    // address and is passed over.
    for (size_t i = 0; i < g.resolving_count && entry == nullptr; ++i)
        if (!all_zero(g.resolving[i].local_irk, 16)) entry = &g.resolving[i];
    uint8_t public_address[6];
    netproc_info_get_ble_address(public_address);
    // Types 2 and 3 ask for a resolvable address. With resolution off or no usable IRK, 3 falls
    // back to the random address and 2 to the public one.
    if (parameters->own_addr_type >= 2 && g.resolution && entry != nullptr) {
        make_rpa(entry->local_irk, g.adv_address);
        g.adv_address_type = 1;
    } else if (parameters->own_addr_type == 1 || parameters->own_addr_type == 3) {
        memcpy(g.adv_address, g.random_address, 6);
        g.adv_address_type = 1;
    } else {
        memcpy(g.adv_address, public_address, 6);
        g.adv_address_type = 0;
    }
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_stop_advertising(void) {
    BLE_RUNNING_OR_FAIL();
    g.advertising = false;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_scan_response_data(const uint8_t* data, uint16_t length) {
    if (length > sizeof g.scan_rsp || (length != 0 && data == nullptr)) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    memcpy(g.scan_rsp, data, length);
    g.scan_rsp_length = (uint8_t)length;
    return NETPROC_BLE_OK;
}

// The zeroed fields mean the public address and no accept-list filter. Both interval limits are
// 0x100, that is 256 units of 0.625 ms or 160 ms, and channel map 7 uses all three advertising
// channels.
int32_t netproc_ble_start_advertising_default(void) {
    NetprocBleAdvertising p = {};
    p.adv_type = RSI_BLE_ADV_TYPE_CONNECTABLE;
    p.interval_min = 0x100;
    p.interval_max = 0x100;
    p.channel_map = 7;
    return netproc_ble_start_advertising(&p);
}

// A name longer than the buffer is cut to size - 1 characters, and length tells the cut length: a
// size of 1 gives an empty string and 0.
int32_t netproc_ble_get_name(char* out, size_t size, uint8_t* length) {
    if (out == nullptr || size == 0 || length == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    size_t n = strlen(g.name);
    if (n > size - 1) n = size - 1;
    memcpy(out, g.name, n);
    out[n] = 0;
    *length = (uint8_t)n;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_device_state(uint8_t* state) {
    if (state == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    BLE_RUNNING_OR_FAIL();
    *state = (uint8_t)((g.advertising ? NETPROC_BLE_DEVICE_ADVERTISING : 0u) |
                       (g.link.connected ? NETPROC_BLE_DEVICE_CONNECTED : 0u));
    return NETPROC_BLE_OK;
}

}  // extern "C"
