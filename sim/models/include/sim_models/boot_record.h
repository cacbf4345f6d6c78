// The boot record in flash at 0x081F0000: a settable byte buffer that firmware reads in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SimBootRecordAddress = 0x081F0000u, SimBootRecordSize = 512u };

void sim_boot_record_reset(void); /**< erased flash (0xFF) */
void sim_boot_record_map(void);
void sim_boot_record_set(const uint8_t* data, size_t size);
/** Host address of the record, what the firmware's flash pointer helper gives on the simulator. */
const uint8_t* sim_boot_record_storage(void);

#ifdef __cplusplus
}
#endif
