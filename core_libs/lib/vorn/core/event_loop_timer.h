#pragma once

// One-shot and periodic timers owned by one event loop. The callback runs in
// the loop's thread between its other work, so it needs no locking against
// the owner's state. Start, stop and free are requests that the owner queues
// and the loop applies on its next turn; the loop keeps the active timers
// sorted by time left and fires at most one per turn.
//
// Every operation but vorn_event_loop_timer_is_running crashes ("vorn_check
// failed") on a null argument or when not called by the loop's owner thread.

#include "base.h"
#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornEventLoopTimer VornEventLoopTimer;

typedef void (*VornEventLoopTimerCallback)(void* context);

typedef enum {
    VornEventLoopTimerTypeOnce = 0,
    VornEventLoopTimerTypePeriodic = 1,
} VornEventLoopTimerType;

/** The one change a timer has waiting for the loop. */
typedef enum {
    VornEventLoopTimerRequestNone = 0,
    VornEventLoopTimerRequestStart = 1,
    VornEventLoopTimerRequestStop = 2,
    VornEventLoopTimerRequestFree = 3,
} VornEventLoopTimerRequest;

/** An inactive timer of loop; crashes on a null callback or a type above 1. */
VornEventLoopTimer* vorn_event_loop_timer_alloc(VornEventLoop* loop, VornEventLoopTimerCallback callback,
                                                VornEventLoopTimerType type, void* context);

/** Starts or restarts the timer: the interval (ticks) counts from the turn in
 * which the loop applies the request. A timer that is due but has this
 * request waiting does not fire on its old deadline. */
void vorn_event_loop_timer_start(VornEventLoopTimer* timer, uint32_t interval);

/** Stops the timer when the loop applies the request; a due timer with a stop
 * waiting does not fire. */
void vorn_event_loop_timer_stop(VornEventLoopTimer* timer);

/** The loop frees the timer when it applies the request (vorn_event_loop_free
 * applies it too); it does not fire meanwhile. The caller must not touch the
 * timer afterwards: a request made before the loop applied this one
 * crashes. */
void vorn_event_loop_timer_free(VornEventLoopTimer* timer);

/** True while the timer is in the loop's active list; requests not yet
 * applied are not reflected. Any thread; crashes on null. */
bool vorn_event_loop_timer_is_running(VornEventLoopTimer* timer);

/* Internal to the event loop. */

struct VornEventLoopTimers {
    VornEventLoopListNode active;   /**< active timers, nearest deadline first */
    VornEventLoopListNode requests; /**< timers with a pending request, in order */
};

void vorn_event_loop_timers_init(VornEventLoopTimers* timers);
/** Applies every queued request in order. */
void vorn_event_loop_timers_apply_requests(VornEventLoopTimers* timers);
/** Fires the first active timer if it is due; true when it fired. */
bool vorn_event_loop_timers_fire(VornEventLoopTimers* timers);
/** Ticks until the first active timer is due; VornWaitForever when none. */
uint32_t vorn_event_loop_timers_get_wait(const VornEventLoopTimers* timers);

static inline bool vorn_event_loop_timers_has_active(const VornEventLoopTimers* timers) {
    return !vorn_event_loop_list_is_empty(&timers->active);
}

static inline bool vorn_event_loop_timers_has_requests(const VornEventLoopTimers* timers) {
    return !vorn_event_loop_list_is_empty(&timers->requests);
}

#ifdef __cplusplus
}
#endif
