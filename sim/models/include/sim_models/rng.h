// The hardware random-number generator (0x45090000).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void sim_rng_reset(void);
void sim_rng_map(void);
/** Restarts the generator's sequence from a seed (tests that need the same words every run). */
void sim_rng_seed(uint64_t seed);

#ifdef __cplusplus
}
#endif
