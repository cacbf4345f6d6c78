#pragma once

// The device's description as an ordered list of key/value text pairs: the image's version record, the
// radio's addresses and the network processor's firmware version, and the boot-security settings of both
// cores from the chip's boot record. Runs in the caller's thread; nothing is cached between calls.

#include <stdbool.h>
#include <stdint.h>

#include "property.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Number of pairs one vorn_hal_info_get call emits. */
#define VORN_HAL_INFO_PROPERTY_COUNT 26u
/** The chip's boot record: where it lies in flash and its size. */
#define VORN_HAL_INFO_MBR_ADDRESS 0x081F0000u
#define VORN_HAL_INFO_MBR_SIZE 496u
/** Query rounds against the network processor before its values stay "unknown". */
#define VORN_HAL_INFO_NWP_TRIES 10u
/** Pause between two query rounds, so a processor still starting gets a moment. */
#define VORN_HAL_INFO_NWP_RETRY_MS 10u

/** The chip's boot record, read in place; only the bytes the report uses are named. */
typedef struct {
    uint8_t bytes[VORN_HAL_INFO_MBR_SIZE];
} VornHalInfo917Mbr;

/** What the network processor said about itself; each text starts as "unknown". */
typedef struct {
    VornString* firmware_version;
    VornString* mac_ble;
    VornString* mac_wifi;
} VornHalInfoNwp;

/**
 * Emits the pairs in order, keys joined by sep; last is true only on the final pair. Blocks until the
 * record "wifi" exists, then queries the network processor. With no version record nothing is emitted (an
 * Error is logged).
 */
void vorn_hal_info_get(PropertyValueCallback out, char sep, void* context);

void vorn_hal_info_get_api_version(uint16_t* major, uint16_t* minor);
/** "none", "ctr", "xts", or "unknown" for any other mode. */
const char* vorn_hal_info_get_encryption_mode(uint8_t mode);

/* One query each; true on success, the text then written into string. */
bool vorn_hal_info_get_nwp_version(VornString* string);
bool vorn_hal_info_get_nwp_ble_mac(VornString* string);
bool vorn_hal_info_get_nwp_wifi_mac(VornString* string);
/** Runs the three queries with retries (holder must not be null). */
void vorn_hal_info_get_nwp(VornHalInfoNwp* holder);

VornHalInfoNwp* vorn_hal_info_nwp_alloc(void);
void vorn_hal_info_nwp_free(VornHalInfoNwp* holder);

/** The boot record: at its flash address on the chip, the simulated processor's copy on sim. */
const VornHalInfo917Mbr* vorn_hal_info_mbr(void);

#ifdef __cplusplus
}
#endif
