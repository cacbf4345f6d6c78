/*
 * Checks event-loop timers by tracing each firing with its tick and comparing the result with a
 * table. A case fills up to three slots, starts timers and may pend work that keeps the loop busy;
 * the loop then runs until the case's stop tick. Start, stop and free are requests that the loop
 * applies on a later turn, and many cases turn on that delay. Further tests follow the running
 * state, misuse in child processes and the requests still open when a loop is freed.
 */
#include <gtest/gtest.h>

#include "event_loop.h"
#include "event_loop_timer.h"
#include "kernel.h"
#include "loop_test_support.h"
#include "thread.h"

namespace {

// ---------------------------------------------------------------- fixture
// A loop thread with up to three timers and one queue, in stepped time:
// ticks pass only while every context sleeps, so each firing is traced at
// its exact tick, counted from the start of the run.

struct TimerSlot {
    VornEventLoopTimer* timer;
    char mark;
    void (*also)();  // extra work after tracing, or null
};

VornEventLoop* g_loop;
VornMessageQueue* g_queue;
// A timer gets the address of its slot as context. The array has static storage, so the address
// outlives the setup that created the timer.
TimerSlot g_slots[3];

void slot_fired(void* context) {
    TimerSlot* slot = static_cast<TimerSlot*>(context);
    // Traced before the extra work, so the firing stands ahead of whatever that work causes.
    trace_at(slot->mark);
    if (slot->also != nullptr) slot->also();
}

// Marks count from one: index 0 traces as '1' and index 2 as '3'. The timer is returned unstarted,
// which lets a case start it later from a callback.
VornEventLoopTimer* make(int index, VornEventLoopTimerType type, void (*also)() = nullptr) {
    TimerSlot& slot = g_slots[index];
    slot.mark = static_cast<char>('1' + index);
    slot.also = also;
    slot.timer = vorn_event_loop_timer_alloc(g_loop, slot_fired, type, &slot);
    return slot.timer;
}

VornEventLoopTimer* once(int index, uint32_t interval, void (*also)() = nullptr) {
    VornEventLoopTimer* timer = make(index, VornEventLoopTimerTypeOnce, also);
    vorn_event_loop_timer_start(timer, interval);
    return timer;
}

VornEventLoopTimer* periodic(int index, uint32_t interval, void (*also)() = nullptr) {
    VornEventLoopTimer* timer = make(index, VornEventLoopTimerTypePeriodic, also);
    vorn_event_loop_timer_start(timer, interval);
    return timer;
}

void put(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t value = i;
        ASSERT_EQ(vorn_message_queue_put(g_queue, &value, 0), VornStatusOk);
    }
}

void subscribe_taker() {
    vorn_event_loop_subscribe_message_queue(
        g_loop, g_queue, VornEventLoopEventIn,
        [](void* object, void*) {
            uint32_t value = 0;
            EXPECT_EQ(vorn_message_queue_get(static_cast<VornMessageQueue*>(object), &value, 0),
                      VornStatusOk);
            trace('A');
        },
        nullptr);
}

// Runs fn from a pended callback, that is after the turn's Timer step.
void pend(void (*fn)()) {
    // The function pointer itself travels as the context and is cast back before the call, because
    // the captureless lambda has no other way to reach it.
    vorn_event_loop_pend_callback(
        g_loop, [](void* context) { reinterpret_cast<void (*)()>(context)(); }, reinterpret_cast<void*>(fn));
}

struct TimerCase {
    const char* name;
    void (*setup)();
    uint32_t stop_at;
    const char* expected;  // "mark@tick" of every firing; A: a queue callback
};

void run_case(const TimerCase& c) {
    loop_test_run([&] {
        g_loop = loop_alloc();
        g_queue = vorn_message_queue_alloc(4, sizeof(uint32_t));
        // Clears handles left by the previous case. After the run, a null handle means that the
        // slot was unused or that the case freed its own timer.
        for (TimerSlot& slot : g_slots) slot = TimerSlot{};
        trace_reset();
        c.setup();
        // The stop timer is requested after the case's own timers, and its tick is chosen to fall
        // after the last expected firing.
        loop_stop_after(g_loop, c.stop_at);
        vorn_event_loop_run(g_loop);
        for (TimerSlot& slot : g_slots) {
            if (slot.timer != nullptr) vorn_event_loop_timer_free(slot.timer);
        }
        if (vorn_event_loop_is_subscribed(g_loop, g_queue)) vorn_event_loop_unsubscribe(g_loop, g_queue);
        vorn_message_queue_free(g_queue);
        loop_free(g_loop);
    });
}

