#pragma once

#include <stdint.h>

#include "chip_sdk/clock.h"

#ifdef __cplusplus
extern "C" {
#endif

/** SystemCoreClock describes the reset clock (early start-up). */
void vorn_hal_clock_init_early(void);
/** Core on the 180 MHz SoC PLL from the 40 MHz crystal, the 1 kHz tick,
 * the interface PLL at 160 MHz with the flash clock on it. Once, in "Init";
 * every failing step is a fatal check. */
void vorn_hal_clock_init(void);

/** PLL set-up: 0 or the chip SDK's error. */
rsi_error_t RSI_CLK_SetSocPllFreq(const M4CLK_Type* clock_block, uint32_t frequency_hz,
                                  uint32_t reference_hz);
rsi_error_t RSI_CLK_SetIntfPllFreq(const M4CLK_Type* clock_block, uint32_t frequency_hz,
                                   uint32_t reference_hz);

/** QSPI flash clock sources. */
typedef enum {
    VornHalQspiClockSourceUlpRef = 0,
    VornHalQspiClockSourceModemPll2 = 1,
    VornHalQspiClockSourceIntfPll = 2,
    VornHalQspiClockSourceSocPll = 3,
    VornHalQspiClockSourceM4Soc = 4,
} VornHalQspiClockSource;

/** Moves the flash clock (runs from RAM). 0, 1 for a bad argument, or
 * ERROR_CLOCK_NOT_ENABLED when the selected PLL is not locked. */
rsi_error_t vorn_hal_qspi_flash_clk_config(M4CLK_Type* clock_block, uint32_t source, uint32_t swallow_enable,
                                           uint32_t odd_divider_enable, uint32_t divider);
/** 0 when PLL `which` (0 SoC, 1 interface, 2 I2S, 3 modem) is locked, else
 * ERROR_CLOCK_NOT_ENABLED; any other `which` gives 0. */
rsi_error_t vorn_hal_qspi_flash_check_present(const M4CLK_Type* clock_block, uint32_t which);

#ifdef __cplusplus
}
#endif
