// Simulator side of the core registers and the register accessor: the
// runtime's core-register reads and writes go to the virtual CPU,
// memory-mapped registers to the board's bus.
#include "cpu.h"
#include "sim_bus/bus.h"
#include "sim_models/board.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_core.h"
#include "vorn_hal_reg.h"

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

void vorn_hal_core_dmb(void) {
    vcpu_dsb();
}

bool vorn_cpu_debugger_attached(void) {
    return vcpu_debugger_attached();
}

void vorn_cpu_halt(bool breakpoint, const volatile uint32_t* registers) {
    (void)registers;
    if (breakpoint) vcpu_breakpoint_halt();
    vcpu_halt();
    for (;;) vcpu_wfi();
}

// A test that never set the board up still gets one on its first access.
uint32_t vorn_hal_reg_read32(uint32_t address) {
    sim_board_ensure();
    return sim_bus_read(address, 4);
}

void vorn_hal_reg_write32(uint32_t address, uint32_t value) {
    sim_board_ensure();
    sim_bus_write(address, value, 4);
}

uint16_t vorn_hal_reg_read16(uint32_t address) {
    sim_board_ensure();
    return (uint16_t)sim_bus_read(address, 2);
}

void vorn_hal_reg_write16(uint32_t address, uint16_t value) {
    sim_board_ensure();
    sim_bus_write(address, value, 2);
}

uint8_t vorn_hal_reg_read8(uint32_t address) {
    sim_board_ensure();
    return (uint8_t)sim_bus_read(address, 1);
}

void vorn_hal_reg_write8(uint32_t address, uint8_t value) {
    sim_board_ensure();
    sim_bus_write(address, value, 1);
}
