#pragma once

// The rotary encoder on the quadrature encoder interface. The block counts the
// steps; its interrupt reports the signed change of position since the last
// report, once when a movement begins and then once per velocity period (about
// 28 ms at 180 MHz) until the encoder stands still for a whole period.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Receives a position change (non-zero, in counter steps; the sign is the
 * direction). Runs in the encoder interrupt (level 10), so it may use the
 * runtime's interrupt-safe calls and nothing that blocks. */
typedef void (*VornHalQeiDeltaPosCallback)(int16_t delta, void* context);

/** Configures the encoder pins, gates and programs the block and registers
 * the encoder interrupt. Once, from the input service's thread. Fatal: a
 * second call (the gate is on, the interrupt slot filled). */
void vorn_hal_qei_init(void);

/** Sets the callback and its context (together, so the interrupt never sees
 * one without the other). Until it is set, movements are tracked but not
 * reported. Any context. A null callback crashes "VornHalQei callback pointer
 * NULL". */
void vorn_hal_qei_set_delta_pos_callback(VornHalQeiDeltaPosCallback callback, void* context);

/** The encoder interrupt's handler, registered on the QEI slot by
 * vorn_hal_qei_init; context unused. */
void vorn_qei_irq_callback(void* context);

#ifdef __cplusplus
}
#endif
