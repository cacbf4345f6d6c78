// Chip SDK: the network processor's common flash, reached from the application core through commands.
// Status 0 is success.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "chip_sdk/sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/** length is a size_t, as the object store's flash backend declares the command too. */
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* output_buffer);
/** erase_flag 0: programs length bytes of data (NOR: bits only go from 1 to 0). erase_flag 1: erases length
 * bytes from address (data unused). */
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t address, const uint8_t* data, uint16_t length,
                                                   uint8_t erase_flag);

#ifdef __cplusplus
}
#endif
