#pragma once

// What a subscribable runtime object (message queue, stream buffer,
// semaphore; mutexes and event flags carry one too) shares with the event
// loop. The object embeds a link and calls vorn_event_loop_link_notify after
// every change; the event loop owns everything else: it fills and clears
// the link when it subscribes and unsubscribes, and queues the linked item
// when notified.

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One subscription of an object by an event loop (the event loop's type). */
typedef struct VornEventLoopItem VornEventLoopItem;

/** Direction of a subscription, with modifier flags. */
typedef enum {
    VornEventLoopEventIn = 0x1u,   /**< the object holds something to take */
    VornEventLoopEventOut = 0x2u,  /**< the object has room to put */
    VornEventLoopEventMask = 0x3u, /**< the direction bits */
    VornEventLoopEventFlagEdge = 0x4u,
    VornEventLoopEventFlagOnce = 0x8u,
    VornEventLoopEventFlagMask = 0xFFFFFFFCu,
} VornEventLoopEvent;

/** Embedded in every object an event loop can subscribe. Both null while
 * nothing is subscribed; only the event loop writes them. */
typedef struct {
    VornEventLoopItem* item_in;  /**< subscribed for In, or null */
    VornEventLoopItem* item_out; /**< subscribed for Out, or null */
} VornEventLoopLink;

/** How an event loop reaches the link and the readiness of one object kind. */
typedef struct {
    /** The object's embedded link. */
    VornEventLoopLink* (*get_link)(void* object);
    /** In: something to take; Out: room to put. Any other value, flags
     * included, crashes ("Fatal Error"). */
    bool (*get_level)(void* object, VornEventLoopEvent event);
} VornEventLoopContract;

/** Called by an object after a change that may make a subscriber ready: In
 * after something was put, Out after something was taken. Any context; it
 * never blocks. With In it queues link->item_in when set, with Out
 * link->item_out; with nothing subscribed it does nothing. A null link
 * crashes (vorn_assert), another event crashes ("Fatal Error").
 *
 * The event loop supplies this function. Until an event loop is linked into
 * the image the runtime's default does the checks and nothing else, which is
 * right because no item can have been linked. */
void vorn_event_loop_link_notify(VornEventLoopLink* link, VornEventLoopEvent event);

/** Every object starts with nothing subscribed. */
static inline void vorn_event_loop_link_init(VornEventLoopLink* link) {
    link->item_in = NULL;
    link->item_out = NULL;
}

/** True while an event loop holds either side of the link; such an object
 * must not be freed. */
static inline bool vorn_event_loop_link_is_linked(const VornEventLoopLink* link) {
    return link->item_in != NULL || link->item_out != NULL;
}

#ifdef __cplusplus
}
#endif
