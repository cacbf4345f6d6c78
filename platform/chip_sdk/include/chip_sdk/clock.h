// Chip SDK: the SiWx917 MCU clock drivers and clock globals that the hardware layer calls. Declared as the
// firmware uses them; on the chip they are the SDK's, on the simulator the stand-ins of platform/chip_sdk/sim
// act on the clock models.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The M4 clock block. Only its address is used: the firmware adds register offsets to it. */
typedef struct ChipSdkM4Clk M4CLK_Type;
#define M4CLK ((M4CLK_Type*)0x46000000u)

/** The SDK's status: 0 is success. */
typedef int32_t rsi_error_t;
#define RSI_OK 0
#define ERROR_CLOCK_NOT_ENABLED 0x1701

/** Core clock sources of clk_m4_soc_clk_config. */
#define M4_ULPREFCLK 0u
#define M4_SOCPLLCLK 2u

/** The core clock in Hz. */
extern uint32_t SystemCoreClock;

/** The SDK's table of clock frequencies (Hz) that the PLL set-up records. */
typedef struct {
    uint32_t soc_pll_clock;
    uint32_t intf_pll_clock;
} ChipSdkSystemClocks;
extern ChipSdkSystemClocks system_clocks;

/** Sets SystemCoreClock from the hardware's current clock selection. */
void SystemCoreClockUpdate(void);
/** Switches the core to source (M4_ULPREFCLK, M4_SOCPLLCLK) with divider (0 = none); updates SystemCoreClock.
 */
rsi_error_t clk_m4_soc_clk_config(M4CLK_Type* clock_block, uint32_t source, uint32_t divider);
rsi_error_t clk_soc_pll_turn_on(void);
rsi_error_t clk_set_soc_pll_freq(const M4CLK_Type* clock_block, uint32_t frequency_hz, uint32_t reference_hz);
rsi_error_t clk_intf_pll_turn_on(void);
rsi_error_t clk_set_intf_pll_freq(const M4CLK_Type* clock_block, uint32_t frequency_hz,
                                  uint32_t reference_hz);
/** Asks the network processor to run the 40 MHz crystal. */
void sli_si91x_xtal_turn_on_request_from_m4_to_TA(void);

#ifdef __cplusplus
}
#endif
