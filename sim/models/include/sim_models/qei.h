// The quadrature encoder interface (0x47060000) behind the rotary encoder.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void sim_qei_reset(void);
void sim_qei_map(void);

/** The shaft turns by `steps` counter steps (the sign is the direction), one step every `interval_us`
 * microseconds of simulated time (0: all at once). Any host thread; returns at once and the steps play out
 * on the simulated clock, after those of earlier calls. false (nothing queued) when 256 turns wait already
 * and this one does not extend the last. */
bool sim_qei_turn(int32_t steps, uint32_t interval_us);
/** The position counter (16 bits, wraps). */
uint16_t sim_qei_position(void);

#ifdef __cplusplus
}
#endif
