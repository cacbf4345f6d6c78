// Status-light PWM: the start-up step and the calls keep their place until
// the driver arrives.
#include "vorn_hal_pwm.h"

void vorn_hal_pwm_init(void) {}
void vorn_hal_pwm_start(void) {}
void vorn_hal_pwm_stop(void) {}
void vorn_hal_pwm_set_rgb(uint8_t r, uint8_t g, uint8_t b) {
    (void)r;
    (void)g;
    (void)b;
}
