// Status-light PWM: the start-up step keeps its place until the driver
// arrives.
#include "vorn_hal_pwm.h"

void vorn_hal_pwm_init(void) {}
