#include "vorn_state.h"

#include <stdlib.h>
#include <string.h>

#include <list>
#include <new>

#include "check.h"
#include "kernel.h"
#include "mutex.h"
#include "thread.h"

namespace {

constexpr uint32_t kStateLockTimeoutMs = 5000;

typedef std::list<VornStateSub> StateSubList;

}  // namespace

struct VornStateSub {
    VornState* state;
    VornStateCallback callback;
    void* context;
    /** Its own node, so an unsubscribe unlinks it without a walk. */
    StateSubList::iterator link;
};

struct VornState {
    VornMutex* mutex;
    StateSubList sub_list; /**< in subscription order */
    size_t item_size;
    /* item_size bytes of value follow in the same block */
};

namespace {

uint8_t* state_item(VornState* cell);
/** Takes the cell's mutex; crashes at once on self re-entry, or when the
 * mutex stays held for 5000 ms. */
void state_lock(VornState* cell);
void state_unlock(VornState* cell);
void state_notify(VornState* cell, VornStateSub* sub);

uint8_t* state_item(VornState* cell) {
    return reinterpret_cast<uint8_t*>(cell + 1);
}

void state_lock(VornState* cell) {
    vorn_assert(cell != nullptr);
    vorn_check(vorn_mutex_get_owner(cell->mutex) != vorn_thread_get_current_id());
    vorn_check(vorn_mutex_acquire(cell->mutex, vorn_ms_to_ticks(kStateLockTimeoutMs)) == VornStatusOk);
}

void state_unlock(VornState* cell) {
    vorn_assert(cell != nullptr);
    vorn_check(vorn_mutex_release(cell->mutex) == VornStatusOk);
}

void state_notify(VornState* cell, VornStateSub* sub) {
    vorn_assert(sub != nullptr && sub->callback != nullptr);
    sub->callback(state_item(cell), sub->context);
}

}  // namespace

VornState* vorn_state_alloc(size_t item_size) {
    vorn_check(item_size != 0);
    VornState* cell = new (malloc(sizeof(VornState) + item_size)) VornState();
    cell->mutex = vorn_mutex_alloc(VornMutexTypeNormal);
    cell->item_size = item_size;
    memset(state_item(cell), 0, item_size);
    return cell;
}

void* vorn_state_acquire(VornState* cell) {
    vorn_check(cell != nullptr);
    state_lock(cell);
    return state_item(cell);
}

void vorn_state_release(VornState* cell) {
    vorn_check(cell != nullptr);
    // Only the holder: another thread's release would show subscribers a
    // value the holder may be half-way through writing.
    vorn_check(vorn_mutex_get_owner(cell->mutex) == vorn_thread_get_current_id());
    for (VornStateSub& sub : cell->sub_list) state_notify(cell, &sub);
    state_unlock(cell);
}

VornStateSub* vorn_state_subscribe(VornState* cell, VornStateCallback callback, void* context) {
    vorn_check(cell != nullptr);
    vorn_check(callback != nullptr);
    state_lock(cell);
    StateSubList::iterator link = cell->sub_list.emplace(cell->sub_list.end());
    VornStateSub* sub = &*link;
    sub->state = cell;
    sub->callback = callback;
    sub->context = context;
    sub->link = link;
    state_notify(cell, sub);
    state_unlock(cell);
    return sub;
}

void vorn_state_unsubscribe(VornStateSub* subscription) {
    vorn_check(subscription != nullptr);
    VornState* cell = subscription->state;
    state_lock(cell);
    cell->sub_list.erase(subscription->link);
    state_unlock(cell);
}

void vorn_state_get(VornState* cell, void* out) {
    vorn_check(cell != nullptr);
    vorn_check(out != nullptr);
    state_lock(cell);
    memcpy(out, state_item(cell), cell->item_size);
    state_unlock(cell);
}
