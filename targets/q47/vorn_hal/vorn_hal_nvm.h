#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** How the board was asked to boot. This board has a single mode. */
typedef enum {
    VornHalRtcBootModeDummy = 0,
} VornHalNvmBootMode;

/** The boot mode of this start, printed at start-up. */
VornHalNvmBootMode vorn_hal_nvm_get_boot_mode(void);

#ifdef __cplusplus
}
#endif
