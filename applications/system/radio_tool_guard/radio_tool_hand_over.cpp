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

// The health check that holds the processor, and the takes waiting for it.
struct CheckUse {
    const char* check;  // the check in progress, or null
    uint32_t began;     // its begin's tick
    uint32_t waiting;   // takes waiting for it
};

HandOver g_hand_over;
CheckUse g_check_use;
VornMutex* g_lock;
// Guards g_check_use, the semaphore's state with it, for moments only: a take holds g_lock while it
// waits, and a check must not wait to learn whether it may run.
VornMutex* g_check_lock;
// The processor's one user beside its holders: a health check in progress, or a tool from its take to its
// give-back. Binary, no owner: a tool may give the radio back from another thread than it took it on.
VornSemaphore* g_radio_use;

// Made on first use, with the scheduler held so that two first users at once make one each.
void make_objects() {
    const int32_t held = vorn_kernel_lock();
    if (g_lock == nullptr) g_lock = vorn_mutex_alloc(VornMutexTypeNormal);
    if (g_check_lock == nullptr) g_check_lock = vorn_mutex_alloc(VornMutexTypeNormal);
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

VornMutex* check_lock() {
    make_objects();
    vorn_check(vorn_mutex_acquire(g_check_lock, VornWaitForever) == VornStatusOk);
    return g_check_lock;
}

uint32_t ms_since(uint32_t tick) {
    return uint32_t(uint64_t(vorn_get_tick() - tick) * 1000u / vorn_kernel_get_tick_frequency());
}

// Waits for the check in progress, if any; no check begins while a take waits, so that a check that ends
// hands the processor to the take even when the next is due at once and its thread runs first.
bool wait_for_the_check(RadioToolBusy* busy) {
    VornMutex* mutex = check_lock();
    ++g_check_use.waiting;
    unlock(mutex);
    VornStatus status = vorn_semaphore_acquire(g_radio_use, vorn_ms_to_ticks(RADIO_TOOL_TAKE_WAIT_MS));
    mutex = check_lock();
    --g_check_use.waiting;
    // A check that ended as the wait ran out has left the processor free: none began since.
    if (status != VornStatusOk && g_check_use.check == nullptr)
        status = vorn_semaphore_acquire(g_radio_use, 0);
    if (status != VornStatusOk && busy != nullptr) {
        busy->check = g_check_use.check;
        busy->ran_ms = ms_since(g_check_use.began);
    }
    unlock(mutex);
    return status == VornStatusOk;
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

bool radio_tool_guard_take_radio(const char* tool, RadioToolBusy* busy) {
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
    if (!wait_for_the_check(busy)) {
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

void radio_tool_guard_busy_line(const RadioToolBusy* busy, VornString* line) {
    vorn_check(busy != nullptr && busy->check != nullptr && line != nullptr);
    vorn_string_printf(
        line,
        "\e[31mThe radio is busy: a health check of the network processor (%s) had not ended after "
        "%lu.%lu s\e[0m",
        busy->check, (unsigned long)(busy->ran_ms / 1000u), (unsigned long)(busy->ran_ms % 1000u / 100u));
}

bool radio_tool_guard_radio_lent(void) {
    return __atomic_load_n(&g_hand_over.lent, __ATOMIC_ACQUIRE);
}

bool radio_tool_guard_health_check_begin(const char* check) {
    vorn_check(check != nullptr);
    VornMutex* mutex = check_lock();
    const bool begun = g_check_use.waiting == 0 && vorn_semaphore_acquire(g_radio_use, 0) == VornStatusOk;
    if (begun) {
        g_check_use.check = check;
        g_check_use.began = vorn_get_tick();
    }
    unlock(mutex);
    return begun;
}

void radio_tool_guard_health_check_end(void) {
    VornMutex* mutex = check_lock();
    vorn_check(g_check_use.check != nullptr);  // one end for each begin
    g_check_use.check = nullptr;
    // Given under the lock: a take whose wait just ran out sees either the check or a free processor.
    vorn_check(vorn_semaphore_release(g_radio_use) == VornStatusOk);
    unlock(mutex);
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
    memset(&g_check_use, 0, sizeof g_check_use);
    g_lock = nullptr;  // the heap they lived in goes with the reset
    g_check_lock = nullptr;
    g_radio_use = nullptr;
}

}  // extern "C"
