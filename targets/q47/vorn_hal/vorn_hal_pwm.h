#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** The status-light PWM's start-up. */
void vorn_hal_pwm_init(void);

#ifdef __cplusplus
}
#endif
