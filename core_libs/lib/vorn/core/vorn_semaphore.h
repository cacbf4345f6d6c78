#pragma once

// Binary and counting semaphores over the kernel's static semaphores. One
// heap block each, beginning with the kernel object; an event loop can
// subscribe them (In: a count to take, Out: room to give).

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornSemaphore VornSemaphore;

/** max_count 1 makes a binary semaphore, more a counting one; it starts with
 * initial_count counts. Thread context only. max_count 0 or initial_count
 * above max_count crashes. */
VornSemaphore* vorn_semaphore_alloc(uint32_t max_count, uint32_t initial_count);

/** Deletes the semaphore. Thread context only; crashes when an event loop is
 * still linked. */
void vorn_semaphore_free(VornSemaphore* semaphore);

/** Takes one count. In a thread it blocks up to timeout ticks; in an
 * exception handler only timeout 0 is allowed.
 * @return VornStatusOk; VornStatusErrorResource when none was available with
 *         timeout 0; VornStatusErrorTimeout when the wait ran out;
 *         VornStatusErrorParameter for a non-zero timeout in a handler. */
VornStatus vorn_semaphore_acquire(VornSemaphore* semaphore, uint32_t timeout);

/** Gives one count, never waits. Any context.
 * @return VornStatusOk, or VornStatusErrorResource at the maximum. */
VornStatus vorn_semaphore_release(VornSemaphore* semaphore);

/** Counts available now. Any context. */
uint32_t vorn_semaphore_get_count(VornSemaphore* semaphore);

/** max_count minus the counts available. Any context. */
uint32_t vorn_semaphore_get_space(VornSemaphore* semaphore);

VornEventLoopLink* vorn_semaphore_event_loop_get_link(VornSemaphore* semaphore);
/** In: count above 0; Out: space above 0; another event crashes ("Fatal Error"). */
bool vorn_semaphore_event_loop_get_level(VornSemaphore* semaphore, VornEventLoopEvent event);

/** How an event loop subscribes a semaphore. */
extern const VornEventLoopContract vorn_semaphore_event_loop_contract;

#ifdef __cplusplus
}
#endif
