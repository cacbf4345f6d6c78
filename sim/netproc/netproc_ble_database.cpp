// The BLE controller's local attribute database (netproc_ble.h): the controller's own GAP and GATT
// services, the firmware's services and attributes in handle order, and their values.
#include <string.h>

#include <mutex>

#include "netproc/netproc_ble.h"
#include "netproc_ble_internal.h"

namespace netproc_ble_internal {

// Keeps the attribute table in the shared state g: one array sorted by handle, without duplicates.
// populate_locked empties the controller and lays down its own services at fixed handles; the
// firmware then adds a service, gets its start handle back and adds attributes under it. Both
// paths end in insert_locked, which keeps the order and tracks the highest handle, from which the
// next service's start is taken. Values are later read and replaced by handle. The extern "C"
// calls take g.lock themselves, so code already holding it must use the _locked helpers instead.
NetprocBleUuid uuid16(uint16_t value) {
    NetprocBleUuid uuid = {};
    uuid.size = 2;
    uuid.bytes[0] = (uint8_t)value;
    uuid.bytes[1] = (uint8_t)(value >> 8);
    return uuid;
}

// The size is compared too, so a 16-byte UUID that begins with the same two bytes does not match.
bool is_uuid16(const NetprocBleUuid& uuid, uint16_t value) {
    return uuid.size == 2 && uuid.bytes[0] == (uint8_t)value && uuid.bytes[1] == (uint8_t)(value >> 8);
}

// Handles may have gaps, so this searches instead of indexing by handle. The pointer leads into
// g.attributes, where an insertion shifts records: use it only while g.lock stays held, and not
// after insert_locked.
NetprocBleAttribute* find_locked(uint16_t handle) {
    for (size_t i = 0; i < g.count; ++i)
        if (g.attributes[i].handle == handle) return &g.attributes[i];
    return nullptr;
}

namespace {

// A zero or taken handle is refused before the capacity is looked at, so a duplicate in a full
// table reports INVALID_HANDLE, not DATABASE_FULL.
int32_t insert_locked(const NetprocBleAttribute& attribute) {
    if (attribute.handle == 0 || find_locked(attribute.handle) != nullptr) return NETPROC_BLE_INVALID_HANDLE;
    if (g.count == NETPROC_BLE_ATTRIBUTES_MAX) return NETPROC_BLE_DATABASE_FULL;
    size_t at = g.count;
    // Opens a gap from the end: with handles 1, 2, 5 and a new 3, the record for 5 moves from
    // index 2 to 3 and the new one lands at index 2.
    while (at > 0 && g.attributes[at - 1].handle > attribute.handle) {
        g.attributes[at] = g.attributes[at - 1];
        --at;
    }
    g.attributes[at] = attribute;
    ++g.count;
    // Only ever raised here, so filling a gap below the highest handle does not make a later
    // service start on a taken one.
    if (attribute.handle > g.last_handle) g.last_handle = attribute.handle;
    return NETPROC_BLE_OK;
}

// The length is not checked here: callers must keep it within the value array.
void put_locked(uint16_t handle, uint16_t service, const NetprocBleUuid& type, uint8_t property,
                const uint8_t* data, uint16_t length) {
    NetprocBleAttribute a = {};
    a.handle = handle;
    a.service_start = service;
    a.type = type;
    a.property = property;
    a.length = length;
    if (length != 0) memcpy(a.value, data, length);
    insert_locked(a);
}

// A standard characteristic declaration: [properties, value handle LE, 16-bit UUID LE].
void put_declaration_locked(uint16_t handle, uint16_t service, uint8_t properties, uint16_t uuid) {
    // The value handle is always the next one up, so the value must be put at handle + 1. For
    // handle 2, properties 0x02 and UUID 0x2A00 the bytes are 02 03 00 00 2A.
    const uint8_t value[5] = {properties, (uint8_t)(handle + 1), (uint8_t)((handle + 1) >> 8), (uint8_t)uuid,
                              (uint8_t)(uuid >> 8)};
    put_locked(handle, service, uuid16(0x2803), 0x02, value, sizeof value);
}

}  // namespace

// The controller's own services, present before the firmware adds any.
void populate_locked() {
    clear_locked();
    const uint8_t gap[2] = {0x00, 0x18};
    const uint8_t gatt[2] = {0x01, 0x18};
    const char name[] = "KELU Pane";
    const uint8_t zero[4] = {0, 0, 0, 0};
    put_locked(1, 1, uuid16(0x2800), 0x02, gap, 2);
    put_declaration_locked(2, 1, 0x02, 0x2A00);
    // The length leaves out the terminating NUL: the value is the nine characters alone.
    put_locked(3, 1, uuid16(0x2A00), 0x02, (const uint8_t*)name, sizeof name - 1);
    // Without these two, handles 4 and 5 stay empty; the second service still starts at 6, so the
    // other handles do not move.
    if (!g.without_appearance) {
        put_declaration_locked(4, 1, 0x02, 0x2A01);
        put_locked(5, 1, uuid16(0x2A01), 0x02, zero, 2);
    }
    put_locked(6, 6, uuid16(0x2800), 0x02, gatt, 2);
    put_declaration_locked(7, 6, 0x20, 0x2A05);
    put_locked(8, 6, uuid16(0x2A05), 0x20, zero, 4);
    put_locked(9, 6, uuid16(0x2902), 0x0A, zero, 2);
    // Fixes the border between the controller's handles and the firmware's: the first added
    // service starts one above it, and netproc_ble_add_attribute refuses services at or below it.
    g.last_handle = NETPROC_BLE_OWN_LAST_HANDLE;
}

}  // namespace netproc_ble_internal

