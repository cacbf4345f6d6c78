#include "vorn_semaphore.h"

#include <stdlib.h>

#include "FreeRTOS.h"
#include "semphr.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "kernel.h"

struct VornSemaphore {
    StaticSemaphore_t container; /**< the kernel object; first, so handle == object */
    VornEventLoopLink link;
};

static SemaphoreHandle_t semaphore_handle(VornSemaphore* semaphore) {
    return (SemaphoreHandle_t)(void*)&semaphore->container;
}

static bool semaphore_in_isr(void) {
    return vorn_cpu_get_ipsr() != 0;
}

static VornEventLoopLink* semaphore_contract_get_link(void* object) {
    return vorn_semaphore_event_loop_get_link((VornSemaphore*)object);
}

static bool semaphore_contract_get_level(void* object, VornEventLoopEvent event) {
    return vorn_semaphore_event_loop_get_level((VornSemaphore*)object, event);
}

const VornEventLoopContract vorn_semaphore_event_loop_contract = {
    semaphore_contract_get_link,
    semaphore_contract_get_level,
};

VornSemaphore* vorn_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    vorn_check(!semaphore_in_isr());
    vorn_check(max_count > 0);
    vorn_check(initial_count <= max_count);

    VornSemaphore* semaphore = (VornSemaphore*)malloc(sizeof(VornSemaphore));
    vorn_event_loop_link_init(&semaphore->link);
    SemaphoreHandle_t handle;
    if (max_count == 1) {
        // The kernel creates a binary semaphore empty.
        handle = xSemaphoreCreateBinaryStatic(&semaphore->container);
        vorn_check(handle == semaphore_handle(semaphore));
        if (initial_count == 1) vorn_check(xSemaphoreGive(handle) == pdPASS);
    } else {
        handle = xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container);
        vorn_check(handle == semaphore_handle(semaphore));
    }
    return semaphore;
}

void vorn_semaphore_free(VornSemaphore* semaphore) {
    vorn_check(!semaphore_in_isr());
    vorn_check(semaphore != NULL);
    vorn_check(!vorn_event_loop_link_is_linked(&semaphore->link));
    vSemaphoreDelete(semaphore_handle(semaphore));
    free(semaphore);
}

static VornStatus semaphore_take(VornSemaphore* semaphore, uint32_t timeout) {
    SemaphoreHandle_t handle = semaphore_handle(semaphore);
    if (!semaphore_in_isr()) {
        if (xSemaphoreTake(handle, timeout) == pdPASS) return VornStatusOk;
        return timeout == 0 ? VornStatusErrorResource : VornStatusErrorTimeout;
    }
    // Handlers never block.
    if (timeout != 0) return VornStatusErrorParameter;
    BaseType_t woken = pdFALSE;
    BaseType_t taken = xSemaphoreTakeFromISR(handle, &woken);
    portYIELD_FROM_ISR(woken);
    return taken == pdPASS ? VornStatusOk : VornStatusErrorResource;
}

VornStatus vorn_semaphore_acquire(VornSemaphore* semaphore, uint32_t timeout) {
    vorn_check(semaphore != NULL);
    VornStatus status = semaphore_take(semaphore, timeout);
    if (status == VornStatusOk) vorn_event_loop_link_notify(&semaphore->link, VornEventLoopEventOut);
    return status;
}

VornStatus vorn_semaphore_release(VornSemaphore* semaphore) {
    vorn_check(semaphore != NULL);
    SemaphoreHandle_t handle = semaphore_handle(semaphore);
    BaseType_t given;
    // The give may wake a waiter that frees the semaphore as soon as it has
    // it (a one-time signal, as the network hook's start-up wait): that waiter
    // must not run before the notify, this call's last use of the object. A
    // handler's switch waits for its return anyway; a thread holds the
    // scheduler until then.
    const bool hold = !semaphore_in_isr() && xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
    if (hold) vTaskSuspendAll();
    if (semaphore_in_isr()) {
        BaseType_t woken = pdFALSE;
        given = xSemaphoreGiveFromISR(handle, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        given = xSemaphoreGive(handle);
    }
    if (given == pdPASS) vorn_event_loop_link_notify(&semaphore->link, VornEventLoopEventIn);
    if (hold) (void)xTaskResumeAll();
    return given == pdPASS ? VornStatusOk : VornStatusErrorResource;
}

uint32_t vorn_semaphore_get_count(VornSemaphore* semaphore) {
    vorn_check(semaphore != NULL);
    SemaphoreHandle_t handle = semaphore_handle(semaphore);
    return (uint32_t)(semaphore_in_isr() ? uxSemaphoreGetCountFromISR(handle) : uxSemaphoreGetCount(handle));
}

uint32_t vorn_semaphore_get_space(VornSemaphore* semaphore) {
    vorn_assert(semaphore != NULL);
    QueueHandle_t handle = semaphore_handle(semaphore);
    if (!vorn_kernel_is_irq_or_masked()) return (uint32_t)uxQueueSpacesAvailable(handle);
    // The length is the maximum count; both are read under the kernel's
    // ceiling so a give or take from another handler cannot come between.
    UBaseType_t mask = taskENTER_CRITICAL_FROM_ISR();
    UBaseType_t space = uxQueueGetQueueLength(handle) - uxQueueMessagesWaitingFromISR(handle);
    taskEXIT_CRITICAL_FROM_ISR(mask);
    return (uint32_t)space;
}

VornEventLoopLink* vorn_semaphore_event_loop_get_link(VornSemaphore* semaphore) {
    vorn_assert(semaphore != NULL);
    return &semaphore->link;
}

bool vorn_semaphore_event_loop_get_level(VornSemaphore* semaphore, VornEventLoopEvent event) {
    vorn_assert(semaphore != NULL);
    if (event == VornEventLoopEventIn) return vorn_semaphore_get_count(semaphore) > 0;
    if (event == VornEventLoopEventOut) return vorn_semaphore_get_space(semaphore) > 0;
    vorn_crash(NULL);
}
