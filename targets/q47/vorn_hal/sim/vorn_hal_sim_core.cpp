// Simulator side of the core registers and the register bus: the runtime's
// core-register reads and writes go to the virtual CPU, memory-mapped
// registers to the bus.
#include "cpu.h"
#include "vorn_hal_cortex_regs.h"
#include "vorn_hal_reg.h"
#include "vcpu/vcpu.h"

#include <stdio.h>
#include <stdlib.h>

uint32_t vorn_cpu_get_ipsr(void) {
    return vcpu_get_ipsr();
}

bool vorn_cpu_get_primask(void) {
    return (vcpu_get_primask() & 1u) != 0;
}

void vorn_cpu_disable_irq(void) {
    vcpu_set_primask(1);
}

void vorn_cpu_enable_irq(void) {
    vcpu_set_primask(0);
}

uint32_t vorn_cpu_get_basepri(void) {
    return vcpu_get_basepri();
}

void vorn_cpu_set_basepri(uint32_t value) {
    vcpu_set_basepri(value);
}

void vorn_cpu_isb(void) {
    vcpu_isb();
}

void vorn_cpu_dsb(void) {
    vcpu_dsb();
}

bool vorn_cpu_debugger_attached(void) {
    return vcpu_debugger_attached();
}

void vorn_cpu_halt(bool breakpoint) {
    (void)breakpoint;
    vcpu_halt();
    for (;;) vcpu_wfi();
}

// Core debug registers that the cycle counter uses. The peripheral models
// join this bus as they arrive.
static uint32_t sim_demcr;
static uint32_t sim_dwt_ctrl;
static uint32_t sim_cyccnt_offset;

static __attribute__((noreturn)) void sim_bus_fault(const char* what, uint32_t address) {
    fprintf(stderr, "kelu-sim: %s of unmodelled address 0x%08x\n", what, address);
    abort();
}

uint32_t vorn_hal_reg_read32(uint32_t address) {
    switch (address) {
        case CORE_DEMCR:
            return sim_demcr;
        case CORE_DWT_CTRL:
            return sim_dwt_ctrl;
        case CORE_DWT_CYCCNT:
            return vcpu_dwt_cyccnt() - sim_cyccnt_offset;
        default:
            sim_bus_fault("read", address);
    }
}

void vorn_hal_reg_write32(uint32_t address, uint32_t value) {
    switch (address) {
        case CORE_DEMCR:
            sim_demcr = value;
            return;
        case CORE_DWT_CTRL:
            sim_dwt_ctrl = value;
            return;
        case CORE_DWT_CYCCNT:
            sim_cyccnt_offset = vcpu_dwt_cyccnt() - value;
            return;
        default:
            sim_bus_fault("write", address);
    }
}

uint16_t vorn_hal_reg_read16(uint32_t address) {
    sim_bus_fault("16-bit read", address);
}

void vorn_hal_reg_write16(uint32_t address, uint16_t value) {
    (void)value;
    sim_bus_fault("16-bit write", address);
}

uint8_t vorn_hal_reg_read8(uint32_t address) {
    sim_bus_fault("8-bit read", address);
}

void vorn_hal_reg_write8(uint32_t address, uint8_t value) {
    (void)value;
    sim_bus_fault("8-bit write", address);
}

// The chip SDK keeps the core clock; until its simulator stand-in exists the
// value lives here.
uint32_t SystemCoreClock = 180000000;
