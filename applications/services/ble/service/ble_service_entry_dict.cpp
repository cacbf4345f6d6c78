// Open addressing with linear probing; entries are never removed (services stay registered).
#include "ble_service_entry_dict.h"

#include <string.h>

#include "check.h"

namespace {

uint32_t slot_of(uint16_t handle) {
    return ((uint32_t)handle * 2654435761u) % BLE_SERVICE_ENTRY_DICT_SLOTS;
}

}  // namespace

void ble_service_entry_dict_init(BleServiceEntryDict* dict) {
    vorn_check(dict != NULL);
    memset(dict, 0, sizeof *dict);
}

void ble_service_entry_dict_set(BleServiceEntryDict* dict, uint16_t handle, BleServiceEntry entry) {
    vorn_check(dict != NULL);
    vorn_check(handle != 0);
    uint32_t slot = slot_of(handle);
    for (uint32_t probe = 0; probe < BLE_SERVICE_ENTRY_DICT_SLOTS; ++probe) {
        if (dict->handles[slot] == 0 || dict->handles[slot] == handle) {
            dict->handles[slot] = handle;
            dict->entries[slot] = entry;
            return;
        }
        slot = (slot + 1) % BLE_SERVICE_ENTRY_DICT_SLOTS;
    }
    vorn_crash("BleServiceEntryDict full");
}

bool ble_service_entry_dict_get(const BleServiceEntryDict* dict, uint16_t handle, BleServiceEntry* out) {
    vorn_check(dict != NULL);
    vorn_check(out != NULL);
    if (handle == 0) return false;
    uint32_t slot = slot_of(handle);
    for (uint32_t probe = 0; probe < BLE_SERVICE_ENTRY_DICT_SLOTS; ++probe) {
        if (dict->handles[slot] == 0) return false;
        if (dict->handles[slot] == handle) {
            *out = dict->entries[slot];
            return true;
        }
        slot = (slot + 1) % BLE_SERVICE_ENTRY_DICT_SLOTS;
    }
    return false;
}
