#pragma once

// The bond: the keys of the last phone that paired, kept whole as object-store object 0x10001 (116
// bytes, little-endian), and the controller's address resolution that goes with it.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "chip_sdk/rsi_ble.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_SECURITY_TAG "BleSecurity"
#define BLE_SECURITY_RPA_TIMEOUT_S 900u

typedef struct __attribute__((packed)) {
    rsi_bt_event_le_security_keys_t irk;   /**< the key distribution of the last pairing */
    rsi_bt_event_encryption_enabled_t ltk; /**< the encryption record of that pairing */
} BleSecurityData;

BleSecurityData* ble_security_alloc(void);
/** Loads the bond and sets up the local IRK and resolution; whether a bond is present. */
bool ble_security_init(BleSecurityData* data);
bool ble_security_load_data(BleSecurityData* data);
bool ble_security_save_data(const BleSecurityData* data);
/** Deletes the stored bond and zeroes the record; the delete's result. */
bool ble_security_delete_data(BleSecurityData* data);
void ble_security_get_pairing_data(const BleSecurityData* data, rsi_bt_event_encryption_enabled_t* out);
void ble_security_set_pairing_data(BleSecurityData* data, const rsi_bt_event_encryption_enabled_t* in);
void ble_security_get_rpa_data(const BleSecurityData* data, rsi_bt_event_le_security_keys_t* out);
void ble_security_set_rpa_data(BleSecurityData* data, const rsi_bt_event_le_security_keys_t* in);
bool ble_security_pairing_present(const BleSecurityData* data);
bool ble_security_key_is_present(const uint8_t* key, size_t size);
void ble_security_generate_and_set_irk(void);
void ble_security_rpa_init(BleSecurityData* data);
bool ble_security_rpa_enable(BleSecurityData* data);
bool ble_security_rpa_disable(void);

#ifdef __cplusplus
static_assert(sizeof(rsi_bt_event_le_security_keys_t) == 80, "keys record layout");
static_assert(sizeof(rsi_bt_event_encryption_enabled_t) == 36, "encryption record layout");
static_assert(sizeof(BleSecurityData) == 116, "bond record layout");
}
#endif
