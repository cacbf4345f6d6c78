#pragma once

// The RGB status light on three motor-control PWM channels at 3 kHz: red on
// channel 0 (Hp 7), green on channel 2 (Hp 11), blue on channel 3 (Hp 15), pin
// function 10. The status-lights service is the only caller after start-up, from
// its own thread; there is no lock.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The start-up step: gates the block and configures the three channels with
 * a period of SystemCoreClock / 3000 ticks and duty 0; the pins stay inputs.
 * Once, in "Init". Fatal: a period that does not fit the 16-bit time base, the
 * gate already on. */
void vorn_hal_pwm_init(void);
/** Releases the counters, runs the three channels and hands their pins to the
 * PWM (push-pull, no pull, high speed). Thread context. */
void vorn_hal_pwm_start(void);
/** Gives the pins back as plain inputs, stops the channels and resets their
 * counters; the duties are kept for the next start. Thread context. */
void vorn_hal_pwm_stop(void);
/** Duty of each colour in 1/256 steps of the period (255 is 99.6 %); one
 * register update per channel, the register's upper bits kept. Thread
 * context. */
void vorn_hal_pwm_set_rgb(uint8_t r, uint8_t g, uint8_t b);

#ifdef __cplusplus
}
#endif
