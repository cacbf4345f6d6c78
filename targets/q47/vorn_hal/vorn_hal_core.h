#pragma once

// The hardware layer's view of the Cortex-M4 core peripherals: interrupt
// controller, system handler priorities and fault registers, SysTick. They go
// through the register accessor, so on the chip they are the architectural
// addresses and on the simulator the bus routes them to the virtual CPU. The
// runtime's own core registers (IPSR, masks, halt) stay in cpu.h.

#include <stdint.h>

#include "cpu.h"
#include "vorn_hal_nvic_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_scb_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__arm__)
static inline void vorn_hal_core_dmb(void) {
    __asm__ volatile("dmb" ::: "memory");
}
#else
void vorn_hal_core_dmb(void);
#endif

static inline void vorn_hal_core_nvic_enable(uint32_t line) {
    vorn_hal_reg_write32(NVIC_ISER(line >> 5), 1u << (line & 31u));
}

/** Disables a line; the barriers make sure it can no longer fire afterwards. */
static inline void vorn_hal_core_nvic_disable(uint32_t line) {
    vorn_hal_reg_write32(NVIC_ICER(line >> 5), 1u << (line & 31u));
    vorn_cpu_dsb();
    vorn_cpu_isb();
}

static inline bool vorn_hal_core_nvic_is_enabled(uint32_t line) {
    return (vorn_hal_reg_read32(NVIC_ISER(line >> 5)) & (1u << (line & 31u))) != 0;
}

static inline void vorn_hal_core_nvic_set_pending(uint32_t line) {
    vorn_hal_reg_write32(NVIC_ISPR(line >> 5), 1u << (line & 31u));
}

static inline void vorn_hal_core_nvic_clear_pending(uint32_t line) {
    vorn_hal_reg_write32(NVIC_ICPR(line >> 5), 1u << (line & 31u));
}

static inline bool vorn_hal_core_nvic_is_pending(uint32_t line) {
    return (vorn_hal_reg_read32(NVIC_ISPR(line >> 5)) & (1u << (line & 31u))) != 0;
}

/** The priority byte for a preemption level, encoded with the current
 * grouping and sub-priority 0 (all 6 bits are preemption bits at reset). */
static inline uint8_t vorn_hal_core_encode_priority(uint32_t level) {
    uint32_t group = (vorn_hal_reg_read32(SCB_AIRCR) & SCB_AIRCR_PRIGROUP_MASK) >> SCB_AIRCR_PRIGROUP_SHIFT;
    uint32_t preempt_bits = (7u - group) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : 7u - group;
    uint32_t sub_bits = (group + NVIC_PRIO_BITS) < 7u ? 0u : group - 7u + NVIC_PRIO_BITS;
    uint32_t encoded = (level & ((1u << preempt_bits) - 1u)) << sub_bits;
    return (uint8_t)(encoded << (8u - NVIC_PRIO_BITS));
}

static inline void vorn_hal_core_nvic_set_level(uint32_t line, uint32_t level) {
    vorn_hal_reg_write8(NVIC_IPR(line), vorn_hal_core_encode_priority(level));
}

/** Level of a system exception (4..15). */
static inline void vorn_hal_core_scb_set_level(uint32_t exception, uint32_t level) {
    vorn_hal_reg_write8(SCB_SHP(exception), vorn_hal_core_encode_priority(level));
}

#ifdef __cplusplus
}
#endif
