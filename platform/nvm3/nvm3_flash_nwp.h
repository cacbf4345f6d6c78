#pragma once

// The store's flash through the network processor's common-flash commands,
// the same on the chip and on the simulator (where the commands reach the
// processor's model). Each build's nvm3_flash_default wraps these.

#include "nvm3/nvm3_flash.h"

Nvm3FlashStatus nvm3_flash_nwp_read(uint32_t address, void* data, uint32_t size, void* context);
Nvm3FlashStatus nvm3_flash_nwp_write(uint32_t address, const void* data, uint32_t size, void* context);
Nvm3FlashStatus nvm3_flash_nwp_erase(uint32_t address, uint32_t size, void* context);
