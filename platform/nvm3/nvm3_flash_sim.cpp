// The default instance's flash on the simulator: the common-flash commands,
// as on the chip, served by the simulated network processor (its command
// path charges each command's round trip). The processor's flash model
// erases at once, so the time a sector erase takes on the chip is charged
// here, where the store's figures (a repack's worst write) depend on it.
#include "kernel.h"
#include "nvm3_flash_nwp.h"

namespace {

// A sector erase, beyond the round trip (a typical serial NOR sector erase).
constexpr uint32_t kEraseTicksPerSector = 30;

Nvm3FlashStatus sim_erase(uint32_t address, uint32_t size, void* context) {
    const Nvm3FlashStatus status = nvm3_flash_nwp_erase(address, size, context);
    if (status == 0) vorn_delay_tick(kEraseTicksPerSector * (size / NVM3_FLASH_SECTOR_SIZE));
    return status;
}

const Nvm3Flash kSimFlash = {nvm3_flash_nwp_read, nvm3_flash_nwp_write, sim_erase, nullptr};

}  // namespace

extern "C" const Nvm3Flash* nvm3_flash_default(void) {
    return &kSimFlash;
}
