#pragma once

// The advertising data: a fixed 17-byte template (flags, appearance, the maker's identifier, the service
// class) followed by the device's local name, 31 bytes at most.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "chip_sdk/rsi_ble.h"
#include "mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_ADVERTISE_TAG "BleAdvertise"
#define BLE_ADVERTISE_DATA_MAX 31u
#define BLE_ADVERTISE_TEMPLATE_SIZE 17u
#define BLE_ADVERTISE_NAME_MAX 14u
/** The maker's Bluetooth company identifier in the manufacturer element (a build setting); 0xFFFF is the
 * value reserved for tests and products without an assigned one. */
#ifndef BLE_ADVERTISE_COMPANY_ID
#define BLE_ADVERTISE_COMPANY_ID 0xFFFFu
#endif

typedef struct {
    VornMutex* lock;
    size_t actual_size;
    uint8_t advertise_config[BLE_ADVERTISE_DATA_MAX];
} BleAdvertiseContext;

BleAdvertiseContext* ble_advertise_alloc(void);
void ble_advertise_set_name(BleAdvertiseContext* context, const char* name);
void ble_advertise_refresh_data(BleAdvertiseContext* context);
void ble_advertise_print_data(BleAdvertiseContext* context);

/** Starts advertising: open, or (bonded) only to the peer of keys, through the accept list; context is the
 * worker. Whether the radio started. */
bool ble_worker_start_advertising(bool bonded, const rsi_bt_event_le_security_keys_t* keys, void* context);
/** Disconnects a connected phone first, then stops; always true (a stop the radio refuses is logged). */
bool ble_worker_stop_advertising(void);

#ifdef __cplusplus
}
#endif
