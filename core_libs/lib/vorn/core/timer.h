#pragma once

// Kernel software timers. The callback runs in the kernel's timer task
// ("TimersSrv", priority 30), one callback after another: a callback that
// blocks delays every other kernel timer and every event-flag change made
// from an interrupt. A timer lives for ever once allocated (no stop, no
// free).

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornTimer VornTimer;

typedef void (*VornTimerCallback)(void* context);

typedef enum {
    VornTimerTypeOnce = 0,     /**< fires once per start */
    VornTimerTypePeriodic = 1, /**< fires every period until restarted */
} VornTimerType;

/** A timer that is not running yet. Thread context only; a null callback
 * crashes. */
VornTimer* vorn_timer_alloc(VornTimerCallback callback, VornTimerType type, void* context);

/** (Re)starts the timer with a period of ticks (not 0, not VornWaitForever),
 * counted from now; a running timer takes the new period. Thread context
 * only. Blocks until the timer task's command queue has room, except when
 * called from a timer callback, where waiting on its own queue would never
 * end: there a full queue is refused at once.
 * @return VornStatusOk, or VornStatusErrorResource when the kernel refused. */
VornStatus vorn_timer_start(VornTimer* timer, uint32_t ticks);

/** The kernel's callback for every VornTimer: calls the object's callback. */
void vorn_timer_callback(void* handle);

#ifdef __cplusplus
}
#endif
