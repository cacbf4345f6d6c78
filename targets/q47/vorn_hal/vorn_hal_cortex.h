#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A deadline on the cycle counter. */
typedef struct {
    uint32_t start; /**< cycle counter when taken */
    uint32_t value; /**< length in cycles */
} VornHalCortexTimer;

/** The core clock in Hz (the chip SDK's clock drivers keep it). */
extern uint32_t SystemCoreClock;

/** Starts the cycle counter (first step of the early start-up). */
void vorn_hal_cortex_init_early(void);
/** Spins for the given microseconds; fatal when the cycles do not fit 32 bits. */
void vorn_hal_cortex_delay_us(uint32_t microseconds);
VornHalCortexTimer vorn_hal_cortex_timer_get(uint32_t microseconds);
bool vorn_hal_cortex_timer_is_expired(VornHalCortexTimer timer);
uint32_t vorn_hal_cortex_get_cycles(void);

#ifdef __cplusplus
}
#endif
