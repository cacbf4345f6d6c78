/*
 * Checks software timers by what their callbacks record through the context pointer: the tick and
 * the task name at each expiry. The test task starts a timer, sleeps past the expected expiries so
 * that the timer task can run, and then compares the ticks relative to the start. One test calls
 * start from inside a callback to fill the timer queue. The misuse cases run as separate deaths.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "task.h"

#include "kernel.h"
#include "sync_test_support.h"
#include "timer.h"

namespace {

struct Fired {
    std::vector<uint32_t> ticks;
    std::string task;
};

void record(void* context) {
    Fired* fired = static_cast<Fired*>(context);
    fired->ticks.push_back(vorn_get_tick());
    // A null handle makes pcTaskGetName return the name of the running task, which here is the one
    // executing the callback.
    fired->task = pcTaskGetName(nullptr);
}

TEST(VornTimer, OnceFiresOnceInTheTimerTask) {
    sync_test_run([] {
        Fired fired;
        VornTimer* timer = vorn_timer_alloc(record, VornTimerTypeOnce, &fired);
        vorn_delay_tick(20);
        EXPECT_TRUE(fired.ticks.empty());  // not running until started

        uint32_t start = vorn_get_tick();
        ASSERT_EQ(vorn_timer_start(timer, 10), VornStatusOk);
        // Five times the period, so a timer that wrongly repeated would leave more than one entry.
        vorn_delay_tick(50);
        ASSERT_EQ(fired.ticks.size(), 1u);
        EXPECT_EQ(fired.ticks[0] - start, 10u);
        EXPECT_EQ(fired.task, "TimersSrv");
    });
}

TEST(VornTimer, RestartingAPeriodicTimerChangesItsPeriod) {
    sync_test_run([] {
        Fired fired;
        VornTimer* timer = vorn_timer_alloc(record, VornTimerTypePeriodic, &fired);
        uint32_t start = vorn_get_tick();
        ASSERT_EQ(vorn_timer_start(timer, 10), VornStatusOk);
        // Long enough for the expiries at 10, 20 and 30 ticks, but short of the one at 40.
        vorn_delay_tick(35);
        ASSERT_EQ(fired.ticks.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fired.ticks[i] - start, 10u * (i + 1)) << i;

        uint32_t restart = vorn_get_tick();
        // Starting again 35 ticks in replaces the expiry due at 40. The next two come 20 and 40
        // ticks after the restart; had the old period survived, ticks[3] - restart would be 5.
        ASSERT_EQ(vorn_timer_start(timer, 20), VornStatusOk);
        vorn_delay_tick(45);
        ASSERT_EQ(fired.ticks.size(), 5u);
        EXPECT_EQ(fired.ticks[3] - restart, 20u);
        EXPECT_EQ(fired.ticks[4] - restart, 40u);
    });
}

// Restarting timers from a callback must not wait on the timer task's own
// queue: with the queue full it is refused instead of hanging "TimersSrv".
struct FromCallback {
    // More timers than the queue has places: with a length of 32, the last 8 of the 40 starts have
    // to be refused.
    VornTimer* others[40];
    VornStatus results[40];
    bool ran;
};

void restart_others(void* context) {
    FromCallback* state = static_cast<FromCallback*>(context);
    // This loop runs in the timer task, which cannot empty its queue until the callback returns.
    // Starts 0 to 31 fill it and 32 to 39 come back with an error. The period of 1000 keeps these
    // timers from expiring during the test's 10-tick wait.
    for (int i = 0; i < 40; ++i) state->results[i] = vorn_timer_start(state->others[i], 1000);
    state->ran = true;
}

void nothing(void*) {}

TEST(VornTimer, StartFromACallbackNeverBlocks) {
    sync_test_run([] {
        FromCallback state{};
        for (VornTimer*& other : state.others) other = vorn_timer_alloc(nothing, VornTimerTypeOnce, nullptr);
        VornTimer* timer = vorn_timer_alloc(restart_others, VornTimerTypeOnce, &state);
        ASSERT_EQ(vorn_timer_start(timer, 1), VornStatusOk);
        vorn_delay_tick(10);
        // A start that blocked would keep the callback from reaching its last line, so ran would
        // still be false here.
        ASSERT_TRUE(state.ran);
        int accepted = 0;
        for (VornStatus result : state.results) accepted += result == VornStatusOk;
        EXPECT_EQ(accepted, 32);  // the queue's length
        EXPECT_EQ(state.results[39], VornStatusErrorResource);
    });
}

TEST(VornTimer, MisuseCrashes) {
    struct CrashCase {
        const char* name;
        std::function<void()> body;
    };
    const CrashCase cases[] = {
        {"start with no period",
         [] { vorn_timer_start(vorn_timer_alloc(nothing, VornTimerTypeOnce, nullptr), 0); }},
        {"start with the forever period",
         [] { vorn_timer_start(vorn_timer_alloc(nothing, VornTimerTypeOnce, nullptr), VornWaitForever); }},
        {"start null", [] { vorn_timer_start(nullptr, 10); }},
        {"null callback", [] { vorn_timer_alloc(nullptr, VornTimerTypeOnce, nullptr); }},
        {"unknown type", [] { vorn_timer_alloc(nothing, (VornTimerType)2, nullptr); }},
        {"alloc in an interrupt",
         [] { isr_run([] { vorn_timer_alloc(nothing, VornTimerTypeOnce, nullptr); }); }},
        {"start in an interrupt",
         [] {
             // Allocated in the task, because an allocation in the handler stops with the same
             // text and would hide whether start has its own check.
             VornTimer* timer = vorn_timer_alloc(nothing, VornTimerTypeOnce, nullptr);
             isr_run([timer] { vorn_timer_start(timer, 10); });
         }},
    };
    for (const CrashCase& c : cases) {
        VornTestDeath death = sync_test_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.name << "\n" << death.log;
    }
}

}  // namespace
