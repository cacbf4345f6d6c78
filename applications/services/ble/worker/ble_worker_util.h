#pragma once

// The radio's attribute database as the BLE service fills and reads it: UUID records, the attributes of
// a characteristic, registering a built-in service, and the search of the radio's own services.

#include <stdbool.h>
#include <stdint.h>

#include "ble_service.h"
#include "ble_service_entry_dict.h"
#include "chip_sdk/rsi_ble.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_WORKER_TAG "BleWorker"
#define BLE_UTIL_TAG "BleUtil"
#define BLE_GAP_APPEARANCE_UUID 0x2A01u
#define BLE_GAP_APPEARANCE_SEARCH_LAST_HANDLE 30u

/** A stored UUID (a little-endian number, or 16 bytes most significant first) as the radio's record;
 * a size other than 2 or 16 leaves the value empty. */
void ble_prepare_uuid(const Char_UUID_t* uuid, uint8_t size, uuid_t* out);
void ble_worker_prepare_128bit_uuid(const uint8_t bytes[16], uuid_t* out);
/** Equal sizes and values; sizes other than 2 and 16 never match. */
bool ble_compare_uuid(const uuid_t* a, const uuid_t* b);

/** Adds a characteristic declaration at handle; returns it. */
uint16_t ble_worker_add_char_serv_att(void* serv_handler, uint16_t handle, uint8_t properties,
                                      uint16_t value_handle, const uuid_t* uuid);
/** Adds the value at handle and, for Notify or Indicate, its CCCD at the next; returns the last handle. */
uint16_t ble_worker_add_char_val_att(void* serv_handler, uint16_t handle, const uuid_t* uuid,
                                     uint8_t properties, const uint8_t* value, uint8_t length,
                                     uint8_t config_bitmap);

/** Adds the service and its characteristics to the radio's database and to dict; false when the radio
 * refuses the service. */
bool ble_worker_util_register_service(BleServiceEntryDict* dict, BleServiceObject* service);

/** Walks the radio's database from handle 1 to last_handle for the characteristic with this UUID. */
bool ble_find_characteristic_value_handle_by_uuid(const uuid_t* uuid, uint16_t last_handle,
                                                  uint16_t* out_handle);
/** Sets the radio's GAP Appearance to 0x00C0 when the radio has one among its first 30 handles. */
bool ble_worker_util_set_gap_appearance(void);

#ifdef __cplusplus
}
#endif
