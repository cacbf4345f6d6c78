// What the network processor tells about itself (its firmware version and BLE address) and the chip's boot
// record that the M4 reads in place from flash. Host side sets them before the firmware runs; the chip
// SDK's stand-ins read them inside their commands.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint16_t build_num;
} NetprocFirmwareVersion;

#define NETPROC_BOOT_RECORD_SIZE 496u

/** Host side: the version the processor reports (copied). */
void netproc_info_set_firmware_version(const NetprocFirmwareVersion* version);
void netproc_info_get_firmware_version(NetprocFirmwareVersion* version);
/** Host side: the BLE address, least significant byte first (copied). */
void netproc_info_set_ble_address(const uint8_t address[6]);
void netproc_info_get_ble_address(uint8_t address[6]);
/** The boot record, NETPROC_BOOT_RECORD_SIZE bytes; all zero until the host writes it. */
uint8_t* netproc_info_boot_record(void);
/** Back to the defaults (version, address, an all-zero boot record). */
void netproc_info_reset(void);

#ifdef __cplusplus
}
#endif
