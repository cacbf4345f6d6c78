// Motor-control PWM: not modelled yet; the status lights stay dark.
#include "sim_models/mcpwm.h"

extern "C" {

void sim_mcpwm_reset(void) {}
void sim_mcpwm_map(void) {}
double sim_mcpwm_visible(unsigned channel) {
    (void)channel;
    return 0.0;
}
uint32_t sim_mcpwm_duty(unsigned channel) {
    (void)channel;
    return 0;
}
uint32_t sim_mcpwm_period(unsigned channel) {
    (void)channel;
    return 0;
}
bool sim_mcpwm_running(unsigned channel) {
    (void)channel;
    return false;
}

}  // extern "C"
