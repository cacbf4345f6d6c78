// The default instance's flash on the chip: the network processor's
// common-flash commands. A command fails while the network processor does
// not run, so the store does not open then.
#include <stddef.h>

#include "nvm3/nvm3_flash.h"

// The chip SDK's common-flash commands, as the firmware calls them.
extern "C" uint32_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length, uint8_t* buffer);
extern "C" uint32_t sl_si91x_command_to_write_common_flash(uint32_t address, uint8_t* data, uint16_t length,
                                                           uint8_t erase);

namespace {

// The most one command carries.
constexpr uint32_t kChunkBytes = NVM3_FLASH_SECTOR_SIZE;

Nvm3FlashStatus nwp_read(uint32_t address, void* data, uint32_t size, void* context) {
    (void)context;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    for (uint32_t done = 0; done < size; done += kChunkBytes) {
        const uint32_t n = size - done < kChunkBytes ? size - done : kChunkBytes;
        const uint32_t status = sl_si91x_command_to_read_common_flash(address + done, n, bytes + done);
        if (status != 0) return Nvm3FlashStatus(status);
    }
    return 0;
}

Nvm3FlashStatus nwp_write(uint32_t address, const void* data, uint32_t size, void* context) {
    (void)context;
    // The command takes a writable pointer but only reads it.
    uint8_t* bytes = static_cast<uint8_t*>(const_cast<void*>(data));
    for (uint32_t done = 0; done < size; done += kChunkBytes) {
        const uint32_t n = size - done < kChunkBytes ? size - done : kChunkBytes;
        const uint32_t status =
            sl_si91x_command_to_write_common_flash(address + done, bytes + done, uint16_t(n), 0);
        if (status != 0) return Nvm3FlashStatus(status);
    }
    return 0;
}

Nvm3FlashStatus nwp_erase(uint32_t address, uint32_t size, void* context) {
    (void)context;
    for (uint32_t done = 0; done < size; done += kChunkBytes) {
        const uint32_t status =
            sl_si91x_command_to_write_common_flash(address + done, nullptr, uint16_t(kChunkBytes), 1);
        if (status != 0) return Nvm3FlashStatus(status);
    }
    return 0;
}

const Nvm3Flash kNwpFlash = {nwp_read, nwp_write, nwp_erase, nullptr, nullptr};

}  // namespace

extern "C" const Nvm3Flash* nvm3_flash_default(void) {
    return &kNwpFlash;
}
