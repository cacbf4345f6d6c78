#pragma once

// The CMSIS-RTOS2 interface the chip SDK is written against, served by the
// runtime. Each call maps straight onto a runtime object: threads are
// VornThreads, event flags VornEventFlags, mutexes VornMutexes, semaphores
// VornSemaphores. There is no second scheduler: the SDK's threads are in the
// thread list like any other, and its objects obey the runtime's rules
// (misuse crashes). Only the calls the SDK makes are here.
//
// Status numbers and flag values are the runtime's own, so results pass
// through unchanged.
//
// Thread ids come in two kinds: osThreadNew returns the adapter block, while
// osThreadGetId and osMutexGetOwner return the kernel task handle. Compare
// ids of one kind only.
//
// Thread priorities are runtime priorities (0 to 31; the SDK uses 26 and 27),
// not CMSIS's own scale: a value above 31 crashes. 0, a null attribute and a
// stack size of 0 give the defaults (Normal, 4096 bytes).

#include <stdint.h>
#include <stdlib.h>

#include "base.h"
#include "check.h"
#include "event_flag.h"
#include "kernel.h"
#include "mutex.h"
#include "thread.h"
#include "vorn_semaphore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- types */

typedef enum {
    osOK = 0,
    osError = -1,
    osErrorTimeout = -2,
    osErrorResource = -3,
    osErrorParameter = -4,
    osErrorNoMemory = -5,
    osErrorISR = -6,
    osStatusReserved = 0x7FFFFFFF,
} osStatus_t;

typedef enum {
    osKernelInactive = 0,
    osKernelReady = 1,
    osKernelRunning = 2,
    osKernelLocked = 3,
    osKernelSuspended = 4,
    osKernelError = -1,
    osKernelReserved = 0x7FFFFFFF,
} osKernelState_t;

#define osWaitForever 0xFFFFFFFFu

#define osFlagsWaitAny 0x00000000u
#define osFlagsWaitAll 0x00000001u
#define osFlagsNoClear 0x00000002u
#define osFlagsError 0x80000000u
#define osFlagsErrorUnknown 0xFFFFFFFFu
#define osFlagsErrorTimeout 0xFFFFFFFEu
#define osFlagsErrorResource 0xFFFFFFFDu
#define osFlagsErrorParameter 0xFFFFFFFCu
#define osFlagsErrorISR 0xFFFFFFFAu

/** osMutexAttr_t.attr_bits: the holder may take the mutex again. */
#define osMutexRecursive 0x00000001u

typedef void* osThreadId_t;
typedef void* osEventFlagsId_t;
typedef void* osMutexId_t;
typedef void* osSemaphoreId_t;

typedef void (*osThreadFunc_t)(void* argument);

/** Only name, stack_size and priority are used. */
typedef struct {
    const char* name;
    uint32_t attr_bits;
    void* cb_mem;
    uint32_t cb_size;
    void* stack_mem;
    uint32_t stack_size; /**< bytes, a multiple of 4; 0: the default */
    int32_t priority;    /**< runtime priority 0 to 31; 0: Normal */
    uint32_t tz_module;
} osThreadAttr_t;

/** Only attr_bits is used. */
typedef struct {
    const char* name;
    uint32_t attr_bits; /**< osMutexRecursive or 0 */
    void* cb_mem;
    uint32_t cb_size;
} osMutexAttr_t;

/** Not used; the group is a runtime event flag. */
typedef struct {
    const char* name;
    uint32_t attr_bits;
    void* cb_mem;
    uint32_t cb_size;
} osEventFlagsAttr_t;

/** Not used; the semaphore is a runtime semaphore. */
typedef struct {
    const char* name;
    uint32_t attr_bits;
    void* cb_mem;
    uint32_t cb_size;
} osSemaphoreAttr_t;

