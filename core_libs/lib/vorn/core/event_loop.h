#pragma once

// The per-thread dispatcher that service threads and shells run as their
// main loop. A loop belongs to the thread that allocated it and sleeps on
// that thread's task-notification slot 2. In its own thread it dispatches
// readiness of subscribed message queues, stream buffers and semaphores, its
// own timers (event_loop_timer.h), callbacks pended by the owner, and 32
// custom event bits that any thread or interrupt may raise.
//
// Only the owner changes what the loop holds; other threads and interrupts
// only notify (stop, custom events, object readiness). Callbacks run in the
// owner thread one at a time, never nested; a callback may subscribe,
// unsubscribe (itself included), pend callbacks, change timers and stop the
// loop. Every misuse stops the system ("vorn_check failed", "vorn_assert
// failed" or "Fatal Error").

#include "base.h"
#include "event_loop_link.h"
#include "message_queue.h"
#include "vorn_semaphore.h"
#include "vorn_stream_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornEventLoop VornEventLoop;

typedef enum {
    VornEventLoopStateStopped = 0,
    VornEventLoopStateRunning = 1,
} VornEventLoopState;

/** Wake bits in the owner's notification slot 2. */
typedef enum {
    VornEventLoopFlagEvent = 0x01u,   /**< an item is waiting */
    VornEventLoopFlagStop = 0x02u,    /**< leave vorn_event_loop_run */
    VornEventLoopFlagTimer = 0x04u,   /**< timer requests are queued */
    VornEventLoopFlagPending = 0x08u, /**< pended callbacks are queued */
    VornEventLoopFlagCustom = 0x10u,  /**< custom event bits were raised */
    VornEventLoopFlagAll = 0x1Fu,
} VornEventLoopFlag;

/** What became of one waiting item after its turn. */
typedef enum {
    VornEventLoopProcessStatusComplete = 0,   /**< done until the next notification */
    VornEventLoopProcessStatusIncomplete = 1, /**< still ready: queued again at the back */
    VornEventLoopProcessStatusFreeLater = 2,  /**< released during its callback: freed now */
} VornEventLoopProcessStatus;

/** Signals delivered to a thread's signal callback (thread.h). */
typedef enum {
    VornSignalExit = 0,
    VornSignalAboutToExit = 1,
    VornSignalCustom = 100,
} VornSignal;

/** Readiness of a subscribed object; object is the pointer subscribed. */
typedef void (*VornEventLoopEventCallback)(void* object, void* context);
/** A callback pended with vorn_event_loop_pend_callback. */
typedef void (*VornEventLoopPendingCallback)(void* context);
/** Receives every custom bit raised since the last call, ORed together. */
typedef void (*VornEventLoopCustomEventCallback)(uint32_t events, void* context);

/* Owner thread only: each crashes when called from another thread, from an
 * interrupt, or with a null loop. */

/** A loop bound to the calling thread, which must be a VornThread. Clears the
 * state and value of the thread's notification slot 2, and installs
 * vorn_event_loop_signal_callback (context: the loop) when the thread has no
 * signal callback yet. */
VornEventLoop* vorn_event_loop_alloc(void);

/** Frees a stopped loop. Applies the pending timer requests first, then
 * crashes when a timer is still active or an object is still subscribed.
 * Pended callbacks that never ran are dropped. Wake bits left in slot 2 are
 * reported at Debug level. */
void vorn_event_loop_free(VornEventLoop* loop);

/** Runs turns until a stop is seen; Running meanwhile, Stopped on return.
 * Work queued before the call (or left when an earlier run stopped) is
 * served from the first turn on. Not re-entrant: a callback must not run its
 * own loop. */
void vorn_event_loop_run(VornEventLoop* loop);

/** Subscribes object for event: a direction (VornEventLoopEventIn or Out)
 * with the optional flags Edge and Once.
 *  - Level (no Edge): callback once per turn while the object stays ready,
 *    taking turns with other ready objects; data already there when
 *    subscribing is dispatched on the first turn.
 *  - Edge: one call per batch of notifications; the callback drains.
 *  - Once (with Edge only): the subscription ends before the callback runs.
 * Crashes on a null object or callback, a null contract (vorn_assert), an
 * object already subscribed in this loop, a link side already taken by any
 * loop, a bad direction, or Once without Edge ("Fatal Error"). */
