// The radio's attribute database: how a built-in service is entered into it, and how the radio's own
// services are searched. The handle layout is fixed by the order of the calls: the service at its start
// handle h, then per characteristic its declaration, its value and, with Notify or Indicate, a CCCD.
#include "ble_worker_util.h"

#include <string.h>

#include "check.h"
#include "log.h"

namespace {

// Bluetooth's assigned types for the two attributes around a value: the characteristic declaration
// before it and the client characteristic configuration (CCCD) after it.
constexpr uint16_t kUuidCharacteristic = 0x2803;
constexpr uint16_t kUuidCccd = 0x2902;
constexpr uint8_t kNotifyOrIndicate = BLE_CHAR_PROP_NOTIFY | BLE_CHAR_PROP_INDICATE;
// Passed as config_bitmap for characteristic values and CCCDs; declarations are added with 0.
constexpr uint8_t kValueBitmap = 0x10;

// The record is cleared first, so the part of the union that a 16-bit value leaves unused is zero
// and not stack leftovers.
uuid_t uuid16(uint16_t value) {
    uuid_t uuid;
    memset(&uuid, 0, sizeof uuid);
    uuid.size = 2;
    uuid.val.val16 = value;
    return uuid;
}

// The value of a UUID record as the radio carries it in attribute data.
uint8_t uuid_value_bytes(const uuid_t* uuid, uint8_t* out) {
    // Low byte first: 0x2A01 becomes 01 2A. Any size other than 2 is written as 16 bytes, so out
    // needs room for 16.
    if (uuid->size == 2) {
        out[0] = (uint8_t)uuid->val.val16;
        out[1] = (uint8_t)(uuid->val.val16 >> 8);
        return 2;
    }
    memcpy(out, &uuid->val.val128, 16);
    return 16;
}

// The reverse of uuid_value_bytes, with length choosing the kind. The 16 bytes are copied as they
// stand, because attribute data already has the record's layout; the reordering in
// ble_worker_prepare_128bit_uuid applies to stored UUIDs only. Any other length gives false and a
// cleared record.
bool uuid_from_bytes(const uint8_t* bytes, uint16_t length, uuid_t* out) {
    memset(out, 0, sizeof *out);
    if (length == 2) {
        out->size = 2;
        out->val.val16 = (uint16_t)(bytes[0] | (bytes[1] << 8));
        return true;
    }
    if (length == 16) {
        out->size = 16;
        memcpy(&out->val.val128, bytes, 16);
        return true;
    }
    return false;
}

// The request (near 300 bytes) lives only for the call: the failure's log line is formatted after it is
// gone, not under it (not inlined, so that the two frames stay apart).
__attribute__((noinline)) int32_t submit_attribute(void* serv_handler, uint16_t handle, const uuid_t& type,
                                                   uint8_t property, const uint8_t* data, uint16_t length,
                                                   uint8_t config_bitmap) {
    rsi_ble_req_add_att_t request;
    memset(&request, 0, sizeof request);
    request.serv_handler = serv_handler;
    request.handle = handle;
    request.att_uuid = type;
    request.property = property;
    request.config_bitmap = config_bitmap;
    // A longer value is cut to the limit, so the copy cannot run past it.
    if (length > RSI_BLE_MAX_DATA_LEN) length = RSI_BLE_MAX_DATA_LEN;
    // A null value arrives here with length 0 and must not reach memcpy.
    if (length != 0) memcpy(request.data, data, length);
    request.data_len = length;
    return rsi_ble_add_attribute(&request);
}

int32_t add_attribute(void* serv_handler, uint16_t handle, const uuid_t& type, uint8_t property,
                      const uint8_t* data, uint16_t length, uint8_t config_bitmap) {
    const int32_t status =
        submit_attribute(serv_handler, handle, type, property, data, length, config_bitmap);
    // The cast prints a negative status as its 32-bit pattern: -2 appears as FFFFFFFE.
    if (status != 0) VORN_LOG_W(BLE_WORKER_TAG, "Status: %04lX", (unsigned long)(uint32_t)status);
    return status;
}

}  // namespace

// Turns 16 bytes, most significant first, into the record's fields. For the bytes 00 01 02 to 0F,
// data1 is 0x00010203, data2 is 0x0405, data3 is 0x0607 and data4 holds 09 08 0B 0A 0F 0E 0D 0C.
void ble_worker_prepare_128bit_uuid(const uint8_t b[16], uuid_t* out) {
    vorn_check(b != NULL && out != NULL);
    memset(out, 0, sizeof *out);
    out->size = 16;
    out->val.val128.data1 = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    out->val.val128.data2 = (uint16_t)((b[4] << 8) | b[5]);
    out->val.val128.data3 = (uint16_t)((b[6] << 8) | b[7]);
    // The second half is laid out as two 16-bit numbers and one 32-bit number, each low byte
    // first: bytes 8-9 and 10-11 swap in pairs, and 12-15 are reversed as four.
    const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
    for (uint32_t i = 0; i < 8; ++i) out->val.val128.data4[i] = b[order[i]];
}

