#pragma once

// How the object store reaches flash: three commands on absolute flash
// addresses. On both builds they are the network processor's common-flash
// commands (nvm3_flash_nwp.cpp); tests give the store other flashes.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Command results: 0 is done; anything else is the flash's own status. */
typedef int32_t Nvm3FlashStatus;

/** The result of a command that could not reach the flash at all (its
 * processor does not run): nothing was done. The store reports it as
 * NVM3_ERR_FLASH_NOT_READY. */
#define NVM3_FLASH_STATUS_NOT_READY ((Nvm3FlashStatus)-2)

typedef struct {
    Nvm3FlashStatus (*read)(uint32_t address, void* data, uint32_t size, void* context);
    /** NOR programming: bits only go from 1 to 0. */
    Nvm3FlashStatus (*write)(uint32_t address, const void* data, uint32_t size, void* context);
    /** Sets every byte of [address, address + size) to 0xFF; whole sectors. */
    Nvm3FlashStatus (*erase)(uint32_t address, uint32_t size, void* context);
    void* context;
} Nvm3Flash;

/** The erase unit of the flash, bytes. */
#define NVM3_FLASH_SECTOR_SIZE 4096u

/** The default instance's flash: the common-flash commands, with the build's
 * timing (nvm3_flash_sim.cpp or nvm3_flash_target.cpp). */
const Nvm3Flash* nvm3_flash_default(void);

#ifdef __cplusplus
}
#endif
