// The event loop: subscriptions, the waiting list, pended callbacks, custom
// bits and the turn that dispatches them.
#include "event_loop.h"

#include <list>
#include <map>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "cpu.h"
#include "critical.h"
#include "event_loop_timer.h"
#include "kernel.h"
#include "log.h"
#include "thread.h"

namespace {

// Task-notification index of every task that belongs to the event loop.
constexpr UBaseType_t kNotifyIndex = 2;
const char* const kTag = "VornEventLoop";

struct PendingCall {
    VornEventLoopPendingCallback callback;
    void* context;
};

}  // namespace

struct VornEventLoopItem {
    VornEventLoopListNode wait_link;  // first: the waiting list holds items by this link
    VornEventLoop* owner;             // null once released for later freeing
    VornEventLoopEvent event;
    void* object;
    const VornEventLoopContract* contract;
    VornEventLoopEventCallback callback;
    void* callback_context;
};

// A hook called every `interval` ticks; nothing in this system arms it.
struct VornEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    VornEventLoopPendingCallback callback;
    void* callback_context;
};

struct VornEventLoopCustom {
    volatile uint32_t events;
    VornEventLoopCustomEventCallback callback;
    void* context;
};

struct VornEventLoop {
    VornThreadId thread_id;
    VornEventLoopState state;
    VornEventLoopItem* current_item;
    // Owner-only, so no critical section: the notify path never looks here.
    std::map<void*, VornEventLoopItem*> tree;
    VornEventLoopListNode waiting_list;
    VornEventLoopTimers timers;
    std::list<PendingCall> pending_queue;
    VornEventLoopTick tick;
    VornEventLoopCustom custom;
};

