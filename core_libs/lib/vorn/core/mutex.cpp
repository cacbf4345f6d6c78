/*
 * Wraps FreeRTOS normal and recursive mutexes, each with an event-loop link in the same heap
 * block. The kind is not stored beside the kernel object: acquire and release ask the kernel for
 * it and pick the matching call. In an exception handler these two return an error status, while
 * alloc and free crash. A successful take notifies Out, a successful give In.
 */
#include "mutex.h"

#include <stdlib.h>

#include "FreeRTOS.h"
#include "semphr.h"

#include "check.h"
#include "cpu.h"

struct VornMutex {
    StaticSemaphore_t container; /**< the kernel object; first, so handle == object */
    VornEventLoopLink link;
};

static SemaphoreHandle_t mutex_handle(VornMutex* mutex) {
    return (SemaphoreHandle_t)(void*)&mutex->container;
}

// A non-zero IPSR means an exception handler is running; a thread that has merely masked
// interrupts still counts as a thread here.
static bool mutex_in_isr(void) {
    return vorn_cpu_get_ipsr() != 0;
}

// The type is read back from the kernel object at every use, so a pointer
// that is not a mutex stops the system instead of being taken as one.
static bool mutex_is_recursive(VornMutex* mutex) {
    uint8_t type = ucQueueGetQueueType(mutex_handle(mutex));
    if (type == queueQUEUE_TYPE_MUTEX) return false;
    if (type == queueQUEUE_TYPE_RECURSIVE_MUTEX) return true;
    vorn_crash(NULL);
}

VornMutex* vorn_mutex_alloc(VornMutexType type) {
    vorn_check(!mutex_in_isr());
    // Checked up front because the choice below would make a recursive mutex of any value other
    // than Normal.
    if (type != VornMutexTypeNormal && type != VornMutexTypeRecursive) vorn_crash(NULL);

    VornMutex* mutex = (VornMutex*)malloc(sizeof(VornMutex));
    vorn_event_loop_link_init(&mutex->link);
    SemaphoreHandle_t handle = type == VornMutexTypeNormal
                                   ? xSemaphoreCreateMutexStatic(&mutex->container)
                                   : xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
    vorn_check(handle == mutex_handle(mutex));
    return mutex;
}

void vorn_mutex_free(VornMutex* mutex) {
    vorn_check(!mutex_in_isr());
    vorn_check(mutex != NULL);
    vorn_check(!vorn_event_loop_link_is_linked(&mutex->link));
    vSemaphoreDelete(mutex_handle(mutex));
    free(mutex);
}

VornStatus vorn_mutex_acquire(VornMutex* mutex, uint32_t timeout) {
    vorn_check(mutex != NULL);
    if (mutex_in_isr()) return VornStatusErrorISR;

    SemaphoreHandle_t handle = mutex_handle(mutex);
    // The recursive call lets the holder take again at once by raising a nesting count; the plain
    // call would make it wait for itself.
    BaseType_t taken = mutex_is_recursive(mutex) ? xSemaphoreTakeRecursive(handle, timeout)
                                                 : xSemaphoreTake(handle, timeout);
    if (taken != pdPASS) return timeout == 0 ? VornStatusErrorResource : VornStatusErrorTimeout;
    vorn_event_loop_link_notify(&mutex->link, VornEventLoopEventOut);
    return VornStatusOk;
}

VornStatus vorn_mutex_release(VornMutex* mutex) {
    vorn_check(mutex != NULL);
    if (mutex_in_isr()) return VornStatusErrorISR;

    SemaphoreHandle_t handle = mutex_handle(mutex);
    // After two recursive takes, the first give only lowers the count to 1, and the second frees
    // the mutex.
    BaseType_t given = mutex_is_recursive(mutex) ? xSemaphoreGiveRecursive(handle) : xSemaphoreGive(handle);
    if (given != pdPASS) return VornStatusErrorResource;
    vorn_event_loop_link_notify(&mutex->link, VornEventLoopEventIn);
    return VornStatusOk;
}

// The answer can be stale on return unless it concerns the caller itself, which is how pubsub_lock
// uses it.
VornThreadId vorn_mutex_get_owner(VornMutex* mutex) {
    vorn_check(mutex != NULL);
    SemaphoreHandle_t handle = mutex_handle(mutex);
    return mutex_in_isr() ? xSemaphoreGetMutexHolderFromISR(handle) : xSemaphoreGetMutexHolder(handle);
}
