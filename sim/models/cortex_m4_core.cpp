// Cortex-M4 core peripherals: System Control Space (SysTick, NVIC, SCB, debug) and the DWT cycle counter.
// ARMv7-M Architecture Reference Manual, chapter B3 (System Control Space) and C1.8 (DWT).
//
// Notes (deviations from silicon):
// - Enable, pending and priority state lives in the virtual CPU; these registers are views onto it.
// - CYCCNT counts whatever DEMCR.TRCENA and DWT_CTRL.CYCCNTENA say (runtime code reads it before the
//   hardware start-up has enabled it); writes set an offset.
// - SysTick's COUNTFLAG always reads 0; CALIB reads 0 (no reference clock).
// - DHCSR ignores writes; C_DEBUGEN is the virtual CPU's debugger-attached flag.
// - FPCCR and the other SCS registers are not modelled (a bus fault).
//
// Implementation notes: SysTick is the virtual CPU's own timer; CTRL/LOAD/VAL reprogram it. Fault
// injection sets CFSR/MMFAR/BFAR and pends the exception, escalating to HardFault while its SHCSR enable bit
// is clear.
#include <string.h>

#include "sim_bus/bus.h"
#include "sim_models/core.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_cortex_regs.h"
#include "vorn_hal_nvic_regs.h"
#include "vorn_hal_scb_regs.h"
#include "vorn_hal_systick_regs.h"

namespace {

constexpr uint32_t kScsBase = 0xE000E000u;
constexpr uint32_t kDwtBase = 0xE0001000u;
constexpr uint32_t kLines = 96;  // lines 0..95; the chip uses up to 74

struct Core {
    uint32_t systick_ctrl;
    uint32_t systick_load;
    uint64_t systick_start;  // cycle at which the current period began
    uint32_t aircr_group;
    uint32_t vtor;
    uint8_t shp_reserved[12];
    uint32_t shcsr;
    uint32_t cfsr;
    uint32_t hfsr;
    uint32_t mmfar;
    uint32_t bfar;
    uint32_t demcr;
    uint32_t dwt_ctrl;
    uint32_t cyccnt_offset;
};

Core g_core;

uint32_t scs_read(void* model, uint32_t offset, uint32_t size);
void scs_write(void* model, uint32_t offset, uint32_t value, uint32_t size);
uint32_t dwt_read(void* model, uint32_t offset, uint32_t size);
void dwt_write(void* model, uint32_t offset, uint32_t value, uint32_t size);
// Exception number (4..15) to the virtual CPU's IRQn, or 0 for a reserved slot.
bool shp_irqn(uint32_t exception, int32_t* irqn);
void systick_apply();
uint32_t systick_current();
uint32_t nvic_bits_read(uint32_t base_offset, uint32_t offset, bool (*test)(int32_t));
void nvic_bits_write(uint32_t offset, uint32_t value, void (*apply)(int32_t));
uint32_t ipr_read(uint32_t first_line, uint32_t size);
void ipr_write(uint32_t first_line, uint32_t value, uint32_t size);
bool nvic_enabled(int32_t irqn) {
    return vcpu_nvic_is_enabled(irqn);
}
bool nvic_pending(int32_t irqn) {
    return vcpu_nvic_is_pending(irqn);
}
bool nvic_active(int32_t irqn) {
    return vcpu_nvic_is_active(irqn);
}

bool shp_irqn(uint32_t exception, int32_t* irqn) {
    switch (exception) {
        case 4:
        case 5:
        case 6:
        case 11:
        case 12:
        case 14:
        case 15:
            *irqn = int32_t(exception) - 16;
            return true;
        default:
            return false;
    }
}

void systick_apply() {
    const bool on =
        (g_core.systick_ctrl & SYSTICK_CTRL_ENABLE) != 0 && (g_core.systick_ctrl & SYSTICK_CTRL_TICKINT) != 0;
    g_core.systick_start = vcpu_cycles();
    vcpu_systick_config(g_core.systick_load & SYSTICK_LOAD_MAX, on);
}

uint32_t systick_current() {
    if ((g_core.systick_ctrl & SYSTICK_CTRL_ENABLE) == 0) return 0;
    const uint64_t period = uint64_t(g_core.systick_load & SYSTICK_LOAD_MAX) + 1;
    return uint32_t(period - 1 - (vcpu_cycles() - g_core.systick_start) % period);
}

uint32_t nvic_bits_read(uint32_t base_offset, uint32_t offset, bool (*test)(int32_t)) {
    const uint32_t first = (offset - base_offset) / 4 * 32;
    uint32_t value = 0;
    for (uint32_t bit = 0; bit < 32 && first + bit < kLines; ++bit) {
        if (test(int32_t(first + bit))) value |= 1u << bit;
    }
    return value;
}

void nvic_bits_write(uint32_t first, uint32_t value, void (*apply)(int32_t)) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if ((value & (1u << bit)) == 0) continue;
        if (first + bit >= kLines)
            sim_bus_fail(kScsBase, "NVIC line %u is not implemented", unsigned(first + bit));
        apply(int32_t(first + bit));
    }
}

