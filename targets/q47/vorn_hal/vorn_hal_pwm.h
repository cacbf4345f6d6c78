#pragma once

// The RGB status light on three motor-control PWM channels at 3 kHz: red on
// channel 0 (Hp 7), green on channel 2 (Hp 11), blue on channel 3 (Hp 15).

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The status-light PWM's start-up: channels configured, outputs off. */
void vorn_hal_pwm_init(void);
/** Runs the three channels and hands their pins to the PWM. */
void vorn_hal_pwm_start(void);
/** Stops the channels and gives the pins back as inputs; duties are kept. */
void vorn_hal_pwm_stop(void);
/** Duty of each colour in 1/256 steps of the period. */
void vorn_hal_pwm_set_rgb(uint8_t r, uint8_t g, uint8_t b);

#ifdef __cplusplus
}
#endif
