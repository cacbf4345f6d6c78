#include "vorn_hal_nvm.h"

// Nothing selects another boot mode on this board, so there is nothing to read.
VornHalNvmBootMode vorn_hal_nvm_get_boot_mode(void) {
    return VornHalRtcBootModeDummy;
}
