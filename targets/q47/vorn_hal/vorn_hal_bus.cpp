/*
 * Switches single clock gates on and off by bus identifier. The identifier indexes a constant
 * table giving a register set and a bit mask, and one shared routine reads the gate's present
 * state, insists that the request changes it, and writes the new state inside a critical section.
 * Sets 1 to 3 have separate set and clear registers, while set 4 is one register that must be
 * read, changed and written back. No use count is kept: the hardware bit is the only state, so
 * each gate needs a single owner that pairs enable with disable.
 */
#include "vorn_hal_bus.h"

#include "check.h"
#include "critical.h"
#include "vorn_hal_m4clk_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_ulpclk_regs.h"

namespace {

// Register set 1..3 of the M4 clock block, 4 = the ULP gate register. Gates
// are stored as masks, so a gate on bit 0 is a real entry; a hole would be a
// mask of 0.
struct BusGate {
    // Selects the register and also the way it is written: 1 to 3 use the set and clear pair, 4
    // the read-modify-write path.
    uint8_t set;
    // The gate's bit within that set. The same mask recurs in several sets, so it identifies a
    // gate only together with the set number.
    uint32_t mask;
};

// Indexed directly by VornHalBus, so the rows must stay in the order of that enumeration; a row
// inserted or moved alone would make identifiers switch the wrong gates without a compile error.
// Rows missing at the end would be zero-filled and count as holes. On means that the bit reads 1,
// whatever the label suggests: enabling the DYN_CTRL_DISABLE entry sets its bit. Set 4 is listed
// from bit 31 downwards, unlike the others.
constexpr BusGate vorn_hal_bus[VornHalBusMAX] = {{1, 1u << 0},  /* USART1_PCLK */
                                                 {1, 1u << 1},  /* USART1_SCLK */
                                                 {1, 1u << 2},  /* USART2_PCLK */
                                                 {1, 1u << 3},  /* USART2_SCLK */
                                                 {1, 1u << 4},  /* QSPI_2_CLK */
                                                 {1, 1u << 5},  /* QSPI_2_HCLK */
                                                 {1, 1u << 6},  /* QSPI_2_M4_SOC_SYNC */
                                                 {1, 1u << 7},  /* QSPI_2_CLK_ONEHOT */
                                                 {1, 1u << 9},  /* CT_CLK */
                                                 {1, 1u << 10}, /* CT_PCLK */
                                                 {1, 1u << 11}, /* ICACHE_CLK */
                                                 {1, 1u << 12}, /* ICACHE_CLK_2X */
                                                 {1, 1u << 13}, /* RPDMA_HCLK */
                                                 {1, 1u << 14}, /* SOC_PLL_SPI_CLK */
                                                 {1, 1u << 16}, /* IID_CLK */
                                                 {1, 1u << 17}, /* SDIO_SYS_HCLK */
                                                 {1, 1u << 18}, /* CRC_CLK_M4 */
                                                 {1, 1u << 19}, /* M4SS_UM_CLK_STATIC_EN */
                                                 {1, 1u << 21}, /* ETH_HCLK */
                                                 {1, 1u << 22}, /* HWRNG_PCLK */
                                                 {1, 1u << 23}, /* GNSS_MEM_CLK */
                                                 {1, 1u << 24}, /* CCI_PCLK */
                                                 {1, 1u << 25}, /* CCI_HCLK */
                                                 {1, 1u << 26}, /* CCI_CLK */
                                                 {1, 1u << 27}, /* MASK_HOST_CLK_WAIT_FIX */
                                                 {1, 1u << 28}, /* MASK31_HOST_CLK_CNT */
                                                 {1, 1u << 29}, /* SD_MEM_INTF_CLK */
                                                 {1, 1u << 30}, /* MASK_HOST_CLK_AVAILABLE_FIX */
                                                 {1, 1u << 31}, /* ULPSS_CLK */
                                                 {2, 1u << 0},  /* GEN_SPI_MST1_HCLK */
                                                 {2, 1u << 2},  /* CAN1_PCLK */
                                                 {2, 1u << 3},  /* CAN1_CLK */
                                                 {2, 1u << 6},  /* UDMA_HCLK */
                                                 {2, 1u << 7},  /* I2C_BUS_CLK */
                                                 {2, 1u << 8},  /* I2C_2_BUS_CLK */
                                                 {2, 1u << 9},  /* SSI_SLV_PCLK */
                                                 {2, 1u << 10}, /* SSI_SLV_SCLK */
                                                 {2, 1u << 11}, /* QSPI_CLK */
                                                 {2, 1u << 12}, /* QSPI_HCLK */
                                                 {2, 1u << 13}, /* I2SM_SCLK */
                                                 {2, 1u << 14}, /* I2SM_INTF_SCLK */
                                                 {2, 1u << 15}, /* I2SM_PCLK */
                                                 {2, 1u << 17}, /* QEI_PCLK */
                                                 {2, 1u << 18}, /* MCPWM_PCLK */
                                                 {2, 1u << 20}, /* SGPIO_PCLK */
                                                 {2, 1u << 21}, /* EGPIO_PCLK */
                                                 {2, 1u << 22}, /* ARM_CLK */
                                                 {2, 1u << 23}, /* SSI_MST_PCLK */
                                                 {2, 1u << 24}, /* SSI_MST_SCLK */
                                                 {2, 1u << 25}, /* MEM2_CLK */
                                                 {2, 1u << 26}, /* MEM_CLK_ULP */
                                                 {2, 1u << 27}, /* ROM_CLK */
                                                 {2, 1u << 28}, /* PLL_INTF_CLK */
                                                 {2, 1u << 29}, /* SEMAPHORE_CLK */
                                                 {2, 1u << 30}, /* TOT_CLK */
                                                 {2, 1u << 31}, /* RMII_SOFT_RESET */
                                                 {3, 1u << 0},  /* BUS_CLK */
                                                 {3, 1u << 1},  /* M4_CORE_CLK */
                                                 {3, 1u << 2},  /* CM_BUS_CLK */
                                                 {3, 1u << 4},  /* MISC_CONFIG_PCLK */
                                                 {3, 1u << 5},  /* EFUSE_CLK */
                                                 {3, 1u << 6},  /* ICM_CLK */
                                                 {3, 1u << 7},  /* MEM1_CLK */
                                                 {3, 1u << 8},  /* MEM3_CLK */
                                                 {3, 1u << 12}, /* USB_PHY_CLK_IN */
                                                 {3, 1u << 13}, /* QSPI_CLK_ONEHOT */
                                                 {3, 1u << 14}, /* QSPI_M4_SOC_SYNC */
                                                 {3, 1u << 16}, /* EGPIO_CLK */
                                                 {3, 1u << 17}, /* I2C_CLK */
                                                 {3, 1u << 18}, /* I2C_2_CLK */
                                                 {3, 1u << 19}, /* EFUSE_PCLK */
                                                 {3, 1u << 20}, /* SGPIO_CLK */
                                                 {3, 1u << 21}, /* TASS_M4SS_64K_SWITCH_CLK */
                                                 {3, 1u << 22}, /* TASS_M4SS_128K_SWITCH_CLK */
                                                 {3, 1u << 23}, /* TASS_M4SS_SDIO_SWITCH_CLK */
                                                 {3, 1u << 24}, /* TASS_M4SS_USB_SWITCH_CLK */
                                                 {3, 1u << 25}, /* ROM_MISC_STATIC */
                                                 {3, 1u << 26}, /* M4_SOC_CLK_FOR_OTHER */
                                                 {3, 1u << 27}, /* ICACHE */
                                                 {4, 1u << 31}, /* UlpTOUCH_SENSOR_PCLK */
                                                 {4, 1u << 30}, /* UlpFIM_AHB_CLK */
                                                 {4, 1u << 27}, /* UlpULPSS_TASS_QUASI_SYNC */
                                                 {4, 1u << 26}, /* UlpULPSS_M4SS_SLV_SEL */
                                                 {4, 1u << 25}, /* UlpAUX_SOC_EXT_TRIG_2_SEL */
                                                 {4, 1u << 24}, /* UlpAUX_SOC_EXT_TRIG_1_SEL */
                                                 {4, 1u << 23}, /* UlpAUX_ULP_EXT_TRIG_2_SEL */
                                                 {4, 1u << 22}, /* UlpAUX_ULP_EXT_TRIG_1_SEL */
                                                 {4, 1u << 21}, /* UlpTIMER_PCLK_EN */
                                                 {4, 1u << 20}, /* UlpEGPIO_PCLK_EN */
                                                 {4, 1u << 19}, /* UlpEGPIO_PCLK_DYN_CTRL_DISABLE_ULP */
                                                 {4, 1u << 18}, /* UlpCLK_ULP_MEMORIES */
                                                 {4, 1u << 17}, /* UlpVAD_CLK_EN */
                                                 {4, 1u << 16}, /* UlpFIM_CLK_EN */
                                                 {4, 1u << 15}, /* UlpREG_ACCESS_SPI_CLK_EN */
                                                 {4, 1u << 14}, /* UlpEGPIO_CLK_EN */
                                                 {4, 1u << 13}, /* UlpCLK_TIMER */
                                                 {4, 1u << 12}, /* UlpVAD_PCLK */
                                                 {4, 1u << 11}, /* UlpFIM_PCLK */
                                                 {4, 1u << 10}, /* UlpSCLK_UART */
                                                 {4, 1u << 9},  /* UlpPCLK_UART */
                                                 {4, 1u << 8},  /* UlpSCLK_SSI_MASTER */
                                                 {4, 1u << 7},  /* UlpPCLK_SSI_MASTER */
                                                 {4, 1u << 6},  /* UlpCLK_I2S */
                                                 {4, 1u << 5},  /* UlpPCLK_I2C */
                                                 {4, 1u << 4},  /* UlpIR_PCLK_EN */
                                                 {4, 1u << 1},  /* UlpPCM_FSYNC_START */
                                                 {4, 1u << 0},
                                                 /* UlpPCM */};

// Set number that takes the single-register path; it must match the last group of rows in the
// table.
constexpr uint8_t kUlpSet = 4;

// Address of a set's enable-set register (which also reads the state) and
// enable-clear register.
uint32_t bus_set_register(uint8_t set) {
    // Valid for sets 1 to 3 only, whose registers lie 8 bytes apart: set 1 adds 0, set 2 adds 8,
    // set 3 adds 16. Set 4 must be branched off before this, as it would yield an address 24 bytes
    // on, not the ULP register.
    return M4CLK_BASE + M4CLK_CLK_ENABLE_SET_REG1 + 8u * (set - 1u);
}

uint32_t bus_clear_register(uint8_t set) {
    // Same spacing and same range as the set registers, counted from the first clear register.
    return M4CLK_BASE + M4CLK_CLK_ENABLE_CLEAR_REG1 + 8u * (set - 1u);
}

void bus_switch(VornHalBus bus, bool on) {
    // The unsigned cast makes a negative value huge, so one comparison rejects both ends before
    // the table is indexed.
    vorn_check((unsigned)bus < VornHalBusMAX);
    const BusGate& gate = vorn_hal_bus[bus];
    // A hole is ignored silently, with no state check. Returning before the critical section is
    // entered keeps enter and exit paired.
    if (gate.mask == 0) return;
    // Entered before the state is read, so that the check and the write act on the same state. On
    // set 4 an interleaved change to another gate would otherwise be lost when the old value is
    // written back.
    VORN_CRITICAL_ENTER();
    if (gate.set == kUlpSet) {
        uint32_t value = vorn_hal_reg_read32(ULPCLK_ULP_MISC_SOFT_SET_REG);
        // The gate must be in the opposite state: enabling one whose bit is already 1 compares
        // true with true and fails the check.
        vorn_check(((value & gate.mask) != 0) != on);
        // The other gates' bits are carried over, since the whole register is written. With 0x600
        // read, disabling bit 9 writes 0x400.
        value = on ? (value | gate.mask) : (value & ~gate.mask);
        vorn_hal_reg_write32(ULPCLK_ULP_MISC_SOFT_SET_REG, value);
    } else {
        // The set register is read even when disabling, because it is the one that reports the
        // state.
        const bool is_on = (vorn_hal_reg_read32(bus_set_register(gate.set)) & gate.mask) != 0;
        vorn_check(is_on != on);
        // Only the gate's own bit is written; zero bits leave the other gates alone, so no old
        // value is merged in. Disabling QSPI_CLK, set 2 bit 11, writes 0x800 to the clear register
        // 8 bytes after the first.
        vorn_hal_reg_write32(on ? bus_set_register(gate.set) : bus_clear_register(gate.set), gate.mask);
    }
    VORN_CRITICAL_EXIT();
}

}  // namespace

// Called between the clock and DMA steps of the early start-up. The table is constant, so there is
// nothing to prepare, and no gate changes here.
void vorn_hal_bus_init_early(void) {}

// The gate must be off at the call. A second enable without a disable between fails the check, as
// does enabling a gate that was already on at start-up.
void vorn_hal_bus_enable(VornHalBus bus) {
    bus_switch(bus, true);
}

// The gate must be on at the call. It goes off at once for every user of that clock, as nothing
// counts them.
void vorn_hal_bus_disable(VornHalBus bus) {
    bus_switch(bus, false);
}
