#pragma once

// The handle dictionary: from a radio attribute handle (every value and CCCD handle of the registered
// services) to its service and characteristic, so that a phone's write finds its characteristic.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BleServiceObject BleServiceObject;

/** Value and CCCD handles of all five services fit with room to spare (22 at most). */
#define BLE_SERVICE_ENTRY_DICT_SLOTS 64u

typedef struct {
    BleServiceObject* service;
    uint16_t char_index;
} BleServiceEntry;

typedef struct {
    uint16_t handles[BLE_SERVICE_ENTRY_DICT_SLOTS]; /**< 0: free slot */
    BleServiceEntry entries[BLE_SERVICE_ENTRY_DICT_SLOTS];
} BleServiceEntryDict;

void ble_service_entry_dict_init(BleServiceEntryDict* dict);
/** Adds or replaces; handle 0 or a full dictionary is firmware misuse. */
void ble_service_entry_dict_set(BleServiceEntryDict* dict, uint16_t handle, BleServiceEntry entry);
/** false when the handle is not in it. */
bool ble_service_entry_dict_get(const BleServiceEntryDict* dict, uint16_t handle, BleServiceEntry* out);

#ifdef __cplusplus
}
#endif
