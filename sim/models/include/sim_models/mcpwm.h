// The motor-control PWM block (0x47070000) that drives the status lights.
#pragma once

#include <stdbool.h>
#include <stddef.h>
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

/** One entry of the colour history: what every channel showed (as sim_mcpwm_visible) from the simulated
 * time t_ms on (milliseconds of core cycles at the core clock of the moment). */
typedef struct {
    double t_ms;
    double visible[SimMcpwmChannels];
} SimMcpwmSample;

/** Copies the colour history, oldest first, up to max entries (sim_mcpwm_history_capacity holds all);
 * returns how many. An entry is kept at each register write that changed what the outputs show. *lost
 * (when not null) gets the entries the bounded history let go since the reset or the last clear. clear
 * empties the history but for its last entry, the colour shown now. Any host thread; a board reset
 * empties it. */
size_t sim_mcpwm_history_read(SimMcpwmSample* out, size_t max, bool clear, uint64_t* lost);
size_t sim_mcpwm_history_capacity(void);

#ifdef __cplusplus
}
#endif
