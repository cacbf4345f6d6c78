#pragma once

// State cells: one small value of fixed size with its observers. A writer
// acquires the cell, changes the value in place and releases it; the release
// calls every subscriber, in subscription order, with the value, whether it
// changed or not. A new subscriber is called once at once with the current
// value, so it never misses the state it starts from.
//
// Subscribers run in the writer's thread (or the new subscriber's, for the
// first call) with the cell locked. They must be short and must not block:
// every lock waits at most 5000 ms, and running out stops the system, so a
// slow subscriber crashes whichever thread locks the cell next. A subscriber
// that must act in its own thread records the value and raises an event in
// its own event loop. A callback that calls back into its own cell crashes at
// once.
//
// Cells live for ever (there is no free). Thread context only: the mutex
// refuses interrupt handlers, and the refusal crashes. Misuse stops the
// system with "vorn_check failed".

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornState VornState;
typedef struct VornStateSub VornStateSub;

/** Receives the cell's value (item_size bytes, valid during the call). */
typedef void (*VornStateCallback)(const void* value, void* context);

/** A cell holding item_size (non-zero) zeroed bytes. */
VornState* vorn_state_alloc(size_t item_size);

/** Locks the cell and returns its value for reading or writing, until
 * vorn_state_release. Blocks up to 5000 ms. */
void* vorn_state_acquire(VornState* cell);

/** Calls every subscriber with the value, then unlocks. Only the thread that
 * acquired the cell may release it. */
void vorn_state_release(VornState* cell);

/** Appends a subscription, calls it once with the current value before
 * returning, and returns it. */
VornStateSub* vorn_state_subscribe(VornState* cell, VornStateCallback callback, void* context);

/** Removes the subscription (it is never called again) and frees it. */
void vorn_state_unsubscribe(VornStateSub* subscription);

/** Copies the value into out (item_size bytes) under the lock; calls no
 * subscriber. */
void vorn_state_get(VornState* cell, void* out);

#ifdef __cplusplus
}
#endif