const TimerCase kTimerCases[] = {
    {"a second start before the loop runs replaces the first",
     [] {
         VornEventLoopTimer* t = once(0, 100);
         // Both starts are requested before any turn, so the second overwrites the first: 50 is
         // used, and nothing fires at 100.
         vorn_event_loop_timer_start(t, 50);
     },
     200, "1@50"},
    {"a one-shot of 0 fires in the turn that applies its start",
     [] {
         // Two items span two turns. The first A comes before the timer step of the same turn, the
         // start is applied and fires at tick 0, and the second A belongs to the next turn.
         put(2);
         subscribe_taker();
         once(0, 0);
     },
     10, "A 1@0 A"},
    {"a periodic timer keeps its period", [] { periodic(0, 10); }, 35, "1@10 1@20 1@30"},
    {"a periodic timer of a busy loop fires once and skips the missed periods",
     [] {
         periodic(0, 10);
         // The callback holds the loop until tick 35, past the deadlines 10, 20 and 30. They give
         // one firing at 35, and the next is at 40, not 45, so the original grid is kept.
         pend([] { vorn_delay_tick(35); });
     },
     55, "1@35 1@40 1@50"},
    {"the nearest deadline fires first whatever the start order",
     [] {
         once(0, 30);
         once(1, 10);
         once(2, 20);
     },
     50, "2@10 3@20 1@30"},
    {"timers due at the same tick fire on consecutive turns in start order",
     [] {
         subscribe_taker();
         // The first firing queues three items, which act as turn counters. An A between 1, 2 and
         // 3 shows that a turn fires one timer and that the others wait for later turns.
         once(0, 20, [] { put(3); });
         once(1, 20);
         once(2, 20);
     },
     50, "1@20 A 2@20 A 3@20 A"},
    {"equal deadlines fire in the order they were scheduled",
     [] {
         once(0, 20);
         make(2, VornEventLoopTimerTypeOnce);
         // Started at tick 5 for 15 ticks, the third timer is also due at 20. It was scheduled
         // after the first one, so 1 fires before 3.
         once(1, 5, [] { vorn_event_loop_timer_start(g_slots[2].timer, 15); });
     },
     50, "2@5 1@20 3@20"},
    {"a one-shot restarted from its own callback fires again",
     [] {
         once(0, 10, [] {
             // Static so that it keeps its value between firings: the first firing restarts the
             // timer for 10 + 15 = 25, the second does not.
             static bool again = true;
             if (again) vorn_event_loop_timer_start(g_slots[0].timer, 15);
             again = false;
         });
     },
     50, "1@10 1@25"},
    {"a stop requested while due suppresses the firing",
     [] {
         once(0, 10);
         pend([] {
             // Sleeps past the deadline at 10 with the loop blocked, so the timer is overdue when
             // the stop is requested. The next turn must apply requests before it looks for due
             // timers.
             vorn_delay_tick(20);
             vorn_event_loop_timer_stop(g_slots[0].timer);
         });
     },
     50, ""},
    {"a free requested while due suppresses the firing",
     [] {
         periodic(0, 10);
         pend([] {
             vorn_delay_tick(20);
             vorn_event_loop_timer_free(g_slots[0].timer);
             // Keeps run_case from freeing the timer again during teardown.
             g_slots[0].timer = nullptr;
         });
     },
     50, ""},
    // A time-out restarted to postpone it must not fire on the deadline it
    // was moved away from.
    {"a restart requested while due postpones the firing",
     [] {
         once(0, 10);
         pend([] {
             vorn_delay_tick(20);
             // Requested at tick 20, so the new deadline is 20 + 50 = 70. The overdue one at 10
             // must leave no mark.
             vorn_event_loop_timer_start(g_slots[0].timer, 50);
         });
     },
     100, "1@70"},
    {"a stopped periodic timer started again counts from the new start",
     [] {
         periodic(0, 10, [] {
             static int fired = 0;
             if (++fired == 2) vorn_event_loop_timer_stop(g_slots[0].timer);
         });
         // The new start replaces both phase and period: from tick 33 with an interval of 4 the
         // firings are 37, 41 and 45, and the run ends at 46.
         once(1, 33, [] { vorn_event_loop_timer_start(g_slots[0].timer, 4); });
     },
     46, "1@10 1@20 2@33 1@37 1@41 1@45"},
};

TEST(VornEventLoopTimer, FiringTable) {
    for (const TimerCase& c : kTimerCases) {
        run_case(c);
        EXPECT_EQ(trace_timed(), c.expected) << c.name;
        EXPECT_TRUE(loop_heap_balanced()) << c.name;
    }
}