/* The numbers the SDK sees are the runtime's, so results need no mapping. */
#ifdef __cplusplus
#define VORN_CMSIS_SAME(a, b) static_assert((int64_t)(a) == (int64_t)(b), #a " must equal " #b)
#else
#define VORN_CMSIS_SAME(a, b) _Static_assert((int64_t)(a) == (int64_t)(b), #a " must equal " #b)
#endif
VORN_CMSIS_SAME(osOK, VornStatusOk);
VORN_CMSIS_SAME(osError, VornStatusError);
VORN_CMSIS_SAME(osErrorTimeout, VornStatusErrorTimeout);
VORN_CMSIS_SAME(osErrorResource, VornStatusErrorResource);
VORN_CMSIS_SAME(osErrorParameter, VornStatusErrorParameter);
VORN_CMSIS_SAME(osErrorNoMemory, VornStatusErrorNoMemory);
VORN_CMSIS_SAME(osErrorISR, VornStatusErrorISR);
VORN_CMSIS_SAME(osWaitForever, VornWaitForever);
VORN_CMSIS_SAME(osFlagsWaitAny, VornFlagWaitAny);
VORN_CMSIS_SAME(osFlagsWaitAll, VornFlagWaitAll);
VORN_CMSIS_SAME(osFlagsNoClear, VornFlagNoClear);
VORN_CMSIS_SAME(osFlagsError, VornFlagError);
VORN_CMSIS_SAME(osFlagsErrorUnknown, VornFlagErrorUnknown);
VORN_CMSIS_SAME(osFlagsErrorTimeout, VornFlagErrorTimeout);
VORN_CMSIS_SAME(osFlagsErrorResource, VornFlagErrorResource);
VORN_CMSIS_SAME(osFlagsErrorParameter, VornFlagErrorParameter);
VORN_CMSIS_SAME(osFlagsErrorISR, VornFlagErrorISR);
#undef VORN_CMSIS_SAME

/* ---------------------------------------------------------------- threads */

#define VORN_CMSIS_DEFAULT_STACK_SIZE 4096u

/** One heap block per thread made through osThreadNew; its address is the
 * id the SDK keeps. */
typedef struct {
    VornThread* thread;
    osThreadFunc_t callback;
    void* context;
} VornThreadAdapter;

/** The runtime's thread body calls a function of its own type: this
 * trampoline runs the SDK's function, and the thread ends when it returns. */
static inline int32_t vorn_cmsis_thread_callback(void* context) {
    VornThreadAdapter* adapter = (VornThreadAdapter*)context;
    adapter->callback(adapter->context);
    return 0;
}

/** Starts func(argument) in a new thread with attr's name, stack size and
 * priority; the application id is the caller's. Thread context only. */
static inline osThreadId_t osThreadNew(osThreadFunc_t func, void* argument, const osThreadAttr_t* attr) {
    vorn_check(func != NULL);
    const char* name = attr != NULL ? attr->name : NULL;
    uint32_t stack_size =
        attr != NULL && attr->stack_size != 0 ? attr->stack_size : VORN_CMSIS_DEFAULT_STACK_SIZE;
    uint32_t priority =
        attr != NULL && attr->priority != 0 ? (uint32_t)attr->priority : (uint32_t)VornThreadPriorityNormal;

    VornThreadAdapter* adapter = (VornThreadAdapter*)malloc(sizeof(VornThreadAdapter));
    adapter->callback = func;
    adapter->context = argument;
    adapter->thread = vorn_thread_alloc_ex(name, stack_size, vorn_cmsis_thread_callback, adapter);
    vorn_thread_set_priority(adapter->thread, priority);
    vorn_thread_start(adapter->thread);
    return adapter;
}

/** Waits until the thread's function has returned (the SDK tells it to end
 * first), then frees the thread and its adapter. A thread cannot terminate
 * itself: that crashes. */
static inline osStatus_t osThreadTerminate(osThreadId_t thread_id) {
    VornThreadAdapter* adapter = (VornThreadAdapter*)thread_id;
    vorn_check(adapter != NULL);
    vorn_thread_join(adapter->thread);
    vorn_thread_free(adapter->thread);
    free(adapter);
    return osOK;
}

/** The caller's kernel task handle (not an osThreadNew id). */
static inline osThreadId_t osThreadGetId(void) {
    return (osThreadId_t)vorn_thread_get_current_id();
}

static inline osStatus_t osThreadYield(void) {
    vorn_thread_yield();
    return osOK;
}

static inline osStatus_t osDelay(uint32_t ticks) {
    vorn_delay_tick(ticks);
    return osOK;
}

/* ---------------------------------------------------------------- kernel */

