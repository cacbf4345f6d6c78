#pragma once

// The runtime's own start, driven by the firmware's entry function:
//   main:      vorn_init(), then the early hardware set-up, then create "Init",
//              then vorn_run();
//   "Init":    the hardware set-up, mellrax_init() (mellrax.h), then
//              vorn_background() for the life of the system.

#ifdef __cplusplus
extern "C" {
#endif

/** Sets up the runtime before the scheduler: the thread reaper's queue, the
 * log, the records. Once, from main; in an exception handler or after the
 * scheduler has started it stops the system. */
void vorn_init(void);

/** Starts the kernel's scheduler. Same checks as vorn_init. Returns only when
 * the kernel could not start (or, on the simulator, when the run ends). */
void vorn_run(void);

/** Makes the calling thread the thread reaper, for ever: finished threads are
 * deleted here and only then reach Stopped. "Init" calls it last. */
void vorn_background(void);

#ifdef __cplusplus
}
#endif
