// ULP clock block (0x24041400): ULP_MISC_SOFT_SET_REG (the ULP peripherals' gates, changed by
// read-modify-write), ULP_UART_CLK_GEN_REG and the ULP_SOC_GPIO_MODE_REG routing words.
//
// Notes: every gate is off at reset; the registers are storage (the UART clock and the routing take effect
// in the models that read them).
#include <string.h>

#include "sim_bus/bus.h"
#include "vorn_hal_ulpclk_regs.h"

namespace {

constexpr uint32_t kModeRegisters = 64;

struct UlpClock {
    uint32_t gates;
    uint32_t uart_clk_gen;
    uint32_t gpio_mode[kModeRegisters];
};

UlpClock g_ulp;

uint32_t* ulp_register(uint32_t offset) {
    const uint32_t address = ULPCLK_BASE + offset;
    if (address == ULPCLK_ULP_MISC_SOFT_SET_REG) return &g_ulp.gates;
    if (address == ULPCLK_ULP_UART_CLK_GEN_REG) return &g_ulp.uart_clk_gen;
    if (address >= ULPCLK_ULP_SOC_GPIO_MODE_REG(0) && address < ULPCLK_ULP_SOC_GPIO_MODE_REG(kModeRegisters))
        return &g_ulp.gpio_mode[(address - ULPCLK_ULP_SOC_GPIO_MODE_REG(0)) / 4];
    sim_bus_fail(address, "unmodelled ULP clock register");
}

uint32_t ulp_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    (void)size;
    return *ulp_register(offset);
}

void ulp_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)size;
    *ulp_register(offset) = value;
}

}  // namespace

extern "C" {

void sim_ulp_clock_reset(void) {
    memset(&g_ulp, 0, sizeof g_ulp);
}

void sim_ulp_clock_map(void) {
    const SimBusRegion region = {"ULPCLK", ULPCLK_BASE, 0x400, SimBusWidth32, ulp_read, ulp_write, &g_ulp};
    sim_bus_map(&region);
}

uint32_t sim_ulp_clock_gates(void) {
    return g_ulp.gates;
}

}  // extern "C"
