// The default instance's flash on the simulator: the board's flash model,
// with the time a command takes on the chip.
//
// On the chip the store reaches flash through the network processor's
// common-flash commands (nvm3_flash_nwp.cpp). Until the simulated network
// processor serves them, this backend calls the flash model directly and
// the flash is always ready; once it does, these three commands become
// sl_si91x_command_to_read_common_flash / _write_common_flash (erase flag 1
// for an erase), and ready() reports whether the network processor runs.
#include "kernel.h"
#include "nvm3/nvm3_flash.h"
#include "sim_models/flash.h"

namespace {

// A command's round trip to the network processor.
constexpr uint32_t kCommandTicks = 1;
// A sector erase, beyond the round trip (a typical serial NOR sector erase).
constexpr uint32_t kEraseTicksPerSector = 30;

Nvm3FlashStatus sim_read(uint32_t address, void* data, uint32_t size, void* context) {
    (void)context;
    vorn_delay_tick(kCommandTicks);
    return sim_flash_read(address, data, size) ? 0 : -1;
}

Nvm3FlashStatus sim_write(uint32_t address, const void* data, uint32_t size, void* context) {
    (void)context;
    vorn_delay_tick(kCommandTicks);
    return sim_flash_write(address, data, size) ? 0 : -1;
}

Nvm3FlashStatus sim_erase(uint32_t address, uint32_t size, void* context) {
    (void)context;
    vorn_delay_tick(kCommandTicks + kEraseTicksPerSector * (size / NVM3_FLASH_SECTOR_SIZE));
    return sim_flash_erase(address, size) ? 0 : -1;
}

bool sim_ready(void* context) {
    (void)context;
    return true;
}

const Nvm3Flash kSimFlash = {sim_read, sim_write, sim_erase, sim_ready, nullptr};

}  // namespace

extern "C" const Nvm3Flash* nvm3_flash_default(void) {
    return &kSimFlash;
}