namespace {

// Appends the item to its loop's waiting list unless it is there already,
// and wakes the loop. Caller holds a critical section.
void item_queue_locked(VornEventLoopItem* item) {
    vorn_assert(item->owner != nullptr);
    if (!vorn_event_loop_list_is_linked(&item->wait_link))
        vorn_event_loop_list_push_back(&item->owner->waiting_list, &item->wait_link);
    vorn_event_loop_notify(item->owner, VornEventLoopFlagEvent);
}

void item_queue(VornEventLoopItem* item) {
    VORN_CRITICAL_ENTER();
    item_queue_locked(item);
    VORN_CRITICAL_EXIT();
}

// The link side an item of this direction occupies.
VornEventLoopItem** link_side(VornEventLoopLink* link, VornEventLoopEvent event) {
    switch (event & VornEventLoopEventMask) {
        case VornEventLoopEventIn:
            return &link->item_in;
        case VornEventLoopEventOut:
            return &link->item_out;
        default:
            vorn_crash(NULL);
    }
}

bool item_level(const VornEventLoopItem* item) {
    // The full event goes to the object: a level query with flags (Once
    // without Edge) is refused there.
    return item->contract->get_level(item->object, item->event);
}

// Ends the item's subscription: off the tree, the link and the waiting list.
// The item whose callback is running is only released; the loop frees it
// when the callback returns.
void item_unsubscribe(VornEventLoop* loop, std::map<void*, VornEventLoopItem*>::iterator position) {
    VornEventLoopItem* item = position->second;
    vorn_assert(item->owner == loop);
    loop->tree.erase(position);
    VORN_CRITICAL_ENTER();
    VornEventLoopItem** side = link_side(item->contract->get_link(item->object), item->event);
    vorn_check(*side == item);
    *side = nullptr;
    if (vorn_event_loop_list_is_linked(&item->wait_link)) vorn_event_loop_list_remove(&item->wait_link);
    VORN_CRITICAL_EXIT();
    if (loop->current_item == item) {
        item->owner = nullptr;
    } else {
        delete item;
    }
}

VornEventLoopItem* waiting_pop(VornEventLoop* loop) {
    VornEventLoopItem* item = nullptr;
    VORN_CRITICAL_ENTER();
    if (!vorn_event_loop_list_is_empty(&loop->waiting_list)) {
        VornEventLoopListNode* node = loop->waiting_list.next;
        vorn_event_loop_list_remove(node);
        item = reinterpret_cast<VornEventLoopItem*>(node);
    }
    VORN_CRITICAL_EXIT();
    return item;
}

bool waiting_is_empty(VornEventLoop* loop) {
    VORN_CRITICAL_ENTER();
    bool empty = vorn_event_loop_list_is_empty(&loop->waiting_list);
    VORN_CRITICAL_EXIT();
    return empty;
}

VornEventLoopProcessStatus item_dispatch(VornEventLoop* loop, VornEventLoopItem* item) {
    loop->current_item = item;
    VornEventLoopProcessStatus status = VornEventLoopProcessStatusComplete;
    if ((item->event & VornEventLoopEventFlagEdge) != 0) {
        item->callback(item->object, item->callback_context);
    } else if (item_level(item)) {
        item->callback(item->object, item->callback_context);
        // A released item's object may be gone already: never query it.
        if (item->owner != nullptr && item_level(item)) status = VornEventLoopProcessStatusIncomplete;
    }
    loop->current_item = nullptr;
    if (item->owner == nullptr) status = VornEventLoopProcessStatusFreeLater;
    return status;
}

// One waiting item per turn, so ready objects take turns.
void process_one(VornEventLoop* loop) {
    VornEventLoopItem* item = waiting_pop(loop);
    if (item == nullptr) return;
    if ((item->event & VornEventLoopEventFlagOnce) != 0) {
        loop->current_item = item;
        item_unsubscribe(loop, loop->tree.find(item->object));
    }
    switch (item_dispatch(loop, item)) {
        case VornEventLoopProcessStatusIncomplete:
            item_queue(item);
            break;
        case VornEventLoopProcessStatusFreeLater:
            delete item;
            break;
        case VornEventLoopProcessStatusComplete:
            break;
    }
    if (!waiting_is_empty(loop)) vorn_event_loop_notify(loop, VornEventLoopFlagEvent);
}

void run_pending(VornEventLoop* loop) {
    while (!loop->pending_queue.empty()) {
        PendingCall call = loop->pending_queue.front();
        loop->pending_queue.pop_front();
        call.callback(call.context);
    }
}

uint32_t custom_take(VornEventLoop* loop) {
    VORN_CRITICAL_ENTER();
    uint32_t events = loop->custom.events;
    loop->custom.events = 0;
    VORN_CRITICAL_EXIT();
    return events;
}

void run_custom(VornEventLoop* loop) {
    // Without a callback the bits wait for one.
    if (loop->custom.callback == nullptr) return;
    uint32_t events = custom_take(loop);
    if (events != 0) loop->custom.callback(events, loop->custom.context);
}

bool custom_is_pending(VornEventLoop* loop) {
    VORN_CRITICAL_ENTER();
    bool pending = loop->custom.events != 0;
    VORN_CRITICAL_EXIT();
    return pending;
}

uint32_t tick_get_wait(const VornEventLoop* loop) {
    if (loop->tick.callback == nullptr) return VornWaitForever;
    uint32_t elapsed = vorn_get_tick() - loop->tick.prev_time;
    return elapsed < loop->tick.interval ? loop->tick.interval - elapsed : 0;
}

void tick_run(VornEventLoop* loop) {
    if (loop->tick.callback == nullptr) return;
    if (vorn_get_tick() - loop->tick.prev_time < loop->tick.interval) return;
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

// A stop ends the turn that read it and drops the other bits of that turn,
// while their work stays queued. Raise them again for whatever is still
// queued, so a loop run again serves it without waiting for new work of the
// same kind.
void resume_queued_work(VornEventLoop* loop) {
    if (!waiting_is_empty(loop)) vorn_event_loop_notify(loop, VornEventLoopFlagEvent);
    if (vorn_event_loop_timers_has_requests(&loop->timers))
        vorn_event_loop_notify(loop, VornEventLoopFlagTimer);
    if (!loop->pending_queue.empty()) vorn_event_loop_notify(loop, VornEventLoopFlagPending);
    if (loop->custom.callback != nullptr && custom_is_pending(loop))
        vorn_event_loop_notify(loop, VornEventLoopFlagCustom);
}

uint32_t turn_wait_time(const VornEventLoop* loop) {
    uint32_t timer_wait = vorn_event_loop_timers_get_wait(&loop->timers);
    uint32_t tick_wait = tick_get_wait(loop);
    return timer_wait < tick_wait ? timer_wait : tick_wait;
}

// One turn; false when a stop was seen.
bool run_turn(VornEventLoop* loop) {
    uint32_t bits = 0;
    if (xTaskNotifyWaitIndexed(kNotifyIndex, 0, VornEventLoopFlagAll, &bits, turn_wait_time(loop)) != pdTRUE)
        bits = 0;
    if ((bits & VornEventLoopFlagStop) != 0) return false;
    if ((bits & VornEventLoopFlagEvent) != 0) process_one(loop);
    if ((bits & VornEventLoopFlagTimer) != 0) vorn_event_loop_timers_apply_requests(&loop->timers);
    if ((bits & VornEventLoopFlagPending) != 0) run_pending(loop);
    if ((bits & VornEventLoopFlagCustom) != 0) run_custom(loop);
    if (!vorn_event_loop_timers_fire(&loop->timers)) tick_run(loop);
    return true;
}

void slot_clear_state() {
    xTaskNotifyStateClearIndexed(nullptr, kNotifyIndex);
}

}  // namespace

extern "C" void vorn_event_loop_check_owner(const VornEventLoop* loop) {
    vorn_check(loop != nullptr);
    vorn_check(vorn_cpu_get_ipsr() == 0);
    vorn_check(loop->thread_id == xTaskGetCurrentTaskHandle());
}

extern "C" VornEventLoopTimers* vorn_event_loop_get_timers(VornEventLoop* loop) {
    return &loop->timers;
}

extern "C" void vorn_event_loop_notify(VornEventLoop* loop, VornEventLoopFlag flag) {
    // Masked threads take the interrupt form too: the thread form would
    // enter the kernel's own critical section under PRIMASK.
    if (vorn_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(loop->thread_id, kNotifyIndex, flag, eSetBits, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(loop->thread_id, kNotifyIndex, flag, eSetBits);
    }
}

extern "C" VornEventLoop* vorn_event_loop_alloc(void) {
    vorn_check(vorn_cpu_get_ipsr() == 0);
    VornThread* thread = vorn_thread_get_current();
    vorn_check(thread != nullptr);

    VornEventLoop* loop = new VornEventLoop();
    loop->thread_id = vorn_thread_get_current_id();
    loop->state = VornEventLoopStateStopped;
    vorn_event_loop_list_init(&loop->waiting_list);
    vorn_event_loop_timers_init(&loop->timers);
    slot_clear_state();
    ulTaskNotifyValueClearIndexed(nullptr, kNotifyIndex, 0xFFFFFFFFu);
    if (vorn_thread_get_signal_callback(thread) == nullptr)
        vorn_thread_set_signal_callback(thread, vorn_event_loop_signal_callback, loop);
    return loop;
}

extern "C" void vorn_event_loop_free(VornEventLoop* loop) {
    vorn_event_loop_check_owner(loop);
    vorn_check(loop->state == VornEventLoopStateStopped);

    // Only this loop's own callback goes: a thread's first loop keeps the
    // exit signal when a second loop of the thread is freed.
    VornThread* thread = vorn_thread_get_current();
    if (vorn_thread_get_signal_callback(thread) == vorn_event_loop_signal_callback &&
        vorn_thread_get_signal_context(thread) == loop)
        vorn_thread_set_signal_callback(thread, nullptr, nullptr);

    vorn_event_loop_timers_apply_requests(&loop->timers);
    vorn_check(!vorn_event_loop_timers_has_active(&loop->timers));
    vorn_check(waiting_is_empty(loop));
    // A subscription left behind would leave its object linked to a freed
    // item, and the object's next change would write into freed memory.
    vorn_check(loop->tree.empty());

    uint32_t bits = ulTaskNotifyValueClearIndexed(nullptr, kNotifyIndex, 0xFFFFFFFFu);
    slot_clear_state();
    if (bits != 0) VORN_LOG_D(kTag, "Some events were not processed: 0x%lx", (unsigned long)bits);
    delete loop;
}

extern "C" void vorn_event_loop_run(VornEventLoop* loop) {
    vorn_event_loop_check_owner(loop);
    vorn_check(loop->state == VornEventLoopStateStopped);
    loop->state = VornEventLoopStateRunning;
    resume_queued_work(loop);
    while (run_turn(loop)) {
    }
    loop->state = VornEventLoopStateStopped;
}

extern "C" void vorn_event_loop_object_subscribe(VornEventLoop* loop, void* object,
                                                 const VornEventLoopContract* contract,
                                                 VornEventLoopEvent event,
                                                 VornEventLoopEventCallback callback, void* context) {
    vorn_event_loop_check_owner(loop);
    vorn_check(object != nullptr);
    vorn_check(callback != nullptr);
    vorn_assert(contract != nullptr);
    vorn_check(loop->tree.find(object) == loop->tree.end());

    VornEventLoopItem* item = new VornEventLoopItem();
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    // The tree allocates: keep it out of the critical section.
    loop->tree.emplace(object, item);

    VORN_CRITICAL_ENTER();
    VornEventLoopItem** side = link_side(contract->get_link(object), event);
    vorn_check(*side == nullptr);
    *side = item;
    VORN_CRITICAL_EXIT();

    if ((event & VornEventLoopEventFlagEdge) == 0 && item_level(item)) item_queue(item);
}

extern "C" void vorn_event_loop_subscribe_message_queue(VornEventLoop* loop, VornMessageQueue* queue,
                                                        VornEventLoopEvent event,
                                                        VornEventLoopEventCallback callback, void* context) {
    vorn_event_loop_object_subscribe(loop, queue, &vorn_message_queue_event_loop_contract, event, callback,
                                     context);
}

extern "C" void vorn_event_loop_subscribe_stream_buffer(VornEventLoop* loop, VornStreamBuffer* stream,
                                                        VornEventLoopEvent event,
                                                        VornEventLoopEventCallback callback, void* context) {
    vorn_event_loop_object_subscribe(loop, stream, &vorn_stream_buffer_event_loop_contract, event, callback,
                                     context);
}

extern "C" void vorn_event_loop_subscribe_semaphore(VornEventLoop* loop, VornSemaphore* semaphore,
                                                    VornEventLoopEvent event,
                                                    VornEventLoopEventCallback callback, void* context) {
    vorn_event_loop_object_subscribe(loop, semaphore, &vorn_semaphore_event_loop_contract, event, callback,
                                     context);
}

extern "C" void vorn_event_loop_unsubscribe(VornEventLoop* loop, void* object) {
    vorn_event_loop_check_owner(loop);
    vorn_check(object != nullptr);
    auto position = loop->tree.find(object);
    vorn_check(position != loop->tree.end());
    item_unsubscribe(loop, position);
}

extern "C" bool vorn_event_loop_is_subscribed(VornEventLoop* loop, void* object) {
    vorn_event_loop_check_owner(loop);
    return loop->tree.find(object) != loop->tree.end();
}

extern "C" void vorn_event_loop_pend_callback(VornEventLoop* loop, VornEventLoopPendingCallback callback,
                                              void* context) {
    vorn_event_loop_check_owner(loop);
    vorn_check(callback != nullptr);
    loop->pending_queue.push_back(PendingCall{callback, context});
    vorn_event_loop_notify(loop, VornEventLoopFlagPending);
}

extern "C" void vorn_event_loop_set_custom_event_callback(VornEventLoop* loop,
                                                          VornEventLoopCustomEventCallback callback,
                                                          void* context) {
    vorn_event_loop_check_owner(loop);
    vorn_check(callback != nullptr);
    loop->custom.callback = callback;
    loop->custom.context = context;
    if (custom_is_pending(loop)) vorn_event_loop_notify(loop, VornEventLoopFlagCustom);
}

extern "C" void vorn_event_loop_stop(VornEventLoop* loop) {
    vorn_check(loop != nullptr);
    vorn_event_loop_notify(loop, VornEventLoopFlagStop);
}

extern "C" void vorn_event_loop_set_custom_event(VornEventLoop* loop, uint32_t events) {
    vorn_check(loop != nullptr);
    VORN_CRITICAL_ENTER();
    loop->custom.events = loop->custom.events | events;
    VORN_CRITICAL_EXIT();
    vorn_event_loop_notify(loop, VornEventLoopFlagCustom);
}

extern "C" bool vorn_event_loop_signal_callback(uint32_t signal, void* argument, void* context) {
    (void)argument;
    if (signal != VornSignalExit) return false;
    vorn_event_loop_stop(static_cast<VornEventLoop*>(context));
    return true;
}

// The objects call this after every change; it replaces the runtime's
// default, which only checks.
extern "C" void vorn_event_loop_link_notify(VornEventLoopLink* link, VornEventLoopEvent event) {
    vorn_assert(link != nullptr);
    if (event != VornEventLoopEventIn && event != VornEventLoopEventOut) vorn_crash(NULL);
    VORN_CRITICAL_ENTER();
    VornEventLoopItem* item = *link_side(link, event);
    if (item != nullptr) item_queue_locked(item);
    VORN_CRITICAL_EXIT();
}
