#pragma once

// Runtime threads over kernel tasks. A VornThread owns its stack, its name and
// application id copies, a life-cycle state with a change callback, and the
// line-buffered standard output and the standard input of the code it runs.
// A finished thread hands itself to the reaper (vorn_thread_scrub, run by
// "Init"), which deletes the task; only then does the state turn Stopped, so
// the object and its stack stay valid while the task still exists.
//
// Misuse (null thread, wrong state, interrupt context where it is forbidden)
// stops the system with "vorn_check failed". Thread flags return error values.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VornThreadStateStopped = 0,
    VornThreadStateStopping = 1,
    VornThreadStateStarting = 2,
    VornThreadStateRunning = 3,
} VornThreadState;

/** Named levels; any value from 0 to 31 is accepted. */
typedef enum {
    VornThreadPriorityIdle = 0,
    VornThreadPriorityInit = 4,
    VornThreadPriorityLowest = 14,
    VornThreadPriorityLow = 15,
    VornThreadPriorityNormal = 16,
    VornThreadPriorityHigh = 17,
    VornThreadPriorityHighest = 18,
    VornThreadPriorityIsr = 31,
} VornThreadPriority;

typedef struct VornThread VornThread;

typedef int32_t (*VornThreadCallback)(void* context);
/** Called on every state change, in the thread that made it. */
typedef void (*VornThreadStateCallback)(VornThread* thread, VornThreadState state, void* context);
/** Returns true when the signal was consumed. */
typedef bool (*VornThreadSignalCallback)(uint32_t signal, void* argument, void* context);
/** Receives one block of standard output. */
typedef void (*VornThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
/** Fills up to size bytes within timeout ticks; returns the bytes read. */
typedef size_t (*VornThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

/** Creates the reaper queue; once, before any thread ends. */
void vorn_thread_init(void);

/* Construction and set-up. Setters need a Stopped thread. */

/** A zeroed thread of priority Normal. Its application id is "driver" before
 * the scheduler starts, else the caller's ("unknown" when it has none). */
VornThread* vorn_thread_alloc(void);
VornThread* vorn_thread_alloc_ex(const char* name, uint32_t stack_size, VornThreadCallback callback,
                                 void* context);
/** A thread that never ends and is never freed: object and stack come from the
 * memory pool. stack_size must be a non-zero multiple of 4. */
VornThread* vorn_thread_alloc_service(const char* name, uint32_t stack_size, VornThreadCallback callback,
                                      void* context);
/** Frees a Stopped, non-service thread with everything it owns. */
void vorn_thread_free(VornThread* thread);

/** The name and the application id are copied; null is allowed. */
void vorn_thread_set_name(VornThread* thread, const char* name);
void vorn_thread_set_appid(VornThread* thread, const char* appid);
/** 4 to 0x3FFFC bytes, a multiple of 4; replaces the stack. Not for services. */
void vorn_thread_set_stack_size(VornThread* thread, uint32_t size);
void vorn_thread_set_callback(VornThread* thread, VornThreadCallback callback);
void vorn_thread_set_context(VornThread* thread, void* context);
void vorn_thread_set_state_callback(VornThread* thread, VornThreadStateCallback callback);
/** 0 to 31. */
void vorn_thread_set_priority(VornThread* thread, uint32_t priority);
/** Allowed while Stopped or from the thread itself. */
void vorn_thread_set_signal_callback(VornThread* thread, VornThreadSignalCallback callback, void* context);
VornThreadSignalCallback vorn_thread_get_signal_callback(VornThread* thread);
/** The context given with the signal callback. */
void* vorn_thread_get_signal_context(VornThread* thread);
VornThreadState vorn_thread_get_state(VornThread* thread);
/** The stack size in bytes, as set. */
uint32_t vorn_thread_get_stack_size(VornThread* thread);
VornThreadId vorn_thread_get_id(VornThread* thread);
/** The caller's thread, or null for a kernel task without one. */
VornThread* vorn_thread_get_current(void);
VornThreadId vorn_thread_get_current_id(void);
/** "system" in an interrupt, for a null id or for a task without VornThread;
 * "unknown" for a thread without an id; else the thread's application id. */
const char* vorn_thread_get_appid(VornThreadId thread_id);
/** The least free stack the task ever had, in bytes; 0 in an interrupt or for
 * a null id. On the simulator this is a nominal figure that falls as the
 * host stack is used, not an exact one. */
uint32_t vorn_thread_get_stack_space(VornThreadId thread_id);
/** Internal: stores the state and calls the state callback. */
void vorn_thread_set_state(VornThread* thread, VornThreadState state);

/* Running. */

/** Starting, then the kernel task runs the callback. */
void vorn_thread_start(VornThread* thread);
/** Waits until the thread is Stopped (polling every 2 ticks); true. Safe also
 * when the Stopped callback frees the thread: the joiner never reads the
 * object after the reaper has finished with it. */
bool vorn_thread_join(VornThread* thread);
void vorn_thread_yield(void);
/** Suspends the task for good: nothing in the runtime resumes it. */
void vorn_thread_suspend(VornThreadId thread_id);
/** ORs flags (bit 31 clear) into the task's wake bits; returns the bits now
 * pending, or VornFlagErrorParameter. Interrupt-safe. */
uint32_t vorn_thread_flags_set(VornThreadId thread_id, uint32_t flags);
/** Waits for any (VornFlagWaitAny) or all (VornFlagWaitAll) of flags; returns
 * the pending bits, the requested ones cleared unless VornFlagNoClear. Bits
 * are consumed only by a wait that succeeds. Errors: VornFlagErrorResource
 * (timeout 0), VornFlagErrorTimeout, VornFlagErrorParameter, VornFlagErrorISR. */
uint32_t vorn_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);
/** The reaper loop; never returns. */
void vorn_thread_scrub(void);

/* Standard output and input of the calling thread, which must be a VornThread. */

/** Flushes to the old destination, then writes to callback (null: the log sinks). */
void vorn_thread_set_stdout_callback(VornThreadStdoutWriteCallback callback, void* context);
void vorn_thread_set_stdin_callback(VornThreadStdinReadCallback callback, void* context);
/** Line-buffered write; returns size (0 for an empty or null write, which flushes). */
size_t vorn_thread_stdout_write(const char* data, size_t size);
/** Sends what is buffered; returns 0. */
int vorn_thread_stdout_flush(void);
/** Up to size bytes: first those left unread, then the read callback's. */
size_t vorn_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);

#ifdef __cplusplus
}
#endif
