// Chip SDK: the Bluetooth controller's common calls the firmware uses.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The controller's own address into 6 bytes, least significant first; 0 on success. */
int32_t rsi_bt_get_local_device_address(uint8_t* address);
/** The local name (at most 63 bytes are kept); 0 on success. */
int32_t rsi_bt_set_local_name(uint8_t* name);
typedef struct {
    uint8_t name_len;
    uint8_t name[50];
} rsi_bt_resp_get_local_name_t;

/** The local name as the controller holds it (at most 49 bytes and a NUL); 0 on success. */
int32_t rsi_bt_get_local_name(rsi_bt_resp_get_local_name_t* response);
/** The connected peer's signal strength in dBm; 0 on success. */
int32_t rsi_bt_get_rssi(uint8_t* dev_addr, int8_t* resp);
/** A 6-byte address (least significant first) as "AA:BB:CC:DD:EE:FF", most significant first, into 18
 * bytes; returns ascii. */
int8_t* rsi_6byte_dev_address_to_ascii(uint8_t* ascii, const uint8_t* address);

#ifdef __cplusplus
}
#endif
