// M4 clock block (M4CLK, 0x46000000): the peripheral clock gates of register sets 1..3, the clock
// configuration registers and the PLL status.
//
// Notes (deviations from silicon):
// - Every gate is off at reset, so a firmware enable of a gate never finds it on already.
// - PLL lock bits come on when a chip-SDK stand-in programs the PLL (or a test says so); nothing drifts.
// - The clock-switched bits (QSPI 9, USART1 10, USART2 11) always read 1: a switch is immediate.
// - CLK_CONFIG_REG1/2/4 are plain storage; the frequencies they select are not derived.
//
// Also holds the ULP clock block's gate word for sim_clocks_gates(4) (see ulp_clock.cpp).
#include <string.h>

#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "vorn_hal_m4clk_regs.h"

extern "C" uint32_t sim_ulp_clock_gates(void);

namespace {

struct M4Clock {
    uint32_t gates[3];
    uint32_t config1;
    uint32_t config2;
    uint32_t config4;
    uint32_t locked;  // PLL_STAT lock bits
    uint32_t pll_hz[8];
};

M4Clock g_clk;

uint32_t m4clk_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    switch (offset) {
        case M4CLK_CLK_ENABLE_SET_REG1:
        case M4CLK_CLK_ENABLE_CLEAR_REG1:
            return g_clk.gates[0];
        case M4CLK_CLK_ENABLE_SET_REG2:
        case M4CLK_CLK_ENABLE_CLEAR_REG2:
            return g_clk.gates[1];
        case M4CLK_CLK_ENABLE_SET_REG3:
        case M4CLK_CLK_ENABLE_CLEAR_REG3:
            return g_clk.gates[2];
        case M4CLK_CLK_CONFIG_REG1:
            return g_clk.config1;
        case M4CLK_CLK_CONFIG_REG2:
            return g_clk.config2;
        case M4CLK_CLK_CONFIG_REG4:
            return g_clk.config4;
        case M4CLK_PLL_STAT_REG:
            return g_clk.locked | M4CLK_PLL_STAT_QSPI_CLK_SWITCHED | M4CLK_PLL_STAT_USART1_SCLK_SWITCHED |
                   M4CLK_PLL_STAT_USART2_SCLK_SWITCHED;
        default:
            sim_bus_fail(M4CLK_BASE + offset, "read of an unmodelled M4CLK register");
    }
}

void m4clk_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    switch (offset) {
        case M4CLK_CLK_ENABLE_SET_REG1:
        case M4CLK_CLK_ENABLE_SET_REG2:
        case M4CLK_CLK_ENABLE_SET_REG3:
            g_clk.gates[offset / 8] |= value;
            return;
        case M4CLK_CLK_ENABLE_CLEAR_REG1:
        case M4CLK_CLK_ENABLE_CLEAR_REG2:
        case M4CLK_CLK_ENABLE_CLEAR_REG3:
            g_clk.gates[offset / 8] &= ~value;
            return;
        case M4CLK_CLK_CONFIG_REG1:
            g_clk.config1 = value;
            return;
        case M4CLK_CLK_CONFIG_REG2:
            g_clk.config2 = value;
            return;
        case M4CLK_CLK_CONFIG_REG4:
            g_clk.config4 = value;
            return;
        case M4CLK_PLL_STAT_REG:
            sim_bus_fail(M4CLK_BASE + offset, "PLL_STAT_REG is read-only");
        default:
            sim_bus_fail(M4CLK_BASE + offset, "write of an unmodelled M4CLK register");
    }
}

}  // namespace

extern "C" {

void sim_m4_clock_reset(void) {
    memset(&g_clk, 0, sizeof g_clk);
}

void sim_m4_clock_map(void) {
    const SimBusRegion region = {"M4CLK", M4CLK_BASE, 0x100, SimBusWidth32, m4clk_read, m4clk_write, &g_clk};
    sim_bus_map(&region);
}

uint32_t sim_clocks_gates(unsigned set) {
    if (set >= 1 && set <= 3) return g_clk.gates[set - 1];
    if (set == 4) return sim_ulp_clock_gates();
    sim_bus_fail(M4CLK_BASE, "no gate register set %u", set);
}

bool sim_clocks_gate_is_on(unsigned set, unsigned bit) {
    return (sim_clocks_gates(set) & (1u << bit)) != 0;
}

void sim_clocks_set_pll_locked(SimPll pll, bool locked) {
    if (locked) {
        g_clk.locked |= 1u << unsigned(pll);
    } else {
        g_clk.locked &= ~(1u << unsigned(pll));
    }
}

bool sim_clocks_pll_locked(SimPll pll) {
    return (g_clk.locked & (1u << unsigned(pll))) != 0;
}

void sim_clocks_set_pll_frequency(SimPll pll, uint32_t hz) {
    g_clk.pll_hz[unsigned(pll)] = hz;
}

uint32_t sim_clocks_pll_frequency(SimPll pll) {
    return g_clk.pll_hz[unsigned(pll)];
}

}  // extern "C"