uint32_t ipr_read(uint32_t first_line, uint32_t size) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value |= vcpu_nvic_get_priority(int32_t(first_line + i)) << (8 * i);
    return value;
}

void ipr_write(uint32_t first_line, uint32_t value, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i)
        vcpu_nvic_set_priority(int32_t(first_line + i), (value >> (8 * i)) & 0xFFu);
}

uint32_t shp_read(uint32_t first_exception, uint32_t size) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t exc = first_exception + i;
        int32_t irqn;
        const uint32_t byte =
            shp_irqn(exc, &irqn) ? vcpu_nvic_get_priority(irqn) : g_core.shp_reserved[exc - 4];
        value |= byte << (8 * i);
    }
    return value;
}

void shp_write(uint32_t first_exception, uint32_t value, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t exc = first_exception + i;
        const uint32_t byte = (value >> (8 * i)) & 0xFFu;
        int32_t irqn;
        if (shp_irqn(exc, &irqn)) {
            vcpu_nvic_set_priority(irqn, byte);
        } else {
            g_core.shp_reserved[exc - 4] = uint8_t(byte);
        }
    }
}

bool word_only(uint32_t offset, uint32_t size) {
    if (size != 4) sim_bus_fail(kScsBase + offset, "SCS register needs a 32-bit access");
    return true;
}

uint32_t scs_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    const uint32_t address = kScsBase + offset;
    if (address >= NVIC_IPR(0) && address < NVIC_IPR(kLines)) return ipr_read(address - NVIC_IPR(0), size);
    if (address >= SCB_SHP(4) && address < SCB_SHP(16)) return shp_read(address - SCB_SHP(0), size);
    word_only(offset, size);
    if (address >= NVIC_ISER(0) && address < NVIC_ISER(3)) return nvic_bits_read(0x100, offset, nvic_enabled);
    if (address >= NVIC_ICER(0) && address < NVIC_ICER(3)) return nvic_bits_read(0x180, offset, nvic_enabled);
    if (address >= NVIC_ISPR(0) && address < NVIC_ISPR(3)) return nvic_bits_read(0x200, offset, nvic_pending);
    if (address >= NVIC_ICPR(0) && address < NVIC_ICPR(3)) return nvic_bits_read(0x280, offset, nvic_pending);
    if (address >= NVIC_IABR(0) && address < NVIC_IABR(3)) return nvic_bits_read(0x300, offset, nvic_active);
    switch (address) {
        case SYSTICK_CTRL:
            return g_core.systick_ctrl | (vcpu_systick_is_enabled() ? SYSTICK_CTRL_ENABLE : 0u);
        case SYSTICK_LOAD:
            return g_core.systick_load;
        case SYSTICK_VAL:
            return systick_current();
        case SYSTICK_CALIB:
            return 0;
        case SCB_ICSR:
            return (vcpu_get_ipsr() & SCB_ICSR_VECTACTIVE_MASK) |
                   (vcpu_nvic_is_pending(VcpuIrqPendsv) ? SCB_ICSR_PENDSVSET : 0u) |
                   (vcpu_nvic_is_pending(VcpuIrqSystick) ? SCB_ICSR_PENDSTSET : 0u);
        case SCB_VTOR:
            return g_core.vtor;
        case SCB_AIRCR:
            return 0xFA050000u | (g_core.aircr_group << SCB_AIRCR_PRIGROUP_SHIFT);
        case SCB_SHCSR:
            return g_core.shcsr;
        case SCB_CFSR:
            return g_core.cfsr;
        case SCB_HFSR:
            return g_core.hfsr;
        case SCB_MMFAR:
            return g_core.mmfar;
        case SCB_BFAR:
            return g_core.bfar;
        case SCB_DHCSR:
            return vcpu_debugger_attached() ? SCB_DHCSR_C_DEBUGEN : 0u;
        case CORE_DEMCR:
            return g_core.demcr;
        default:
            sim_bus_fail(address, "read of an unmodelled core register");
    }
}