// With a size other than 2 or 16 the record keeps size 0, which ble_compare_uuid matches with
// nothing, not even another empty record.
void ble_prepare_uuid(const Char_UUID_t* uuid, uint8_t size, uuid_t* out) {
    vorn_check(uuid != NULL && out != NULL);
    memset(out, 0, sizeof *out);
    if (size == 2) {
        out->size = 2;
        out->val.val16 = uuid->uuid16;
    } else if (size == 16) {
        ble_worker_prepare_128bit_uuid(uuid->uuid128, out);
    }
}

// Sizes are compared first, so a 16-bit UUID never equals its 128-bit long form. For 128 bits both
// records must have the same byte layout, since the memory is compared directly.
bool ble_compare_uuid(const uuid_t* a, const uuid_t* b) {
    vorn_check(a != NULL && b != NULL);
    if (a->size != b->size) return false;
    if (a->size == 2) return a->val.val16 == b->val.val16;
    if (a->size == 16) return memcmp(&a->val.val128, &b->val.val128, 16) == 0;
    return false;
}

uint16_t ble_worker_add_char_serv_att(void* serv_handler, uint16_t handle, uint8_t properties,
                                      uint16_t value_handle, const uuid_t* uuid) {
    vorn_check(uuid != NULL);
    // [properties, reserved 0, value handle LE, UUID]: 6 bytes for a 16-bit UUID, 20 for a 128-bit one.
    uint8_t data[20];
    data[0] = properties;
    data[1] = 0;
    data[2] = (uint8_t)value_handle;
    data[3] = (uint8_t)(value_handle >> 8);
    const uint8_t uuid_length = uuid_value_bytes(uuid, data + 4);
    // The declaration is itself read-only; the characteristic's own properties travel in data[0].
    add_attribute(serv_handler, handle, uuid16(kUuidCharacteristic), BLE_CHAR_PROP_READ, data,
                  (uint16_t)(4 + uuid_length), 0);
    return handle;
}

// The returned handle tells the caller whether a CCCD was added: it equals handle without one and
// handle + 1 with one.
uint16_t ble_worker_add_char_val_att(void* serv_handler, uint16_t handle, const uuid_t* uuid,
                                     uint8_t properties, const uint8_t* value, uint8_t length,
                                     uint8_t config_bitmap) {
    vorn_check(uuid != NULL);
    add_attribute(serv_handler, handle, *uuid, properties, value, value != NULL ? length : 0, config_bitmap);
    if ((properties & kNotifyOrIndicate) == 0) return handle;
    // A CCCD starts at zero, with notifications and indications both off until the peer writes it.
    const uint8_t zero[2] = {0, 0};
    add_attribute(serv_handler, (uint16_t)(handle + 1), uuid16(kUuidCccd),
                  BLE_CHAR_PROP_READ | BLE_CHAR_PROP_WRITE, zero, sizeof zero, kValueBitmap);
    return (uint16_t)(handle + 1);
}

// Handles are counted here, starting from the one the radio returns. With start handle 10, a first
// characteristic with Notify takes 11 (declaration), 12 (value) and 13 (CCCD); a second without it
// takes 14 and 15. service->chars must hold at least char_count entries.
bool ble_worker_util_register_service(BleServiceEntryDict* dict, BleServiceObject* service) {
    vorn_check(dict != NULL);
    vorn_check(service != NULL);
    const BleServiceDescriptor* config = service->config;
    uuid_t service_uuid;
    ble_prepare_uuid(&config->uuid, config->uuid_size, &service_uuid);
    rsi_ble_resp_add_serv_t response;
    memset(&response, 0, sizeof response);
    // A refused service leaves both the service object and dict untouched.
    if (rsi_ble_add_service(service_uuid, &response) != 0) return false;
    service->service_handler = response.serv_handler;
    service->handle = response.start_handle;
    uint16_t h = response.start_handle;
    for (uint8_t i = 0; i < config->char_count; ++i) {
        BleCharacteristicObject* characteristic = service->chars[i];
        const BleCharacteristicDescriptor* d = characteristic->descriptor;
        uuid_t uuid;
        ble_prepare_uuid(&d->uuid, d->uuid_size, &uuid);
        // Needed before the declaration is added, because the declaration carries the handle of
        // the value that follows it.
        const uint16_t value_handle = (uint16_t)(h + 2);
        ble_worker_add_char_serv_att(response.serv_handler, (uint16_t)(h + 1), d->char_properties,
                                     value_handle, &uuid);
        ble_characteristic_set_handle(characteristic, value_handle);
        h = ble_worker_add_char_val_att(response.serv_handler, value_handle, &uuid, d->char_properties,
                                        ble_characteristic_get_data(characteristic),
                                        ble_characteristic_get_data_size(characteristic), kValueBitmap);
        // The value and its CCCD share one entry, so a lookup by either handle leads to the same
        // service and characteristic index.
        const BleServiceEntry entry = {service, d->intercom_index};
        ble_service_entry_dict_set(dict, value_handle, entry);
        // h has moved past the value only when a CCCD was added. It then stays on the last used
        // handle, from which the next characteristic counts.
        if (h != value_handle) {
            ble_characteristic_set_cccd_handle(characteristic, h);
            ble_service_entry_dict_set(dict, h, entry);
        }
    }
    return true;
}

