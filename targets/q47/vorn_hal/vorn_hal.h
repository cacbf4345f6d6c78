#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Before the scheduler, on the main stack: cycle counter, core clock
 * value, gates, DMA controller, pins, OS hook. */
void vorn_hal_init_early(void);
/** In "Init" with the scheduler running: memory, clocks and tick, random
 * numbers, serial control (log port from here on), interrupts, pin
 * interrupts, PWM, mbed TLS. */
void vorn_hal_init(void);

#ifdef __cplusplus
}
#endif
