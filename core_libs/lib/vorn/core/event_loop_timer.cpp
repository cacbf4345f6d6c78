// Event-loop timers: requests queued by the owner, applied by the loop, and
// an active list kept in order of time left so the loop reads only its head.
#include "event_loop_timer.h"

#include <stddef.h>

#include "check.h"
#include "critical.h"
#include "kernel.h"

struct VornEventLoopTimer {
    VornEventLoopListNode active_link;   // in the loop's active list
    VornEventLoopListNode request_link;  // in the loop's request queue
    VornEventLoop* owner;
    VornEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;  // the period in force
    uint32_t start_time;
    uint32_t next_interval;  // given to the latest start, applied with it
    VornEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

namespace {

VornEventLoopTimer* from_active(VornEventLoopListNode* node) {
    return reinterpret_cast<VornEventLoopTimer*>(reinterpret_cast<char*>(node) -
                                                 offsetof(VornEventLoopTimer, active_link));
}

VornEventLoopTimer* from_request(VornEventLoopListNode* node) {
    return reinterpret_cast<VornEventLoopTimer*>(reinterpret_cast<char*>(node) -
                                                 offsetof(VornEventLoopTimer, request_link));
}

// Unsigned tick arithmetic: correct across the counter's wrap.
uint32_t remaining(const VornEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->interval - elapsed : 0;
}

// Behind every timer due no later than this one, so equal deadlines fire in
// the order they were scheduled.
void insert_active(VornEventLoopTimers* timers, VornEventLoopTimer* timer) {
    uint32_t now = vorn_get_tick();
    uint32_t left = remaining(timer, now);
    VORN_CRITICAL_ENTER();
    VornEventLoopListNode* position = timers->active.prev;
    while (position != &timers->active && remaining(from_active(position), now) > left)
        position = position->prev;
    vorn_event_loop_list_insert_after(position, &timer->active_link);
    VORN_CRITICAL_EXIT();
}

void remove_active(VornEventLoopTimer* timer) {
    VORN_CRITICAL_ENTER();
    vorn_event_loop_list_remove(&timer->active_link);
    VORN_CRITICAL_EXIT();
}

void queue_request(VornEventLoopTimer* timer, VornEventLoopTimerRequest request) {
    vorn_check(timer != nullptr);
    vorn_event_loop_check_owner(timer->owner);
    vorn_check(timer->request != VornEventLoopTimerRequestFree);
    VornEventLoopTimers* timers = vorn_event_loop_get_timers(timer->owner);
    // One request per timer: the newest replaces the old one and queues last.
    if (vorn_event_loop_list_is_linked(&timer->request_link))
        vorn_event_loop_list_remove(&timer->request_link);
    timer->request = request;
    vorn_event_loop_list_push_back(&timers->requests, &timer->request_link);
    vorn_event_loop_notify(timer->owner, VornEventLoopFlagTimer);
}

void apply_request(VornEventLoopTimers* timers, VornEventLoopTimer* timer) {
    if (timer->active) remove_active(timer);
    switch (timer->request) {
        case VornEventLoopTimerRequestStart:
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = vorn_get_tick();
            timer->request = VornEventLoopTimerRequestNone;
            insert_active(timers, timer);
            break;
        case VornEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = VornEventLoopTimerRequestNone;
            break;
        case VornEventLoopTimerRequestFree:
            delete timer;
            break;
        default:
            vorn_crash(NULL);
    }
}

// Counts the next period from the latest boundary passed: missed periods
// are skipped, never fired late one after another.
void advance_period(VornEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    // A zero period is due on every turn.
    if (timer->interval == 0) {
        timer->start_time = now;
        return;
    }
    timer->start_time += timer->interval * (elapsed / timer->interval);
}

}  // namespace

extern "C" VornEventLoopTimer* vorn_event_loop_timer_alloc(VornEventLoop* loop,
                                                           VornEventLoopTimerCallback callback,
                                                           VornEventLoopTimerType type, void* context) {
    vorn_event_loop_check_owner(loop);
    vorn_check(callback != nullptr);
    vorn_check(type == VornEventLoopTimerTypeOnce || type == VornEventLoopTimerTypePeriodic);
    VornEventLoopTimer* timer = new VornEventLoopTimer();
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == VornEventLoopTimerTypePeriodic;
    return timer;
}

extern "C" void vorn_event_loop_timer_start(VornEventLoopTimer* timer, uint32_t interval) {
    queue_request(timer, VornEventLoopTimerRequestStart);
    timer->next_interval = interval;
}

extern "C" void vorn_event_loop_timer_stop(VornEventLoopTimer* timer) {
    queue_request(timer, VornEventLoopTimerRequestStop);
}

extern "C" void vorn_event_loop_timer_free(VornEventLoopTimer* timer) {
    queue_request(timer, VornEventLoopTimerRequestFree);
}

extern "C" bool vorn_event_loop_timer_is_running(VornEventLoopTimer* timer) {
    vorn_check(timer != nullptr);
    return timer->active;
}

extern "C" void vorn_event_loop_timers_init(VornEventLoopTimers* timers) {
    vorn_event_loop_list_init(&timers->active);
    vorn_event_loop_list_init(&timers->requests);
}

extern "C" void vorn_event_loop_timers_apply_requests(VornEventLoopTimers* timers) {
    while (!vorn_event_loop_list_is_empty(&timers->requests)) {
        VornEventLoopTimer* timer = from_request(timers->requests.next);
        vorn_event_loop_list_remove(&timer->request_link);
        apply_request(timers, timer);
    }
}

extern "C" bool vorn_event_loop_timers_fire(VornEventLoopTimers* timers) {
    if (vorn_event_loop_list_is_empty(&timers->active)) return false;
    VornEventLoopTimer* timer = from_active(timers->active.next);
    uint32_t now = vorn_get_tick();
    if (now - timer->start_time < timer->interval) return false;
    // Any change waiting (a restart included) is applied before the timer
    // may fire again: a timer restarted to postpone it must not fire on the
    // deadline it was moved away from. The request has raised the Timer bit,
    // so the next turn starts at once.
    if (timer->request != VornEventLoopTimerRequestNone) return false;
    remove_active(timer);
    if (timer->periodic) {
        advance_period(timer, now);
        insert_active(timers, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

extern "C" uint32_t vorn_event_loop_timers_get_wait(const VornEventLoopTimers* timers) {
    if (vorn_event_loop_list_is_empty(&timers->active)) return VornWaitForever;
    const VornEventLoopTimer* timer = reinterpret_cast<const VornEventLoopTimer*>(
        reinterpret_cast<const char*>(timers->active.next) - offsetof(VornEventLoopTimer, active_link));
    return remaining(timer, vorn_get_tick());
}