// Attribute types are not available from the read, so the walk infers each attribute's role from
// its position and data length. A match returns the value handle named in the declaration, without
// reading the value itself.
bool ble_find_characteristic_value_handle_by_uuid(const uuid_t* uuid, uint16_t last_handle,
                                                  uint16_t* out_handle) {
    vorn_check(uuid != NULL && out_handle != NULL);
    // State 0: a service declaration or a characteristic declaration is expected; 1: a characteristic
    // declaration; 2: at a value with a CCCD after it; 3: at the last attribute of a characteristic.
    uint8_t state = 0;
    bool match = false;
    uint16_t handle = 1;
    while (handle <= last_handle) {
        rsi_ble_resp_local_att_value_t response;
        // An unreadable handle is skipped with the state kept, so a gap does not lose the place in
        // the sequence.
        if (rsi_ble_get_local_att_value(handle, &response) != 0 || response.handle == 0) {
            ++handle;
            continue;
        }
        if (state == 0) {
            const uint16_t n = response.data_len;
            // A service declaration holds just a UUID, whereas a characteristic declaration has 3
            // more bytes in front, making 5 or 19. Other lengths fall through and are tried as a
            // characteristic declaration in the same pass.
            if (n == 2 || n == 16 || n == 32) {
                uuid_t service_uuid;
                match =
                    uuid_from_bytes(response.data, n, &service_uuid) && ble_compare_uuid(&service_uuid, uuid);
                state = 1;
                ++handle;
                continue;
            }
            state = 1;
        }
        if (state == 1) {
            // Too short for properties, value handle and a 16-bit UUID (1 + 2 + 2 bytes), so the
            // walk starts over at the next handle.
            if (response.data_len < 5) {
                state = 0;
                ++handle;
                continue;
            }
            const uint8_t properties = response.data[0];
            const uint16_t value_handle = (uint16_t)(response.data[1] | (response.data[2] << 8));
            uuid_t char_uuid;
            match = uuid_from_bytes(response.data + 3, (uint16_t)(response.data_len - 3), &char_uuid) &&
                    ble_compare_uuid(&char_uuid, uuid);
            if (match) {
                *out_handle = value_handle;
                return true;
            }
            // A value handle behind us would walk in circles.
            if (value_handle <= handle) {
                state = 0;
                ++handle;
                continue;
            }
            // Jumps straight to the value. With the declaration at 2 and its value at 3, Notify
            // gives state 2 at 3, state 3 at the CCCD on 4, and state 0 at 5; without Notify or
            // Indicate, state 0 comes at 4.
            handle = value_handle;
            state = (properties & kNotifyOrIndicate) != 0 ? 2 : 3;
            continue;
        }
        state = state == 2 ? 3 : 0;
        ++handle;
    }
    VORN_LOG_I(BLE_UTIL_TAG, "Exit");
    return match;
}

bool ble_worker_util_set_gap_appearance(void) {
    const uuid_t appearance = uuid16(BLE_GAP_APPEARANCE_UUID);
    uint16_t handle = 0;
    if (!ble_find_characteristic_value_handle_by_uuid(&appearance, BLE_GAP_APPEARANCE_SEARCH_LAST_HANDLE,
                                                      &handle))
        return false;
    // The value 0x00C0, low byte first as attribute data requires.
    const uint8_t value[2] = {0xC0, 0x00};
    return rsi_ble_set_local_att_value(handle, sizeof value, value) == 0;
}
