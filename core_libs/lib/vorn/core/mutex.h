#pragma once

// Mutexes over the kernel's static mutexes, with priority inheritance. One
// heap block each, beginning with the kernel object, so the kernel handle is
// the object itself.

#include "base.h"
#include "event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornMutex VornMutex;

typedef enum {
    VornMutexTypeNormal = 0,    /**< one take at a time; only the holder may release */
    VornMutexTypeRecursive = 1, /**< the holder may take it again; as many releases as takes */
} VornMutexType;

/** Allocates a mutex, not held. Thread context only. Another type crashes
 * ("Fatal Error"). */
VornMutex* vorn_mutex_alloc(VornMutexType type);

/** Deletes the mutex. Thread context only; crashes when an event loop is
 * still linked. */
void vorn_mutex_free(VornMutex* mutex);

/** Takes the mutex, blocking up to timeout ticks (VornWaitForever: no limit).
 * @return VornStatusOk; VornStatusErrorResource when not taken with timeout
 *         0, VornStatusErrorTimeout when the wait ran out; VornStatusErrorISR
 *         in an exception handler (the mutex refuses, it does not crash). */
VornStatus vorn_mutex_acquire(VornMutex* mutex, uint32_t timeout);

/** Gives the mutex back. A normal mutex held by another thread is a kernel
 * assertion ("FreeRTOS Assert").
 * @return VornStatusOk; VornStatusErrorResource when the kernel refuses (a
 *         normal mutex not taken, a recursive one not held by the caller);
 *         VornStatusErrorISR in an exception handler. */
VornStatus vorn_mutex_release(VornMutex* mutex);

/** The holder's thread id, or null when free. Any context. */
VornThreadId vorn_mutex_get_owner(VornMutex* mutex);

#ifdef __cplusplus
}
#endif
