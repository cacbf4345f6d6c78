/*
 * Joins a kernel event group and an event loop link in one heap block, and turns kernel results
 * into group bits or VornFlag error codes. Set and clear choose the interrupt or the thread call
 * by IPSR; from a handler the change is only queued, so they return before it takes effect. The
 * link is told of In on a set and of Out on a clear or a satisfied wait.
 */
#include "event_flag.h"

#include <stdlib.h>

#include "FreeRTOS.h"
#include "event_groups.h"

#include "check.h"
#include "cpu.h"
#include "critical.h"

struct VornEventFlag {
    StaticEventGroup_t container; /**< the kernel object; first, so handle == object */
    VornEventLoopLink link;
};

static EventGroupHandle_t event_flag_handle(VornEventFlag* flag) {
    return (EventGroupHandle_t)(void*)&flag->container;
}

static bool event_flag_in_isr(void) {
    return vorn_cpu_get_ipsr() != 0;
}

static void event_flag_check_args(VornEventFlag* flag, uint32_t flags) {
    vorn_check(flag != NULL);
    // Flags stay below bit 24 while the error codes have bit 31 set, so callers can tell bits from
    // errors: 0x00FFFFFF passes, 0x01000000 crashes.
    vorn_check((flags & ~VORN_EVENT_FLAG_MASK) == 0);
}

VornEventFlag* vorn_event_flag_alloc(void) {
    vorn_check(!event_flag_in_isr());
    VornEventFlag* flag = (VornEventFlag*)malloc(sizeof(VornEventFlag));
    vorn_event_loop_link_init(&flag->link);
    EventGroupHandle_t handle = xEventGroupCreateStatic(&flag->container);
    // Later calls rebuild the handle from the block's address instead of storing it, which holds
    // only while the kernel returns the buffer it was given.
    vorn_check(handle == event_flag_handle(flag));
    return flag;
}

void vorn_event_flag_free(VornEventFlag* flag) {
    vorn_check(!event_flag_in_isr());
    vorn_check(flag != NULL);
    // Freeing a block that is still linked would leave a subscription pointing into released
    // memory.
    vorn_check(!vorn_event_loop_link_is_linked(&flag->link));
    vEventGroupDelete(event_flag_handle(flag));
    free(flag);
}

uint32_t vorn_event_flag_set(VornEventFlag* flag, uint32_t flags) {
    event_flag_check_args(flag, flags);
    EventGroupHandle_t handle = event_flag_handle(flag);

    if (event_flag_in_isr()) {
        BaseType_t woken = pdFALSE;
        VORN_CRITICAL_ENTER();
        BaseType_t queued = xEventGroupSetBitsFromISR(handle, flags, &woken);
        VORN_CRITICAL_EXIT();
        portYIELD_FROM_ISR(woken);
        if (queued != pdPASS) return VornFlagErrorResource;
        // The bits are not set yet; they will be once the timer task runs.
        if (flags != 0) vorn_event_loop_link_notify(&flag->link, VornEventLoopEventIn);
        return flags;
    }

    VORN_CRITICAL_ENTER();
    uint32_t bits = (uint32_t)xEventGroupSetBits(handle, flags);
    VORN_CRITICAL_EXIT();
    if ((bits & flags) != 0) vorn_event_loop_link_notify(&flag->link, VornEventLoopEventIn);
    return bits;
}

uint32_t vorn_event_flag_clear(VornEventFlag* flag, uint32_t flags) {
    event_flag_check_args(flag, flags);
    EventGroupHandle_t handle = event_flag_handle(flag);

    uint32_t before;
    if (event_flag_in_isr()) {
        VORN_CRITICAL_ENTER();
        // The interrupt form of the clear reports only whether it was queued, so the earlier bits
        // are read separately, in the same critical section.
        before = (uint32_t)xEventGroupGetBitsFromISR(handle);
        BaseType_t queued = xEventGroupClearBitsFromISR(handle, flags);
        VORN_CRITICAL_EXIT();
        // The clear waits for the timer task, so let it run at once.
        portYIELD_FROM_ISR(pdTRUE);
        if (queued != pdPASS) return VornFlagErrorResource;
    } else {
        VORN_CRITICAL_ENTER();
        before = (uint32_t)xEventGroupClearBits(handle, flags);
        VORN_CRITICAL_EXIT();
    }
    if ((before & flags) != 0) vorn_event_loop_link_notify(&flag->link, VornEventLoopEventOut);
    return before;
}

static bool event_flag_satisfied(uint32_t bits, uint32_t flags, bool wait_all) {
    return wait_all ? (bits & flags) == flags : (bits & flags) != 0;
}

uint32_t vorn_event_flag_wait(VornEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    vorn_check(!event_flag_in_isr());
    event_flag_check_args(flag, flags);
    // The kernel asserts on an empty set; say it is the caller's fault.
    vorn_check(flags != 0);
    vorn_check((options & ~(uint32_t)(VornFlagWaitAll | VornFlagNoClear)) == 0);

    bool wait_all = (options & VornFlagWaitAll) != 0;
    BaseType_t clear = (options & VornFlagNoClear) != 0 ? pdFALSE : pdTRUE;
    uint32_t bits = (uint32_t)xEventGroupWaitBits(event_flag_handle(flag), flags, clear,
                                                  wait_all ? pdTRUE : pdFALSE, timeout);
    // The kernel returns the group's bits on a time-out too, so they are tested again here.
    // Waiting on 0x3 with 0x1 returned succeeds for any but counts as a time-out for all.
    if (!event_flag_satisfied(bits, flags, wait_all)) {
        return timeout == 0 ? VornFlagErrorResource : VornFlagErrorTimeout;
    }
    vorn_event_loop_link_notify(&flag->link, VornEventLoopEventOut);
    return bits;
}
