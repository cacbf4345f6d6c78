#pragma once

// The hardware random number generator. Its users take the words as key
// material: the Matter random source, the BLE identity key and the
// supervisor's health check.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The start-up step: logs Debug "Initializing RNG" (before the log port is
 * attached, so it is not seen), gates the generator and creates the lock that
 * serialises fills. Once, in "Init". Fatal: the gate already on. */
void vorn_hal_random_init(void);

/** Fills len bytes with generator words, least significant byte first (a
 * 6-byte fill reads two words and keeps the two low bytes of the second).
 * The generator is switched on for the whole fill and off at its end; a
 * concurrent caller waits for the fill before it. Thread context; blocks
 * while another thread fills. There is no failure result. Fatal: called from
 * an interrupt or before vorn_hal_random_init, a null buffer with len above 0,
 * a call with the scheduler suspended while another thread's fill is under
 * way. */
void vorn_hal_random_fill_buf(uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
