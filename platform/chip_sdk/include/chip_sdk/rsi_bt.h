// Chip SDK: the Bluetooth controller's common calls the firmware uses.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The controller's own address into 6 bytes, least significant first; 0 on success. */
int32_t rsi_bt_get_local_device_address(uint8_t* address);

#ifdef __cplusplus
}
#endif
