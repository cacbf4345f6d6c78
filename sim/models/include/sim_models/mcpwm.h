// The motor-control PWM block (0x47070000) that drives the status lights.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SimMcpwmChannels = 4 };

void sim_mcpwm_reset(void);
void sim_mcpwm_map(void);

/** What a channel's output shows, 0.0 (off) .. 1.0: duty / period while the channel runs, its counter is out
 * of reset and its pin is an output on the PWM function; 0.0 otherwise. Any host thread. */
double sim_mcpwm_visible(unsigned channel);
uint32_t sim_mcpwm_duty(unsigned channel);   /**< bits 0..15 of the duty register */
uint32_t sim_mcpwm_period(unsigned channel); /**< the programmed period in ticks */
bool sim_mcpwm_running(unsigned channel);

#ifdef __cplusplus
}
#endif