/** Ticks of 1 ms. */
static inline uint32_t osKernelGetTickCount(void) {
    return vorn_get_tick();
}

/** Running while the scheduler runs; otherwise Locked, never Inactive or
 * Ready, so the SDK never takes the kernel for one not yet started. */
static inline osKernelState_t osKernelGetState(void) {
    return vorn_kernel_is_running() ? osKernelRunning : osKernelLocked;
}

/** 0: was running, now locked; 1: was locked already; negative: error. */
static inline int32_t osKernelLock(void) {
    return vorn_kernel_lock();
}

/** Puts back what osKernelLock reported; nested pairs unwind in order. */
static inline int32_t osKernelRestoreLock(int32_t lock) {
    return vorn_kernel_restore_lock(lock);
}

/* ---------------------------------------------------------------- event flags */

static inline osEventFlagsId_t osEventFlagsNew(const osEventFlagsAttr_t* attr) {
    (void)attr;
    return vorn_event_flag_alloc();
}

/** From an interrupt handler the set is carried out later by the kernel's
 * timer task, so a waiter wakes only after that task has run. */
static inline uint32_t osEventFlagsSet(osEventFlagsId_t ef_id, uint32_t flags) {
    return vorn_event_flag_set((VornEventFlag*)ef_id, flags);
}

/** The bits before clearing. */
static inline uint32_t osEventFlagsClear(osEventFlagsId_t ef_id, uint32_t flags) {
    return vorn_event_flag_clear((VornEventFlag*)ef_id, flags);
}

static inline uint32_t osEventFlagsWait(osEventFlagsId_t ef_id, uint32_t flags, uint32_t options,
                                        uint32_t timeout) {
    return vorn_event_flag_wait((VornEventFlag*)ef_id, flags, options, timeout);
}

static inline osStatus_t osEventFlagsDelete(osEventFlagsId_t ef_id) {
    vorn_event_flag_free((VornEventFlag*)ef_id);
    return osOK;
}

/* ---------------------------------------------------------------- mutexes */

/** Recursive when attr has osMutexRecursive, else normal (also for null). */
static inline osMutexId_t osMutexNew(const osMutexAttr_t* attr) {
    bool recursive = attr != NULL && (attr->attr_bits & osMutexRecursive) != 0;
    return vorn_mutex_alloc(recursive ? VornMutexTypeRecursive : VornMutexTypeNormal);
}

static inline osStatus_t osMutexAcquire(osMutexId_t mutex_id, uint32_t timeout) {
    return (osStatus_t)vorn_mutex_acquire((VornMutex*)mutex_id, timeout);
}

static inline osStatus_t osMutexRelease(osMutexId_t mutex_id) {
    return (osStatus_t)vorn_mutex_release((VornMutex*)mutex_id);
}

/** The holder's kernel task handle, or null. */
static inline osThreadId_t osMutexGetOwner(osMutexId_t mutex_id) {
    return (osThreadId_t)vorn_mutex_get_owner((VornMutex*)mutex_id);
}

static inline osStatus_t osMutexDelete(osMutexId_t mutex_id) {
    vorn_mutex_free((VornMutex*)mutex_id);
    return osOK;
}

/* ---------------------------------------------------------------- semaphores */

static inline osSemaphoreId_t osSemaphoreNew(uint32_t max_count, uint32_t initial_count,
                                             const osSemaphoreAttr_t* attr) {
    (void)attr;
    return vorn_semaphore_alloc(max_count, initial_count);
}

/** In an interrupt handler only timeout 0 is allowed (else osErrorParameter). */
static inline osStatus_t osSemaphoreAcquire(osSemaphoreId_t semaphore_id, uint32_t timeout) {
    return (osStatus_t)vorn_semaphore_acquire((VornSemaphore*)semaphore_id, timeout);
}

static inline osStatus_t osSemaphoreRelease(osSemaphoreId_t semaphore_id) {
    return (osStatus_t)vorn_semaphore_release((VornSemaphore*)semaphore_id);
}

static inline osStatus_t osSemaphoreDelete(osSemaphoreId_t semaphore_id) {
    vorn_semaphore_free((VornSemaphore*)semaphore_id);
    return osOK;
}

#ifdef __cplusplus
}
#endif
