// The BLE controller of the simulated network processor: for now its local attribute database. It exists
// while the processor runs: a start fills in the controller's own GAP and GATT services (handles 1 to 9),
// a stop forgets everything, services included.
//
// UUIDs are kept as the radio got them: a size (2 or 16) and the value's bytes in memory order (a 16-bit
// UUID little-endian; a 128-bit one as the SDK's record lays it out). Characteristic declarations are kept
// in their standard form [properties, value handle LE, UUID], which is what a read returns: the SDK's add
// form carries a reserved byte after the properties, which the controller drops.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETPROC_BLE_VALUE_MAX 240u
#define NETPROC_BLE_ATTRIBUTES_MAX 128u

/** Statuses of the controller; nonzero is a refusal. */
#define NETPROC_BLE_OK 0
#define NETPROC_BLE_NOT_INITIALISED 0x4E01
#define NETPROC_BLE_INVALID_HANDLE 0x4A01
#define NETPROC_BLE_INVALID_PARAMETER 0x4A0D
#define NETPROC_BLE_DATABASE_FULL 0x4A0B

/** The controller's own services at start: GAP at 1 (Device Name 3, Appearance 5), GATT at 6. */
#define NETPROC_BLE_GAP_APPEARANCE_HANDLE 5u
#define NETPROC_BLE_OWN_LAST_HANDLE 9u

typedef struct {
    uint8_t size; /**< 2 or 16 */
    uint8_t bytes[16];
} NetprocBleUuid;

typedef struct {
    uint16_t handle;
    uint16_t service_start; /**< the service declaration it belongs to */
    NetprocBleUuid type;    /**< 0x2800 service, 0x2803 declaration, 0x2902 CCCD, else a value */
    uint8_t property;
    uint8_t config_bitmap;
    uint16_t length;
    uint8_t value[NETPROC_BLE_VALUE_MAX];
} NetprocBleAttribute;

// Firmware side (the chip SDK's stand-ins, on the caller's context).
int32_t netproc_ble_add_service(const NetprocBleUuid* uuid, uint16_t* start_handle);
int32_t netproc_ble_add_attribute(uint16_t service_start, uint16_t handle, const NetprocBleUuid* type,
                                  uint8_t property, const uint8_t* data, uint16_t length,
                                  uint8_t config_bitmap);
int32_t netproc_ble_get_value(uint16_t handle, uint8_t* out, uint16_t* length);
int32_t netproc_ble_set_value(uint16_t handle, const uint8_t* data, uint16_t length);

// Host side (tests, the control socket).
/** Copies the attributes in handle order into out (at most max); how many there are. */
size_t netproc_ble_database(NetprocBleAttribute* out, size_t max);
/** Leaves out the controller's Appearance at the next start (the search's not-found path). */
void netproc_ble_set_without_appearance(bool without);

#ifdef __cplusplus
}
#endif
