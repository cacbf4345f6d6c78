/*
 * Wraps FreeRTOS static timers in heap objects that carry a callback and its context. Allocation
 * creates a dormant kernel timer whose ID points back to the object; starting it sends a command
 * to the timer task, which on expiry follows the ID to the object and calls the callback.
 */
#include "timer.h"

#include <stdlib.h>

#include "FreeRTOS.h"
#include "task.h"
#include "timers.h"

#include "check.h"
#include "kernel.h"

struct VornTimer {
    StaticTimer_t container; /**< the kernel object; first, so handle == object */
    VornTimerCallback cb_func;
    void* cb_context;
};

static TimerHandle_t timer_handle(VornTimer* timer) {
    return (TimerHandle_t)(void*)&timer->container;
}

static void timer_kernel_callback(TimerHandle_t handle) {
    vorn_timer_callback(handle);
}

VornTimer* vorn_timer_alloc(VornTimerCallback callback, VornTimerType type, void* context) {
    vorn_check(!vorn_kernel_is_irq_or_masked());
    vorn_check(callback != NULL);
    vorn_check(type == VornTimerTypeOnce || type == VornTimerTypePeriodic);

    VornTimer* timer = (VornTimer*)malloc(sizeof(VornTimer));
    timer->cb_func = callback;
    timer->cb_context = context;
    // The period is a placeholder until the first start sets the real one.
    TimerHandle_t handle =
        xTimerCreateStatic(NULL, VornWaitForever, type == VornTimerTypePeriodic ? pdTRUE : pdFALSE, timer,
                           timer_kernel_callback, &timer->container);
    // timer_handle derives the handle from the object's address, so the kernel must have returned
    // that same address.
    vorn_check(handle == timer_handle(timer));
    return timer;
}

VornStatus vorn_timer_start(VornTimer* timer, uint32_t ticks) {
    vorn_check(!vorn_kernel_is_irq_or_masked());
    vorn_check(timer != NULL);
    vorn_check(ticks != VornWaitForever);
    // The kernel takes a zero period as a broken timer in its own task.
    vorn_check(ticks != 0);

    bool in_timer_task = xTaskGetCurrentTaskHandle() == xTimerGetTimerDaemonTaskHandle();
    TickType_t wait = in_timer_task ? 0 : portMAX_DELAY;
    // Changing the period also starts a dormant timer, so no separate start command is needed.
    // Success means the command was queued, not that it has been carried out.
    if (xTimerChangePeriod(timer_handle(timer), ticks, wait) != pdPASS) return VornStatusErrorResource;
    return VornStatusOk;
}

void vorn_timer_callback(void* handle) {
    VornTimer* timer = (VornTimer*)pvTimerGetTimerID((TimerHandle_t)handle);
    vorn_check(timer != NULL);
    timer->cb_func(timer->cb_context);
}