void vorn_event_loop_object_subscribe(VornEventLoop* loop, void* object,
                                      const VornEventLoopContract* contract, VornEventLoopEvent event,
                                      VornEventLoopEventCallback callback, void* context);
void vorn_event_loop_subscribe_message_queue(VornEventLoop* loop, VornMessageQueue* queue,
                                             VornEventLoopEvent event, VornEventLoopEventCallback callback,
                                             void* context);
void vorn_event_loop_subscribe_stream_buffer(VornEventLoop* loop, VornStreamBuffer* stream,
                                             VornEventLoopEvent event, VornEventLoopEventCallback callback,
                                             void* context);
void vorn_event_loop_subscribe_semaphore(VornEventLoop* loop, VornSemaphore* semaphore,
                                         VornEventLoopEvent event, VornEventLoopEventCallback callback,
                                         void* context);

/** Ends the object's subscription; allowed from the object's own callback
 * (the item is freed once the callback returns). Crashes when the object is
 * not subscribed in this loop. */
void vorn_event_loop_unsubscribe(VornEventLoop* loop, void* object);

/** True when the object has a subscription in this loop. */
bool vorn_event_loop_is_subscribed(VornEventLoop* loop, void* object);

/** Queues callback(context) to run in the loop, first in first out; crashes
 * on a null callback. */
void vorn_event_loop_pend_callback(VornEventLoop* loop, VornEventLoopPendingCallback callback, void* context);

/** Sets the custom event callback (crashes when null). Bits raised before it
 * was set are delivered on the next turn. */
void vorn_event_loop_set_custom_event_callback(VornEventLoop* loop, VornEventLoopCustomEventCallback callback,
                                               void* context);

/* Any thread or interrupt. */

/** Makes vorn_event_loop_run return after the current turn; crashes on null. */
void vorn_event_loop_stop(VornEventLoop* loop);

/** ORs events into the loop's custom bits and wakes it; crashes on null. */
void vorn_event_loop_set_custom_event(VornEventLoop* loop, uint32_t events);

/** A thread signal callback: VornSignalExit stops the loop given as context
 * and is consumed (true); any other signal is not (false). */
bool vorn_event_loop_signal_callback(uint32_t signal, void* argument, void* context);

/* Internal to the event loop and its timers. */

/** ORs flag into the owner's wake bits; any context. From an interrupt (or a
 * masked section) it asks for a switch when the owner outranks the caller. */
void vorn_event_loop_notify(VornEventLoop* loop, VornEventLoopFlag flag);

/** Crashes unless the caller is the loop's owner thread. */
void vorn_event_loop_check_owner(const VornEventLoop* loop);

typedef struct VornEventLoopTimers VornEventLoopTimers;
/** The loop's active timers and timer requests. */
VornEventLoopTimers* vorn_event_loop_get_timers(VornEventLoop* loop);

/** Link of an intrusive circular list with a head node: both pointers are
 * null while the element is in no list. */
typedef struct VornEventLoopListNode {
    struct VornEventLoopListNode* prev;
    struct VornEventLoopListNode* next;
} VornEventLoopListNode;

static inline void vorn_event_loop_list_init(VornEventLoopListNode* head) {
    head->prev = head;
    head->next = head;
}

static inline bool vorn_event_loop_list_is_empty(const VornEventLoopListNode* head) {
    return head->next == head;
}

static inline bool vorn_event_loop_list_is_linked(const VornEventLoopListNode* node) {
    return node->next != NULL;
}

/** Inserts node after position (the head, for the front of the list). */
static inline void vorn_event_loop_list_insert_after(VornEventLoopListNode* position,
                                                     VornEventLoopListNode* node) {
    node->prev = position;
    node->next = position->next;
    position->next->prev = node;
    position->next = node;
}

static inline void vorn_event_loop_list_push_back(VornEventLoopListNode* head, VornEventLoopListNode* node) {
    vorn_event_loop_list_insert_after(head->prev, node);
}

static inline void vorn_event_loop_list_remove(VornEventLoopListNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = NULL;
    node->next = NULL;
}

#ifdef __cplusplus
}
#endif
