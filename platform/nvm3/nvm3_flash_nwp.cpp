// The network processor's common-flash commands as the store's flash. A
// command is refused while the processor does not run; the store then does
// not open, and later calls fail instead of touching the flash.
#include "nvm3_flash_nwp.h"

#include "chip_sdk/sl_si91x_common_flash.h"

namespace {

// The most one command carries.
constexpr uint32_t kChunkBytes = NVM3_FLASH_SECTOR_SIZE;

Nvm3FlashStatus nwp_status(sl_status_t status) {
    if (status == SL_STATUS_NOT_INITIALIZED) return NVM3_FLASH_STATUS_NOT_READY;
    return Nvm3FlashStatus(status);
}

}  // namespace

Nvm3FlashStatus nvm3_flash_nwp_read(uint32_t address, void* data, uint32_t size, void* context) {
    (void)context;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    for (uint32_t done = 0; done < size; done += kChunkBytes) {
        const uint32_t n = size - done < kChunkBytes ? size - done : kChunkBytes;
        const sl_status_t status = sl_si91x_command_to_read_common_flash(address + done, n, bytes + done);
        if (status != SL_STATUS_OK) return nwp_status(status);
    }
    return 0;
}

Nvm3FlashStatus nvm3_flash_nwp_write(uint32_t address, const void* data, uint32_t size, void* context) {
    (void)context;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t done = 0; done < size; done += kChunkBytes) {
        const uint32_t n = size - done < kChunkBytes ? size - done : kChunkBytes;
        const sl_status_t status =
            sl_si91x_command_to_write_common_flash(address + done, bytes + done, uint16_t(n), 0);
        if (status != SL_STATUS_OK) return nwp_status(status);
    }
    return 0;
}

Nvm3FlashStatus nvm3_flash_nwp_erase(uint32_t address, uint32_t size, void* context) {
    (void)context;
    for (uint32_t done = 0; done < size; done += kChunkBytes) {
        const sl_status_t status =
            sl_si91x_command_to_write_common_flash(address + done, nullptr, uint16_t(kChunkBytes), 1);
        if (status != SL_STATUS_OK) return nwp_status(status);
    }
    return 0;
}
