// On sim the boot record is the simulated chip's copy, which tests and kelu-sim write.
#include "netproc/netproc_info.h"
#include "vorn_hal_info.h"

static_assert(NETPROC_BOOT_RECORD_SIZE == VORN_HAL_INFO_MBR_SIZE, "one boot record layout");

extern "C" const VornHalInfo917Mbr* vorn_hal_info_mbr(void) {
    return reinterpret_cast<const VornHalInfo917Mbr*>(netproc_info_boot_record());
}
