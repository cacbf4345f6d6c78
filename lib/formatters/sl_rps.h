#pragma once

// The network processor's firmware version as the chip reports it.

#include <stdint.h>

#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build;
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;

/** Sets string to "<chip_id><rom_id>.<major>.<minor>.<security>.<patch>.<customer_id>.<build>",
 * the two ids in unpadded hexadecimal, the rest in decimal. */
void sl_rps_format_nwp_version(VornString* string, const SlRpsNwpVersion* version);

#ifdef __cplusplus
}
#endif