using namespace netproc_ble_internal;

extern "C" {

int32_t netproc_ble_add_service(const NetprocBleUuid* uuid, uint16_t* start_handle) {
    if (uuid == nullptr || start_handle == nullptr || (uuid->size != 2 && uuid->size != 16))
        return NETPROC_BLE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    // After handle 0xFFFF the sum wraps to 0, which insert_locked refuses as an invalid handle;
    // *start_handle is written only on success.
    const uint16_t start = (uint16_t)(g.last_handle + 1);
    NetprocBleAttribute a = {};
    a.handle = start;
    a.service_start = start;
    a.type = uuid16(0x2800);
    a.property = 0x02;
    a.length = uuid->size;
    memcpy(a.value, uuid->bytes, uuid->size);
    const int32_t status = insert_locked(a);
    if (status == NETPROC_BLE_OK) *start_handle = start;
    return status;
}

// The caller chooses the handle, and it need not be the next free one: insert_locked sorts it in,
// and a higher one pushes up the start of the next service.
int32_t netproc_ble_add_attribute(uint16_t service_start, uint16_t handle, const NetprocBleUuid* type,
                                  uint8_t property, const uint8_t* data, uint16_t length,
                                  uint8_t config_bitmap) {
    if (type == nullptr || (type->size != 2 && type->size != 16) || length > NETPROC_BLE_VALUE_MAX ||
        (length != 0 && data == nullptr))
        return NETPROC_BLE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    // Only into a service the firmware added, after its declaration.
    const NetprocBleAttribute* service = find_locked(service_start);
    if (service == nullptr || !is_uuid16(service->type, 0x2800) ||
        service_start <= NETPROC_BLE_OWN_LAST_HANDLE || handle <= service_start)
        return NETPROC_BLE_INVALID_HANDLE;
    NetprocBleAttribute a = {};
    a.handle = handle;
    a.service_start = service_start;
    a.type = *type;
    a.property = property;
    a.config_bitmap = config_bitmap;
    if (is_uuid16(*type, 0x2803)) {
        // [properties, reserved, value handle LE, UUID of 2 or 16 bytes] -> the standard form.
        if ((length != 6 && length != 20) || data[1] != 0) return NETPROC_BLE_INVALID_PARAMETER;
        a.value[0] = data[0];
        // Drops the reserved byte: 02 00 0B 00 37 2A is stored as 02 0B 00 37 2A, length 5. A
        // 20-byte input with a 16-byte UUID becomes 19.
        memcpy(a.value + 1, data + 2, length - 2u);
        a.length = (uint16_t)(length - 1);
    } else {
        a.length = length;
        if (length != 0) memcpy(a.value, data, length);
    }
    return insert_locked(a);
}

// The caller's buffer size is not passed in, so out must have room for the longest value,
// NETPROC_BLE_VALUE_MAX bytes.
int32_t netproc_ble_get_value(uint16_t handle, uint8_t* out, uint16_t* length) {
    if (out == nullptr || length == nullptr) return NETPROC_BLE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    const NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NETPROC_BLE_INVALID_HANDLE;
    memcpy(out, a->value, a->length);
    *length = a->length;
    return NETPROC_BLE_OK;
}

int32_t netproc_ble_set_value(uint16_t handle, const uint8_t* data, uint16_t length) {
    if (length > NETPROC_BLE_VALUE_MAX || (length != 0 && data == nullptr))
        return NETPROC_BLE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(g.lock);
    if (!g.running) return NETPROC_BLE_NOT_INITIALISED;
    NetprocBleAttribute* a = find_locked(handle);
    if (a == nullptr) return NETPROC_BLE_INVALID_HANDLE;
    if (length != 0) memcpy(a->value, data, length);
    // The value and its length are both in place before notify_phone_locked is handed the record.
    // A length of 0 leaves the value empty.
    a->length = length;
    notify_phone_locked(*a);
    return NETPROC_BLE_OK;
}

// Returns the full count even when max is smaller, so a result above max tells the caller the copy
// was cut short. It also answers while the controller is stopped.
size_t netproc_ble_database(NetprocBleAttribute* out, size_t max) {
    std::lock_guard<std::mutex> lk(g.lock);
    for (size_t i = 0; i < g.count && i < max; ++i) out[i] = g.attributes[i];
    return g.count;
}

void netproc_ble_set_without_appearance(bool without) {
    std::lock_guard<std::mutex> lk(g.lock);
    // Only the flag changes; attributes already in the table stay until populate_locked next runs.
    g.without_appearance = without;
}

}  // extern "C"
