// Random-number generator: not modelled yet.
#include "sim_models/rng.h"

extern "C" {

void sim_rng_reset(void) {}
void sim_rng_map(void) {}
void sim_rng_seed(uint64_t seed) {
    (void)seed;
}

}  // extern "C"
