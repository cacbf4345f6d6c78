#pragma once

// The elliptic-curve library's random-source hook, as the platform layer
// installs it. Stands in until the library's façade exists.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Fills dest with size random bytes; returns non-zero on success. */
typedef int (*uECC_RNG_Function)(uint8_t* dest, unsigned int size);

void uECC_set_rng(uECC_RNG_Function rng_function);
uECC_RNG_Function uECC_get_rng(void);

#ifdef __cplusplus
}
#endif
