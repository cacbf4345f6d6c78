#pragma once

// Simulator only: what the chip's start-up hardware provides.

#ifdef __cplusplus
extern "C" {
#endif

/** The vector table (call after vcpu_init; the kernel port adds SVCall and
 * PendSV at scheduler start). */
void vorn_hal_sim_install_vectors(void);

#ifdef __cplusplus
}
#endif
