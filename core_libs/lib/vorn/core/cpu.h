#pragma once

// The processor's core registers that the runtime reads and writes: the
// active exception number, the interrupt masks, barriers and the debugger
// state. On the chip these are single instructions; on the simulator they
// are the virtual CPU's registers.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__arm__)

static inline uint32_t vorn_cpu_get_ipsr(void) {
    uint32_t value;
    __asm__ volatile("mrs %0, ipsr" : "=r"(value));
    return value;
}

/** True while PRIMASK masks every configurable interrupt. */
static inline bool vorn_cpu_get_primask(void) {
    uint32_t value;
    __asm__ volatile("mrs %0, primask" : "=r"(value));
    return (value & 1u) != 0;
}

static inline void vorn_cpu_disable_irq(void) {
    __asm__ volatile("cpsid i" ::: "memory");
}

static inline void vorn_cpu_enable_irq(void) {
    __asm__ volatile("cpsie i" ::: "memory");
}

static inline uint32_t vorn_cpu_get_basepri(void) {
    uint32_t value;
    __asm__ volatile("mrs %0, basepri" : "=r"(value));
    return value;
}

static inline void vorn_cpu_set_basepri(uint32_t value) {
    __asm__ volatile("msr basepri, %0" ::"r"(value) : "memory");
}

static inline void vorn_cpu_isb(void) {
    __asm__ volatile("isb" ::: "memory");
}

static inline void vorn_cpu_dsb(void) {
    __asm__ volatile("dsb" ::: "memory");
}

/* Only a debugger can set C_DEBUGEN, so a test image may point the read at
 * a word of its own. */
#ifndef VORN_CPU_DHCSR_ADDRESS
#define VORN_CPU_DHCSR_ADDRESS 0xE000EDF0u
#endif

/** C_DEBUGEN of the Debug Halting Control and Status Register. */
static inline bool vorn_cpu_debugger_attached(void) {
    return ((*(volatile uint32_t*)VORN_CPU_DHCSR_ADDRESS) & 1u) != 0;
}

/** Stops for good: interrupts stay masked, so each wait only loops again.
 * r0-r11 and lr are first reloaded from `registers` (13 words), so a
 * debugger that stops here sees the registers of the failure. */
__attribute__((noreturn)) static inline void vorn_cpu_halt(bool breakpoint,
                                                           const volatile uint32_t* registers) {
    /* The loop never returns, so nothing the reload overwrites is needed. */
    __asm__ volatile(
        "cmp %[flag], #0\n"
        "mov r12, %[words]\n"
        "ldr lr, [r12, #48]\n"
        "ldmia r12, {r0-r11}\n" /* neither load changes the flags */
        "bne 2f\n"
        "1: wfi\n"
        "b 1b\n"
        "2: bkpt #0\n"
        "wfi\n"
        "b 2b\n" ::[flag] "r"(breakpoint ? 1u : 0u),
        [words] "r"(registers)
        : "memory");
    __builtin_unreachable();
}

#else

uint32_t vorn_cpu_get_ipsr(void);
bool vorn_cpu_get_primask(void);
void vorn_cpu_disable_irq(void);
void vorn_cpu_enable_irq(void);
uint32_t vorn_cpu_get_basepri(void);
void vorn_cpu_set_basepri(uint32_t value);
void vorn_cpu_isb(void);
void vorn_cpu_dsb(void);
bool vorn_cpu_debugger_attached(void);
/** Stops the virtual CPU for good (the simulator exits or stays halted).
 * The host has no r0-r11 to reload; `registers` is not used. */
__attribute__((noreturn)) void vorn_cpu_halt(bool breakpoint, const volatile uint32_t* registers);

#endif

#ifdef __cplusplus
}
#endif
