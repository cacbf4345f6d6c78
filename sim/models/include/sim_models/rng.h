// The hardware random-number generator (0x45090000).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void sim_rng_reset(void);
void sim_rng_map(void);
/** Restarts the generator's sequence from a seed (tests that need the same words every run). */
void sim_rng_seed(uint64_t seed);
/** A stuck generator: while stuck, every read (while enabled) returns the last word it gave. A reset
 * unsticks it. */
void sim_rng_set_stuck(bool stuck);

#ifdef __cplusplus
}
#endif
