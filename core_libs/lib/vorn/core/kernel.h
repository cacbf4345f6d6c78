#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** In an exception handler, or with interrupts masked once the scheduler has
 * started (running or suspended). */
bool vorn_kernel_is_irq_or_masked(void);
/** The scheduler is running (not suspended, not before start). */
bool vorn_kernel_is_running(void);
/** Suspends the scheduler: 0 when it was running, 1 when already suspended,
 * -1 before the scheduler starts. Thread context only. */
int32_t vorn_kernel_lock(void);
/** Puts back what vorn_kernel_lock reported. */
int32_t vorn_kernel_restore_lock(int32_t lock);
uint32_t vorn_kernel_get_tick_frequency(void);

uint32_t vorn_get_tick(void);
uint32_t vorn_ms_to_ticks(uint32_t ms);
/** Blocks for ticks; 0 yields. Thread context only, not the idle task. */
void vorn_delay_tick(uint32_t ticks);
/** Sleeps in a thread; spins in an interrupt, masked or before the scheduler. */
void vorn_delay_ms(uint32_t ms);
/** Spins on the cycle counter; usable anywhere. */
void vorn_delay_us(uint32_t us);

#ifdef __cplusplus
}
#endif