void scs_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    const uint32_t address = kScsBase + offset;
    if (address >= NVIC_IPR(0) && address < NVIC_IPR(kLines))
        return ipr_write(address - NVIC_IPR(0), value, size);
    if (address >= SCB_SHP(4) && address < SCB_SHP(16)) return shp_write(address - SCB_SHP(0), value, size);
    word_only(offset, size);
    if (address >= NVIC_ISER(0) && address < NVIC_ISER(3))
        return nvic_bits_write((offset - 0x100) / 4 * 32, value, vcpu_nvic_enable);
    if (address >= NVIC_ICER(0) && address < NVIC_ICER(3))
        return nvic_bits_write((offset - 0x180) / 4 * 32, value, vcpu_nvic_disable);
    if (address >= NVIC_ISPR(0) && address < NVIC_ISPR(3))
        return nvic_bits_write((offset - 0x200) / 4 * 32, value, vcpu_nvic_set_pending);
    if (address >= NVIC_ICPR(0) && address < NVIC_ICPR(3))
        return nvic_bits_write((offset - 0x280) / 4 * 32, value, vcpu_nvic_clear_pending);
    switch (address) {
        case SYSTICK_CTRL:
            g_core.systick_ctrl =
                value & (SYSTICK_CTRL_ENABLE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_CLKSOURCE);
            systick_apply();
            return;
        case SYSTICK_LOAD:
            g_core.systick_load = value & SYSTICK_LOAD_MAX;
            return;
        case SYSTICK_VAL:
            // Any write clears the counter: the next period starts now.
            if ((g_core.systick_ctrl & SYSTICK_CTRL_ENABLE) != 0) systick_apply();
            return;
        case SCB_ICSR:
            if ((value & SCB_ICSR_PENDSTSET) != 0) vcpu_nvic_set_pending(VcpuIrqSystick);
            if ((value & SCB_ICSR_PENDSVSET) != 0) vcpu_pend_sv();
            return;
        case SCB_VTOR:
            g_core.vtor = value & ~0x7Fu;
            return;
        case SCB_AIRCR:
            if ((value & 0xFFFF0000u) != SCB_AIRCR_VECTKEY)
                sim_bus_fail(address, "AIRCR written without VECTKEY");
            g_core.aircr_group = (value & SCB_AIRCR_PRIGROUP_MASK) >> SCB_AIRCR_PRIGROUP_SHIFT;
            return;
        case SCB_SHCSR:
            g_core.shcsr = value;
            return;
        case SCB_CFSR:
            g_core.cfsr &= ~value;
            return;
        case SCB_HFSR:
            g_core.hfsr &= ~value;
            return;
        case SCB_MMFAR:
            g_core.mmfar = value;
            return;
        case SCB_BFAR:
            g_core.bfar = value;
            return;
        case SCB_DHCSR:
            return;
        case CORE_DEMCR:
            g_core.demcr = value;
            return;
        default:
            sim_bus_fail(address, "write of an unmodelled core register");
    }
}

uint32_t dwt_read(void* model, uint32_t offset, uint32_t size) {
    (void)model;
    word_only(offset, size);
    switch (kDwtBase + offset) {
        case CORE_DWT_CTRL:
            return g_core.dwt_ctrl;
        case CORE_DWT_CYCCNT:
            return uint32_t(vcpu_cycles()) - g_core.cyccnt_offset;
        default:
            sim_bus_fail(kDwtBase + offset, "read of an unmodelled DWT register");
    }
}

void dwt_write(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    word_only(offset, size);
    switch (kDwtBase + offset) {
        case CORE_DWT_CTRL:
            g_core.dwt_ctrl = value;
            return;
        case CORE_DWT_CYCCNT:
            g_core.cyccnt_offset = uint32_t(vcpu_cycles()) - value;
            return;
        default:
            sim_bus_fail(kDwtBase + offset, "write of an unmodelled DWT register");
    }
}

uint32_t fault_enable_bit(SimFault fault) {
    switch (fault) {
        case SimFaultMemManage:
            return SCB_SHCSR_MEMFAULTENA;
        case SimFaultBusFault:
            return SCB_SHCSR_BUSFAULTENA;
        case SimFaultUsageFault:
            return SCB_SHCSR_USGFAULTENA;
        default:
            return 0;
    }
}

}  // namespace

extern "C" {

void sim_core_reset(void) {
    memset(&g_core, 0, sizeof g_core);
}

void sim_core_map(void) {
    const SimBusRegion scs = {"SCS", kScsBase, 0x1000, SimBusWidthAny, scs_read, scs_write, &g_core};
    const SimBusRegion dwt = {"DWT", kDwtBase, 0x1000, SimBusWidth32, dwt_read, dwt_write, &g_core};
    sim_bus_map(&scs);
    sim_bus_map(&dwt);
}

void sim_core_inject_fault(SimFault fault, uint32_t cfsr, uint32_t mmfar, uint32_t bfar) {
    g_core.cfsr |= cfsr;
    g_core.mmfar = mmfar;
    g_core.bfar = bfar;
    int32_t exception = int32_t(fault);
    const uint32_t enable = fault_enable_bit(fault);
    if (enable != 0 && (g_core.shcsr & enable) == 0) {
        g_core.hfsr |= SCB_HFSR_FORCED;
        exception = SimFaultHardFault;
    }
    vcpu_nvic_set_pending(exception - 16);
}

}  // extern "C"