// The running state changes when the loop applies a request, not when the request is made. It is
// therefore still false right after a start and still true right after a stop.
TEST(VornEventLoopTimer, IsRunningFollowsAppliedRequests) {
    loop_test_run([] {
        g_loop = loop_alloc();
        VornEventLoopTimer* t = make(0, VornEventLoopTimerTypeOnce);
        EXPECT_FALSE(vorn_event_loop_timer_is_running(t));
        vorn_event_loop_timer_start(t, 10);
        EXPECT_FALSE(vorn_event_loop_timer_is_running(t));
        // Pended callbacks run after the turn's requests were applied.
        pend([] {
            trace(vorn_event_loop_timer_is_running(g_slots[0].timer) ? 'r' : 's');
            vorn_event_loop_timer_stop(g_slots[0].timer);
            trace(vorn_event_loop_timer_is_running(g_slots[0].timer) ? 'r' : 's');
        });
        // A later turn sees the stop applied, and starts the timer again.
        once(1, 3, [] {
            trace(vorn_event_loop_timer_is_running(g_slots[0].timer) ? 'r' : 's');
            // Started at tick 3 for 5 ticks, which gives the "1@8" in the trace. The earlier
            // deadline at 10 was dropped by the stop.
            vorn_event_loop_timer_start(g_slots[0].timer, 5);
        });
        loop_stop_after(g_loop, 20);
        vorn_event_loop_run(g_loop);
        // The one-shot fired at 8 and is inactive again.
        trace(vorn_event_loop_timer_is_running(t) ? 'r' : 's');
        vorn_event_loop_timer_free(t);
        vorn_event_loop_timer_free(g_slots[1].timer);
        loop_free(g_loop);
    });
    EXPECT_EQ(trace_timed(), "r r 2@3 s 1@8 s");
    EXPECT_TRUE(loop_heap_balanced());
}

// ---------------------------------------------------------------- misuse

struct CrashCase {
    const char* name;
    void (*body)();
};

void noop(void*) {}

void (*g_other_fn)();
void from_other_thread(void (*fn)()) {
    g_other_fn = fn;
    VornThread* thread = vorn_thread_alloc_ex(
        "Other", 4096,
        [](void*) -> int32_t {
            g_other_fn();
            return 0;
        },
        nullptr);
    vorn_thread_start(thread);
    vorn_thread_join(thread);
}

VornEventLoopTimer* g_timer;

// The timer is left unstarted, so each case adds just the calls it is about.
void with_timer() {
    g_loop = vorn_event_loop_alloc();
    g_timer = vorn_event_loop_timer_alloc(g_loop, noop, VornEventLoopTimerTypeOnce, nullptr);
}

const CrashCase kCrashCases[] = {
    {"start after free",
     [] {
         with_timer();
         vorn_event_loop_timer_free(g_timer);
         // No turn runs between the two calls, so the start meets a timer whose free has been
         // requested but not yet applied.
         vorn_event_loop_timer_start(g_timer, 1);
     }},
    {"stop after free",
     [] {
         with_timer();
         vorn_event_loop_timer_free(g_timer);
         vorn_event_loop_timer_stop(g_timer);
     }},
    {"null callback",
     [] {
         vorn_event_loop_timer_alloc(vorn_event_loop_alloc(), nullptr, VornEventLoopTimerTypeOnce, nullptr);
     }},
    {"type above periodic",
     [] { vorn_event_loop_timer_alloc(vorn_event_loop_alloc(), noop, (VornEventLoopTimerType)2, nullptr); }},
    {"null loop", [] { vorn_event_loop_timer_alloc(nullptr, noop, VornEventLoopTimerTypeOnce, nullptr); }},
    {"start of null", [] { vorn_event_loop_timer_start(nullptr, 1); }},
    {"stop of null", [] { vorn_event_loop_timer_stop(nullptr); }},
    {"free of null", [] { vorn_event_loop_timer_free(nullptr); }},
    {"is_running of null", [] { vorn_event_loop_timer_is_running(nullptr); }},
    {"alloc from another thread",
     [] {
         g_loop = vorn_event_loop_alloc();
         from_other_thread(
             [] { vorn_event_loop_timer_alloc(g_loop, noop, VornEventLoopTimerTypeOnce, nullptr); });
     }},
    {"start from another thread",
     [] {
         with_timer();
         from_other_thread([] { vorn_event_loop_timer_start(g_timer, 1); });
     }},
    {"loop freed with an active timer",
     [] {
         with_timer();
         // The loop has not run, so this start is still an open request. Freeing the loop has to
         // apply it, and then finds a timer active.
         vorn_event_loop_timer_start(g_timer, 100);
         vorn_event_loop_free(g_loop);
     }},
};

TEST(VornEventLoopTimer, MisuseCrashes) {
    for (const CrashCase& c : kCrashCases) {
        VornTestDeath death = loop_test_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        // All of these cases end in the same kind of failed check, so the table needs no text per
        // case.
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.name << "\n" << death.log;
    }
}

TEST(VornEventLoopTimer, LoopFreeAppliesPendingRequests) {
    loop_test_run([] {
        g_loop = loop_alloc();
        // A running timer stopped and another freed before the loop ran
        // again: free applies both and finds nothing active.
        VornEventLoopTimer* a = once(0, 10);
        VornEventLoopTimer* b = periodic(1, 10);
        // Stops at tick 5, before either timer is due at 10. Both have been applied and are
        // running by then, and the trace stays empty.
        loop_stop_after(g_loop, 5);
        vorn_event_loop_run(g_loop);
        vorn_event_loop_timer_stop(a);
        vorn_event_loop_timer_free(b);
        // The same timer now has a stop and a free outstanding. The heap check at the end shows
        // that the loop's free released both timers.
        vorn_event_loop_timer_free(a);
        loop_free(g_loop);
    });
    EXPECT_EQ(trace_marks(), "");
    EXPECT_TRUE(loop_heap_balanced());
}

}  // namespace
