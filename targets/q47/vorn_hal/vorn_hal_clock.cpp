/*
 * Brings the core, the system tick and the flash onto the chip's PLLs. Start-up parks the core on
 * the reference clock, sets up the SoC PLL, moves the core onto it, starts the tick, then sets up
 * the interface PLL and puts the flash on it. Both PLL entry points fill a small descriptor and
 * share one routine, which also adjusts the voltage. The tick has to follow the core's switch
 * because its reload is computed from SystemCoreClock.
 */
#include "vorn_hal_clock.h"

#include "check.h"
#include "log.h"
#include "vorn_hal_core.h"
#include "vorn_hal_power_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_systick_regs.h"

namespace {

constexpr uint32_t kXtalHz = 40000000u;
constexpr uint32_t kSocPllHz = 180000000u;
constexpr uint32_t kIntfPllHz = 160000000u;
constexpr uint32_t kTickHz = 1000u;
constexpr uint32_t kLevelSystick = 15u;
// CMSIS's SysTick start-up writes the lowest level first; the final level
// follows once the flash clock has moved.
constexpr uint8_t kSystickStartByte = 0xFCu;
// The voltage is raised above, and lowered at or below, these bounds.
constexpr uint32_t kLowVoltageMaxHz = 89999999u;
constexpr uint32_t kHighVoltageMinHz = 91000000u;

// What differs between the two PLLs, so that clock_set_pll can serve both; table_entry points at
// the PLL's own field in system_clocks.
struct PllRegisters {
    rsi_error_t (*turn_on)(void);
    rsi_error_t (*set_freq)(const M4CLK_Type*, uint32_t, uint32_t);
    uint32_t ldo_register;
    uint32_t* table_entry;
};

void clock_set_voltage(uint32_t frequency_hz);
rsi_error_t clock_set_pll(const PllRegisters& pll, const M4CLK_Type* block, uint32_t hz,
                          uint32_t reference_hz);
void clock_start_tick(void);

// The two directions mirror each other: going up sets DCDC_HIGH before PS4, going down clears PS4
// before DCDC_HIGH, so PS4 is not left set without DCDC_HIGH in between.
void clock_set_voltage(uint32_t frequency_hz) {
    if (frequency_hz <= kLowVoltageMaxHz) {
        vorn_hal_reg_write32(POWER_STATE_CLEAR_REG, POWER_STATE_PS4);
        vorn_hal_reg_write32(POWER_STATE_CLEAR_REG, POWER_STATE_DCDC_HIGH);
    } else if (frequency_hz >= kHighVoltageMinHz) {
        // With PS4 already set there is nothing left to raise, as when the 160 MHz set-up follows
        // the 180 MHz one.
        if ((vorn_hal_reg_read32(POWER_STATE_CLEAR_REG) & POWER_STATE_PS4) != 0) return;
        vorn_hal_reg_write32(POWER_STATE_SET_REG, POWER_STATE_DCDC_HIGH);
        vorn_hal_reg_write32(POWER_STATE_SET_REG, POWER_STATE_PS4);
    }
}

rsi_error_t clock_set_pll(const PllRegisters& pll, const M4CLK_Type* block, uint32_t hz,
                          uint32_t reference_hz) {
    *pll.table_entry = hz;
    pll.turn_on();
    if (reference_hz == kXtalHz) {
        sli_si91x_xtal_turn_on_request_from_m4_to_TA();
        vorn_hal_reg_clear32(PLL_XTAL_CTRL_REG, PLL_XTAL_CTRL_CLEAR);
    }
    vorn_hal_reg_write16(pll.ldo_register, PLL_LDO_VALUE);
    const rsi_error_t error = pll.set_freq(block, hz, reference_hz);
    if (error != RSI_OK) return error;
    clock_set_voltage(hz);
    return RSI_OK;
}

void clock_start_tick(void) {
    // The counter runs from the reload value down to 0, hence the minus one: 180000000 / 1000 - 1
    // = 179999 gives a period of 180000 cycles, or 1 ms.
    const uint32_t reload = SystemCoreClock / kTickHz - 1u;
    // A reload that does not fit would leave the system without a tick.
    vorn_check(reload <= SYSTICK_LOAD_MAX);
    vorn_hal_reg_write32(SYSTICK_LOAD, reload);
    vorn_hal_reg_write8(SCB_SHP(SCB_EXC_SYSTICK), kSystickStartByte);
    // A write clears the counter, so the first period starts from the full reload.
    vorn_hal_reg_write32(SYSTICK_VAL, 0);
    vorn_hal_reg_write32(SYSTICK_CTRL, SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_ENABLE);
}

}  // namespace

rsi_error_t RSI_CLK_SetSocPllFreq(const M4CLK_Type* clock_block, uint32_t frequency_hz,
                                  uint32_t reference_hz) {
    const PllRegisters pll = {clk_soc_pll_turn_on, clk_set_soc_pll_freq, PLL_SOC_LDO_REG,
                              &system_clocks.soc_pll_clock};
    return clock_set_pll(pll, clock_block, frequency_hz, reference_hz);
}

rsi_error_t RSI_CLK_SetIntfPllFreq(const M4CLK_Type* clock_block, uint32_t frequency_hz,
                                   uint32_t reference_hz) {
    const PllRegisters pll = {clk_intf_pll_turn_on, clk_set_intf_pll_freq, PLL_INTF_LDO_REG,
                              &system_clocks.intf_pll_clock};
    return clock_set_pll(pll, clock_block, frequency_hz, reference_hz);
}

void vorn_hal_clock_init_early(void) {
    SystemCoreClockUpdate();
}

void vorn_hal_clock_init(void) {
    // The core must not run from the SoC PLL while that PLL is being set up.
    vorn_check(clk_m4_soc_clk_config(M4CLK, M4_ULPREFCLK, 0) == RSI_OK);
    vorn_hal_reg_write32(POWER_TA_STATE_REG, POWER_TA_STATE_PS4);
    vorn_hal_reg_write32(POWER_M4_PS_REG, POWER_M4_PS_VALUE);
    vorn_hal_reg_set32(POWER_M4_PS_CTRL_REG, POWER_M4_PS_CTRL_BIT);
    vorn_check(RSI_CLK_SetSocPllFreq(M4CLK, kSocPllHz, kXtalHz) == RSI_OK);
    vorn_check(clk_m4_soc_clk_config(M4CLK, M4_SOCPLLCLK, 0) == RSI_OK);
    clock_start_tick();
    vorn_check(RSI_CLK_SetIntfPllFreq(M4CLK, kIntfPllHz, kXtalHz) == RSI_OK);
    vorn_check(vorn_hal_qspi_flash_clk_config(M4CLK, VornHalQspiClockSourceIntfPll, 0, 0, 1) == RSI_OK);
    // With 6 priority bits and the reset grouping, level 15 becomes the byte 15 << 2 = 0x3C.
    vorn_hal_core_scb_set_level(SCB_EXC_SYSTICK, kLevelSystick);
    vorn_hal_reg_set32(POWER_NPSS_MISC_REG, POWER_NPSS_MISC_BIT18);
    vorn_log_print_format(VornLogLevelInfo, "VornHalClock", "Init OK");
}
