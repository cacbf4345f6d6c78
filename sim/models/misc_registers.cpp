// Single registers of several blocks that the clock set-up and the DMA write with fixed values: the
// network processor's power state (0x20280024), the NPSS power-state/DC-DC pair (0x24048468/6C) and a misc
// bit (0x24048120), the M4 power and DMA request settings (0x46008018/44/58), the PLL control registers
// (0x46188004/60/A0, 16-bit capable) and the per-channel DMA request register (0x4611000C).
//
// Notes: they are recorded, not interpreted, apart from the power pair: a write to 0x24048468 sets bits, a
// write to 0x2404846C clears them, and 0x2404846C reads the state (bit 17 = power state 4). Every other
// address in these windows is unmodelled.
#include <string.h>

#include "sim_bus/bus.h"
#include "vorn_hal_power_regs.h"
#include "vorn_hal_udma_regs.h"

namespace {

struct Register {
    uint32_t address;
    uint32_t value;
};

Register g_registers[] = {
    {POWER_TA_STATE_REG, 0},   {POWER_NPSS_MISC_REG, 0},     {POWER_M4_PS_REG, 0},
    {POWER_M4_PS_CTRL_REG, 0}, {UDMA_REQUEST_ENABLE_REG, 0}, {PLL_XTAL_CTRL_REG, 0},
    {PLL_SOC_LDO_REG, 0},      {PLL_INTF_LDO_REG, 0},        {UDMA_REQUEST_CHANNEL_REG, 0},
};
uint32_t g_power_state;  // the pair 0x24048468 / 0x2404846C

Register* misc_find(uint32_t address) {
    for (Register& r : g_registers) {
        if (r.address == address) return &r;
    }
    sim_bus_fail(address, "unmodelled register");
}

uint32_t misc_read(void* model, uint32_t offset, uint32_t size) {
    (void)size;
    const uint32_t address = *static_cast<const uint32_t*>(model) + offset;
    if (address == POWER_STATE_CLEAR_REG || address == POWER_STATE_SET_REG) return g_power_state;
    return misc_find(address)->value;
}

void misc_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    const uint32_t address = *static_cast<const uint32_t*>(model) + offset;
    if (address == POWER_STATE_SET_REG) {
        g_power_state |= value;
        return;
    }
    if (address == POWER_STATE_CLEAR_REG) {
        g_power_state &= ~value;
        return;
    }
    Register* r = misc_find(address);
    r->value = size == 4 ? value : (r->value & ~0xFFFFu) | (value & 0xFFFFu);
}

// Window bases, also the model pointer of each window. The NPSS window leaves out 0x24048600..0x240486FF,
// the Uulp pins' control words of the GPIO model.
uint32_t g_bases[] = {0x20280000u, 0x24048000u, 0x24048700u, 0x46008000u, 0x46188000u, 0x46110000u};
const uint32_t g_sizes[] = {0x1000, 0x600, 0x900, 0x1000, 0x1000, 0x1000};
const char* const g_names[] = {"TA power", "NPSS", "NPSS", "M4 power", "PLL", "DMA request"};

}  // namespace

extern "C" {

void sim_misc_registers_reset(void) {
    for (Register& r : g_registers) r.value = 0;
    g_power_state = 0;
}

void sim_misc_registers_map(void) {
    for (size_t i = 0; i < sizeof g_bases / sizeof g_bases[0]; ++i) {
        const uint32_t widths = g_bases[i] == 0x46188000u ? (SimBusWidth16 | SimBusWidth32) : SimBusWidth32;
        const SimBusRegion region = {g_names[i], g_bases[i], g_sizes[i], widths,
                                     misc_read,  misc_write, &g_bases[i]};
        sim_bus_map(&region);
    }
}

}  // extern "C"
