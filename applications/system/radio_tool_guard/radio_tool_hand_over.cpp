#include "radio_tool_hand_over.h"

#include <string.h>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "mutex.h"
#include "vorn_semaphore.h"

#define TAG "RadioHandOver"

namespace {

struct HandOver {
    RadioToolHolder holders[RADIO_TOOL_HOLDERS_MAX];
    uint32_t count;
    const char* tool;  // the tool holding the radio, or null
    bool lent;
};

HandOver g_hand_over;
VornMutex* g_lock;
// The processor's one user beside its holders: a health check in progress, or a tool from its take to its
// give-back. Binary, no owner: a tool may give the radio back from another thread than it took it on.
VornSemaphore* g_radio_use;

// Both made on first use, with the scheduler held so that two first users at once make one each.
void make_objects() {
    const int32_t held = vorn_kernel_lock();
    if (g_lock == nullptr) g_lock = vorn_mutex_alloc(VornMutexTypeNormal);
    if (g_radio_use == nullptr) g_radio_use = vorn_semaphore_alloc(1, 1);
    vorn_kernel_restore_lock(held);
}

// Serialises takes, give-backs and registrations; a health check never needs it, so a take that holds it
// while it waits for a check does not hold the check up.
VornMutex* lock() {
    make_objects();
    vorn_check(vorn_mutex_acquire(g_lock, VornWaitForever) == VornStatusOk);
    return g_lock;
}

void unlock(VornMutex* mutex) {
    vorn_mutex_release(mutex);
}

void set_lent(bool lent) {
    __atomic_store_n(&g_hand_over.lent, lent, __ATOMIC_RELEASE);
}

// Holder indices by rank, ascending (registration order among equal ranks).
uint32_t by_rank(uint32_t order[RADIO_TOOL_HOLDERS_MAX]) {
    const uint32_t n = g_hand_over.count;
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t moving = order[i];
        uint32_t j = i;
        while (j > 0 && g_hand_over.holders[order[j - 1]].rank > g_hand_over.holders[moving].rank) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = moving;
    }
    return n;
}

}  // namespace

extern "C" {

void radio_tool_guard_register_holder(const RadioToolHolder* holder) {
    vorn_check(holder != nullptr && holder->name != nullptr && holder->release != nullptr &&
               holder->retake != nullptr);
    VornMutex* mutex = lock();
    vorn_check(g_hand_over.count < RADIO_TOOL_HOLDERS_MAX);
    g_hand_over.holders[g_hand_over.count++] = *holder;
    unlock(mutex);
}

bool radio_tool_guard_take_radio(const char* tool) {
    vorn_check(tool != nullptr);
    VornMutex* mutex = lock();
    if (g_hand_over.tool != nullptr) {
        if (strcmp(g_hand_over.tool, tool) != 0)
            VORN_LOG_I(TAG, "Radio passes from %s to %s", g_hand_over.tool, tool);
        g_hand_over.tool = tool;
        unlock(mutex);
        return true;
    }
    // A check that began before the take runs its calls through the processor the holders are about to
    // stop, and the tool's start restarts it under the check's command: the take waits for its end.
    if (vorn_semaphore_acquire(g_radio_use, vorn_ms_to_ticks(RADIO_TOOL_TAKE_WAIT_MS)) != VornStatusOk) {
        VORN_LOG_W(TAG, "Radio not lent to %s: a health check still runs after %u ms", tool,
                   unsigned(RADIO_TOOL_TAKE_WAIT_MS));
        unlock(mutex);
        return false;
    }
    set_lent(true);
    VORN_LOG_I(TAG, "Radio lent to %s", tool);
    uint32_t order[RADIO_TOOL_HOLDERS_MAX];
    const uint32_t n = by_rank(order);
    for (uint32_t i = n; i-- > 0;) {
        const RadioToolHolder& holder = g_hand_over.holders[order[i]];
        holder.release(holder.context);
    }
    g_hand_over.tool = tool;
    unlock(mutex);
    return true;
}

void radio_tool_guard_give_back_radio(const char* tool) {
    vorn_check(tool != nullptr);
    VornMutex* mutex = lock();
    if (g_hand_over.tool == nullptr) {
        unlock(mutex);
        return;
    }
    VORN_LOG_I(TAG, "Radio given back by %s", tool);
    uint32_t order[RADIO_TOOL_HOLDERS_MAX];
    const uint32_t n = by_rank(order);
    for (uint32_t i = 0; i < n; ++i) {
        const RadioToolHolder& holder = g_hand_over.holders[order[i]];
        holder.retake(holder.context);
    }
    g_hand_over.tool = nullptr;
    set_lent(false);
    (void)vorn_semaphore_release(g_radio_use);  // the checks may run again
    unlock(mutex);
}

bool radio_tool_guard_radio_lent(void) {
    return __atomic_load_n(&g_hand_over.lent, __ATOMIC_ACQUIRE);
}

bool radio_tool_guard_health_check_begin(void) {
    make_objects();
    return vorn_semaphore_acquire(g_radio_use, 0) == VornStatusOk;
}

void radio_tool_guard_health_check_end(void) {
    vorn_check(g_radio_use != nullptr);
    vorn_check(vorn_semaphore_release(g_radio_use) == VornStatusOk);  // one end for each begin
}

const char* radio_tool_guard_radio_holder(void) {
    VornMutex* mutex = lock();
    const char* tool = g_hand_over.tool;
    unlock(mutex);
    return tool;
}

void radio_tool_guard_restore_callbacks(void) {
    VornMutex* mutex = lock();
    // A lent radio is the tool's: the holders' callbacks go back with it at the give-back.
    if (g_hand_over.tool != nullptr) {
        unlock(mutex);
        return;
    }
    uint32_t order[RADIO_TOOL_HOLDERS_MAX];
    const uint32_t n = by_rank(order);
    for (uint32_t i = 0; i < n; ++i) {
        const RadioToolHolder& holder = g_hand_over.holders[order[i]];
        if (holder.restore_callbacks != nullptr) holder.restore_callbacks(holder.context);
    }
    unlock(mutex);
}

void radio_tool_guard_hand_over_reset(void) {
    memset(&g_hand_over, 0, sizeof g_hand_over);
    g_lock = nullptr;  // the heap they lived in goes with the reset
    g_radio_use = nullptr;
}

}  // extern "C"
