#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** The hardware random number generator's start-up. */
void vorn_hal_random_init(void);

#ifdef __cplusplus
}
#endif
