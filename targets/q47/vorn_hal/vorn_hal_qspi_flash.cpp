// The flash controller's clock. It changes the clock of the flash the code
// runs from, so it runs from RAM and calls nothing outside RAM meanwhile.
#include "check.h"
#include "vorn_hal_clock.h"
#include "vorn_hal_m4clk_regs.h"
#include "vorn_hal_ramfunc.h"
#include "vorn_hal_reg.h"

namespace {

// Highest divider accepted: 63 passes, 64 is refused before any register is written.
constexpr uint32_t kMaxDivider = 63u;
constexpr uint32_t kBadArgument = 1u;
// A switch takes a few clock cycles; a clock that never switches is a fault,
// not a reason to hang start-up silently.
constexpr uint32_t kSwitchPolls = 1000000u;

// The M4CLK register names used here are byte offsets, so each access adds one to the block's
// address to get the 32-bit address the register helpers take.
VORN_HAL_RAMFUNC uint32_t qspi_register(const M4CLK_Type* block, uint32_t offset) {
    return (uint32_t)(uintptr_t)block + offset;
}

VORN_HAL_RAMFUNC bool qspi_pll_locked(const M4CLK_Type* block, uint32_t lock_bit) {
    return (vorn_hal_reg_read32(qspi_register(block, M4CLK_PLL_STAT_REG)) & lock_bit) != 0;
}

// Undoes the gating at the start of a clock change. Each path that returns after the gates went
// off must come through here, since the flash holding the rest of the code needs its clock back.
VORN_HAL_RAMFUNC void qspi_gates_on(const M4CLK_Type* block) {
    vorn_hal_reg_write32(qspi_register(block, M4CLK_CLK_ENABLE_SET_REG2), M4CLK_QSPI_GATES_ON_REG2);
    vorn_hal_reg_write32(qspi_register(block, M4CLK_CLK_ENABLE_SET_REG3), M4CLK_QSPI_GATES_ON_REG3);
}

// Selection of CLK_CONFIG_REG1 bits 0..2 for a source, and the lock bit it
// needs (0 for none); false for a source with no selection.
VORN_HAL_RAMFUNC bool qspi_selection(uint32_t source, uint32_t* select, uint32_t* lock_bit) {
    switch (source) {
        case VornHalQspiClockSourceUlpRef:
            *select = 0;
            *lock_bit = 0;
            return true;
        case VornHalQspiClockSourceModemPll2:
            *select = 2;
            *lock_bit = M4CLK_PLL_STAT_MODEM_PLL_LOCK;
            return true;
        case VornHalQspiClockSourceIntfPll:
            *select = 1;
            *lock_bit = M4CLK_PLL_STAT_INTF_PLL_LOCK;
            return true;
        case VornHalQspiClockSourceSocPll:
            *select = 3;
            *lock_bit = M4CLK_PLL_STAT_SOC_PLL_LOCK;
            return true;
        // The M4 SoC source lands here too, so the caller has to handle it before asking for a
        // selection.
        default:
            return false;
    }
}

}  // namespace

// Order matters: gates off, source chosen, switch confirmed, dividers set, gates on. A refused
// source or an unlocked PLL returns with the old selection and dividers still in place.
VORN_HAL_RAMFUNC rsi_error_t vorn_hal_qspi_flash_clk_config(M4CLK_Type* clock_block, uint32_t source,
                                                            uint32_t swallow_enable,
                                                            uint32_t odd_divider_enable, uint32_t divider) {
    // Checked before the gates are touched, so a bad argument here leaves the clock running as it
    // was.
    if (clock_block == nullptr || divider > kMaxDivider) return kBadArgument;
    vorn_hal_reg_write32(qspi_register(clock_block, M4CLK_CLK_ENABLE_CLEAR_REG2), M4CLK_QSPI_GATES_OFF_REG2);
    vorn_hal_reg_write32(qspi_register(clock_block, M4CLK_CLK_ENABLE_CLEAR_REG3), M4CLK_QSPI_GATES_OFF_REG3);
    const uint32_t config1 = qspi_register(clock_block, M4CLK_CLK_CONFIG_REG1);
    // This source is chosen through an enable bit, so the selection field stays as it was and no
    // PLL lock is tested.
    if (source == VornHalQspiClockSourceM4Soc) {
        vorn_hal_reg_write32(qspi_register(clock_block, M4CLK_CLK_ENABLE_SET_REG3),
                             M4CLK_QSPI_M4_SOC_SYNC_REG3);
    } else {
        uint32_t select;
        uint32_t lock_bit;
        if (!qspi_selection(source, &select, &lock_bit)) {
            qspi_gates_on(clock_block);
            return kBadArgument;
        }
        // A lock bit of 0 marks a source that needs no PLL, as with the ULP reference, and skips
        // the test.
        if (lock_bit != 0 && !qspi_pll_locked(clock_block, lock_bit)) {
            qspi_gates_on(clock_block);
            return ERROR_CLOCK_NOT_ENABLED;
        }
        vorn_hal_reg_modify32(config1, M4CLK_QSPI_CLK_SEL_MASK, select);
    }
    uint32_t polls = 0;
    while ((vorn_hal_reg_read32(qspi_register(clock_block, M4CLK_PLL_STAT_REG)) &
            M4CLK_PLL_STAT_QSPI_CLK_SWITCHED) == 0) {
        // The count rises before the comparison, so 999,999 unsuccessful polls are tolerated and
        // the next one is fatal.
        vorn_check(++polls < kSwitchPolls);
    }
    // Divider and swallow bit change in a single write, which keeps the source selected above; any
    // non-zero swallow_enable counts as on.
    vorn_hal_reg_modify32(
        config1, M4CLK_QSPI_CLK_DIV_FAC_MASK | M4CLK_QSPI_CLK_SWALLOW_SEL,
        (divider << M4CLK_QSPI_CLK_DIV_FAC_SHIFT) | (swallow_enable != 0 ? M4CLK_QSPI_CLK_SWALLOW_SEL : 0u));
    vorn_hal_reg_modify32(qspi_register(clock_block, M4CLK_CLK_CONFIG_REG2), M4CLK_QSPI_ODD_DIV_SEL,
                          odd_divider_enable != 0 ? M4CLK_QSPI_ODD_DIV_SEL : 0u);
    qspi_gates_on(clock_block);
    return RSI_OK;
}

// Reports whether a PLL is locked, by table index: 1 tests the INTF PLL. An index of 4 or more
// returns RSI_OK without reading the status register.
VORN_HAL_RAMFUNC rsi_error_t vorn_hal_qspi_flash_check_present(const M4CLK_Type* clock_block,
                                                               uint32_t which) {
    // The order is this function's own numbering, separate from the clock source values taken by
    // the configuration call.
    static const uint32_t lock_bits[] = {M4CLK_PLL_STAT_SOC_PLL_LOCK, M4CLK_PLL_STAT_INTF_PLL_LOCK,
                                         M4CLK_PLL_STAT_I2S_PLL_LOCK, M4CLK_PLL_STAT_MODEM_PLL_LOCK};
    if (which >= sizeof lock_bits / sizeof lock_bits[0]) return RSI_OK;
    return qspi_pll_locked(clock_block, lock_bits[which]) ? RSI_OK : ERROR_CLOCK_NOT_ENABLED;
}
