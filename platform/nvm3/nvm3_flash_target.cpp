// The default instance's flash on the chip: the common-flash commands as
// they are; the processor answers an erase once it is done.
#include "nvm3_flash_nwp.h"

namespace {

const Nvm3Flash kTargetFlash = {nvm3_flash_nwp_read, nvm3_flash_nwp_write, nvm3_flash_nwp_erase, nullptr};

}  // namespace

extern "C" const Nvm3Flash* nvm3_flash_default(void) {
    return &kTargetFlash;
}
