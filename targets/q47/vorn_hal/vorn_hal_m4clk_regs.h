#pragma once

// M4 clock block (M4CLK): gate set/clear pairs, clock configuration and
// the PLL status. Offsets from the block's base.
#define M4CLK_BASE 0x46000000u
#define M4CLK_CLK_ENABLE_SET_REG1 0x00u /* reads back the gate state */
#define M4CLK_CLK_ENABLE_CLEAR_REG1 0x04u
#define M4CLK_CLK_ENABLE_SET_REG2 0x08u
#define M4CLK_CLK_ENABLE_CLEAR_REG2 0x0Cu
#define M4CLK_CLK_ENABLE_SET_REG3 0x10u
#define M4CLK_CLK_ENABLE_CLEAR_REG3 0x14u
#define M4CLK_CLK_CONFIG_REG1 0x18u
#define M4CLK_CLK_CONFIG_REG2 0x1Cu
#define M4CLK_CLK_CONFIG_REG4 0x24u
#define M4CLK_PLL_STAT_REG 0x58u

// CLK_CONFIG_REG1: the QSPI flash clock.
#define M4CLK_QSPI_CLK_SEL_MASK 0x7u
#define M4CLK_QSPI_CLK_DIV_FAC_SHIFT 3u
#define M4CLK_QSPI_CLK_DIV_FAC_MASK (0x3Fu << 3)
#define M4CLK_QSPI_CLK_SWALLOW_SEL (1u << 9)
// CLK_CONFIG_REG2.
#define M4CLK_QSPI_ODD_DIV_SEL (1u << 28)

// PLL_STAT_REG.
#define M4CLK_PLL_STAT_INTF_PLL_LOCK (1u << 3)
#define M4CLK_PLL_STAT_I2S_PLL_LOCK (1u << 4)
#define M4CLK_PLL_STAT_SOC_PLL_LOCK (1u << 5)
#define M4CLK_PLL_STAT_MODEM_PLL_LOCK (1u << 6)
#define M4CLK_PLL_STAT_QSPI_CLK_SWITCHED (1u << 9)
#define M4CLK_PLL_STAT_USART1_SCLK_SWITCHED (1u << 10)
#define M4CLK_PLL_STAT_USART2_SCLK_SWITCHED (1u << 11)

// QSPI gates switched around a flash clock change.
#define M4CLK_QSPI_GATES_OFF_REG2 0x800u
#define M4CLK_QSPI_GATES_OFF_REG3 0x6000u
#define M4CLK_QSPI_GATES_ON_REG2 0x1800u
#define M4CLK_QSPI_GATES_ON_REG3 0x2000u
#define M4CLK_QSPI_M4_SOC_SYNC_REG3 0x4000u
