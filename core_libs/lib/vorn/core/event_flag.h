#pragma once

// Event flags: a group of 24 bits that threads wait on, any or all, with or
// without clearing them. Over the kernel's static event group; one heap block
// each, beginning with the kernel object. No event loop subscribes them.

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornEventFlag VornEventFlag;

/** The usable bits; the kernel keeps the top byte for itself. Any flags
 * argument with a bit outside them crashes. */
#define VORN_EVENT_FLAG_MASK 0x00FFFFFFu

/** A group with every bit clear. Thread context only. */
VornEventFlag* vorn_event_flag_alloc(void);

/** Deletes the group; threads still waiting on it are released. Thread
 * context only. */
void vorn_event_flag_free(VornEventFlag* flag);

/** ORs flags into the group.
 * In a thread: returns the group's bits after the set (waiters released with
 * clearing may already have taken theirs).
 * In an exception handler the set is handed to the kernel's timer task
 * ("TimersSrv") and takes effect when it runs, normally right after the
 * handler: returns flags, or VornFlagErrorResource when the timer task's
 * command queue was full. */
uint32_t vorn_event_flag_set(VornEventFlag* flag, uint32_t flags);

/** Clears flags in the group; returns the bits as they were before. In an
 * exception handler the clear is handed to the timer task like a set, and
 * VornFlagErrorResource is returned when that failed. */
uint32_t vorn_event_flag_clear(VornEventFlag* flag, uint32_t flags);

/** Waits up to timeout ticks until any (VornFlagWaitAny) or all
 * (VornFlagWaitAll) of flags (non-zero) are set, and clears them unless
 * VornFlagNoClear is given. Thread context only.
 * @return the group's bits when the wait was satisfied, before clearing;
 *         VornFlagErrorResource when not satisfied with timeout 0,
 *         VornFlagErrorTimeout when the wait ran out. */
uint32_t vorn_event_flag_wait(VornEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
