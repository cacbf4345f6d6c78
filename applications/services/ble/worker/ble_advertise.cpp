// The advertising data (ble_advertise.h). Elements are length, type, data, as the Bluetooth Core document
// lays out advertising data (Core 5.3 Vol 3 Part C 11; the types in the Supplement, Part A 1).
#include "ble_advertise.h"

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "chip_sdk/rsi_ble.h"
#include "log.h"

namespace {

const uint8_t advertise_config_template[BLE_ADVERTISE_TEMPLATE_SIZE] = {
    0x02,
    0x01,
    0x06,  // flags
    0x03,
    0x19,
    0x80,
    0x08,  // appearance 0x0880
    0x03,
    0xFF,
    (uint8_t)BLE_ADVERTISE_COMPANY_ID,
    (uint8_t)(BLE_ADVERTISE_COMPANY_ID >> 8),  // manufacturer
    0x03,
    0x02,
    0x8A,
    0x30,  // service class 0x308A
    0x01,
    0x09,  // local name
};

constexpr size_t kNameLengthOffset = 15;
constexpr size_t kNameOffset = 17;

// How many of the first `limit` bytes of name end on a character boundary (UTF-8 continuation bytes are
// 10xxxxxx), so a cut never leaves half a character in the advertisement.
size_t ble_advertise_cut(const char* name, size_t limit) {
    size_t cut = limit;
    while (cut > 0 && ((uint8_t)name[cut] & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

BleAdvertiseContext* ble_advertise_alloc(void) {
    BleAdvertiseContext* context = (BleAdvertiseContext*)calloc(1, sizeof(BleAdvertiseContext));
    vorn_check(context != NULL);
    context->lock = vorn_mutex_alloc(VornMutexTypeNormal);
    memcpy(context->advertise_config, advertise_config_template, sizeof advertise_config_template);
    context->actual_size = BLE_ADVERTISE_TEMPLATE_SIZE;
    return context;
}

void ble_advertise_set_name(BleAdvertiseContext* context, const char* name) {
    vorn_check(context != NULL);
    vorn_check(name != NULL);
    vorn_mutex_acquire(context->lock, VornWaitForever);
    char shown[BLE_ADVERTISE_NAME_MAX + 1];
    size_t size = strlen(name);
    if (size > BLE_ADVERTISE_NAME_MAX) {
        const size_t kept = ble_advertise_cut(name, BLE_ADVERTISE_NAME_MAX - 3);
        memcpy(shown, name, kept);
        memcpy(shown + kept, "...", 3);
        size = kept + 3;
    } else {
        memcpy(shown, name, size);
    }
    shown[size] = 0;
    VORN_LOG_I(BLE_ADVERTISE_TAG, "New device name: %s, size: %d", shown, (int)size);
    context->advertise_config[kNameLengthOffset] = (uint8_t)(size + 1);
    memset(context->advertise_config + kNameOffset, 0, BLE_ADVERTISE_NAME_MAX);
    memcpy(context->advertise_config + kNameOffset, shown, size);
    context->actual_size = kNameOffset + size;
    vorn_mutex_release(context->lock);
}

void ble_advertise_refresh_data(BleAdvertiseContext* context) {
    vorn_check(context != NULL);
    vorn_mutex_acquire(context->lock, VornWaitForever);
    if (rsi_ble_set_advertise_data(context->advertise_config, (uint16_t)context->actual_size) != 0)
        VORN_LOG_W(BLE_ADVERTISE_TAG, "Failed to set advertise data");
    vorn_mutex_release(context->lock);
}

void ble_advertise_print_data(BleAdvertiseContext* context) {
    vorn_check(context != NULL);
    vorn_mutex_acquire(context->lock, VornWaitForever);
    const uint8_t* c = context->advertise_config;
    VORN_LOG_I(BLE_ADVERTISE_TAG, "Flags: %d", c[2]);
    VORN_LOG_I(BLE_ADVERTISE_TAG, "Appearance: %04X", (unsigned)(c[5] | c[6] << 8));
    VORN_LOG_I(BLE_ADVERTISE_TAG, "Manufacturer: %04X", (unsigned)(c[9] | c[10] << 8));
    const int name_size = (int)(context->actual_size - kNameOffset);
    VORN_LOG_I(BLE_ADVERTISE_TAG, "Local name: %.*s, size: %d", name_size, (const char*)c + kNameOffset,
               c[kNameLengthOffset]);
    vorn_mutex_release(context->lock);
}
