#include "pubsub.h"

#include <stdlib.h>

#include <forward_list>
#include <new>

#include "check.h"
#include "mutex.h"
#include "thread.h"

namespace {

// One node per subscription: the handle, the entry's address, stays put
// until the entry is erased.
typedef std::forward_list<VornPubSubSubscription> PubSubList;

}  // namespace

struct VornPubSub {
    PubSubList items; /**< newest first */
    VornMutex* mutex;
};

namespace {

/** Takes the hub's mutex; a caller that already holds it (a callback calling
 * back into its own hub) crashes instead of waiting for ever. */
void pubsub_lock(VornPubSub* hub);
void pubsub_unlock(VornPubSub* hub);

void pubsub_lock(VornPubSub* hub) {
    vorn_check(vorn_mutex_get_owner(hub->mutex) != vorn_thread_get_current_id());
    vorn_check(vorn_mutex_acquire(hub->mutex, VornWaitForever) == VornStatusOk);
}

void pubsub_unlock(VornPubSub* hub) {
    vorn_check(vorn_mutex_release(hub->mutex) == VornStatusOk);
}

}  // namespace

VornPubSub* vorn_pubsub_alloc(void) {
    VornPubSub* hub = new (malloc(sizeof(VornPubSub))) VornPubSub();
    hub->mutex = vorn_mutex_alloc(VornMutexTypeNormal);
    return hub;
}

VornPubSubSubscription* vorn_pubsub_subscribe(VornPubSub* hub, VornPubSubCallback callback, void* context) {
    vorn_check(hub != nullptr);
    vorn_check(callback != nullptr);
    pubsub_lock(hub);
    hub->items.push_front(VornPubSubSubscription{callback, context});
    VornPubSubSubscription* subscription = &hub->items.front();
    pubsub_unlock(hub);
    return subscription;
}

void vorn_pubsub_unsubscribe(VornPubSub* hub, VornPubSubSubscription* subscription) {
    vorn_assert(hub != nullptr);
    vorn_assert(subscription != nullptr);
    pubsub_lock(hub);
    PubSubList::iterator before = hub->items.before_begin();
    for (PubSubList::iterator it = hub->items.begin(); it != hub->items.end(); before = it, ++it) {
        if (&*it == subscription) {
            hub->items.erase_after(before);
            pubsub_unlock(hub);
            return;
        }
    }
    vorn_check(false);
}

void vorn_pubsub_publish(VornPubSub* hub, const void* message) {
    vorn_check(hub != nullptr);
    pubsub_lock(hub);
    for (const VornPubSubSubscription& subscription : hub->items) {
        subscription.callback(message, subscription.callback_context);
    }
    pubsub_unlock(hub);
}
