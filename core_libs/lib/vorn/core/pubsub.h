#pragma once

// Publish/subscribe hubs: one producer hands a message to any number of
// listeners it does not know. A publish calls every subscriber synchronously,
// in the publisher's thread, newest subscriber first; the hub copies and
// queues nothing, so a message need stay valid only during the publish call.
//
// The hub's mutex is held for a whole publish round. Hence:
// - a callback must not subscribe to, unsubscribe from or publish on its own
//   hub (such a call crashes at once instead of deadlocking);
// - an unsubscribe from another thread waits for a running round to end, and
//   the callback is never called after it has returned;
// - whatever lock a callback takes comes after the hub's mutex, for every
//   publisher and subscriber alike: the "wifi" hub's mutex goes before the
//   Matter stack lock, so nothing may publish or subscribe on "wifi" while
//   holding the Matter stack lock.
//
// Hubs live for ever (there is no free). Thread context only: the mutex
// refuses interrupt handlers, and the refusal crashes.

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornPubSub VornPubSub;

/** A subscriber: the published message and the subscriber's own context. */
typedef void (*VornPubSubCallback)(const void* message, void* context);

/** One subscription; its address is the subscriber's handle. */
typedef struct {
    VornPubSubCallback callback;
    void* callback_context;
} VornPubSubSubscription;

/** A hub with no subscribers. */
VornPubSub* vorn_pubsub_alloc(void);

/** Adds a subscription that is called before every older one; returns its
 * handle. A null hub or callback crashes ("vorn_check failed"). */
VornPubSubSubscription* vorn_pubsub_subscribe(VornPubSub* hub, VornPubSubCallback callback, void* context);

/** Removes the subscription and frees it; waits for a running publish round.
 * A null hub or handle crashes ("vorn_assert failed"), a handle that is not
 * in the hub ("vorn_check failed"). */
void vorn_pubsub_unsubscribe(VornPubSub* hub, VornPubSubSubscription* subscription);

/** Calls every subscriber with (message, its context), newest first, and
 * returns when all have returned. A null hub crashes. */
void vorn_pubsub_publish(VornPubSub* hub, const void* message);

#ifdef __cplusplus
}
#endif
