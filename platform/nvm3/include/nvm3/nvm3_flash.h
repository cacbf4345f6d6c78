#pragma once

// How the object store reaches flash: three commands on absolute flash
// addresses. On the chip they are the network processor's common-flash
// commands; on the simulator the board's flash model.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Command results: 0 is done; anything else is the flash's own status. */
typedef int32_t Nvm3FlashStatus;

typedef struct {
    Nvm3FlashStatus (*read)(uint32_t address, void* data, uint32_t size, void* context);
    /** NOR programming: bits only go from 1 to 0. */
    Nvm3FlashStatus (*write)(uint32_t address, const void* data, uint32_t size, void* context);
    /** Sets every byte of [address, address + size) to 0xFF; whole sectors. */
    Nvm3FlashStatus (*erase)(uint32_t address, uint32_t size, void* context);
    /** False while the flash cannot be reached (then the store does not open). */
    bool (*ready)(void* context);
    void* context;
} Nvm3Flash;

/** The erase unit of the flash, bytes. */
#define NVM3_FLASH_SECTOR_SIZE 4096u

/** The default instance's flash: the build's backend (nvm3_flash_sim.cpp or
 * nvm3_flash_nwp.cpp). */
const Nvm3Flash* nvm3_flash_default(void);

#ifdef __cplusplus
}
#endif
