#pragma once

// ULP clock block: the ULP peripherals' gates (one register, changed by
// read-modify-write), the ULP UART clock and the SoC GPIO routing.
#define ULPCLK_BASE 0x24041400u
#define ULPCLK_ULP_MISC_SOFT_SET_REG (ULPCLK_BASE + 0x00u)
#define ULPCLK_ULP_UART_CLK_GEN_REG (ULPCLK_BASE + 0x20u)
#define ULPCLK_ULP_SOC_GPIO_MODE_REG(n) (ULPCLK_BASE + 0x60u + 4u * (n))
