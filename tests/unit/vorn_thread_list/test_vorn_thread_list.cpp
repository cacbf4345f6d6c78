/*
 * Tests the thread list at two levels. The first tests fill rows by hand: see() stamps a row with
 * counters and a tick, then vorn_thread_list_process() gets the total run time and that same tick,
 * works out the shares and drops rows carrying another tick. The later ones start real threads
 * inside vorn_test_run() and let vorn_thread_enumerate() fill the rows from the kernel. A share
 * compares two refreshes, so tests that expect a nonzero one refresh twice. The fake interrupt
 * total is shared state, and the code that changes it puts it back to 0.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "FreeRTOS.h"
#include "task.h"

#include "kernel.h"
#include "thread.h"
#include "thread_list.h"
#include "vorn_test.h"

namespace {

uint32_t g_isr_total = 0;

}  // namespace

// Stands in for the hardware layer's interrupt-cycle total until it exists;
// a real one takes precedence.
extern "C" __attribute__((weak)) uint32_t vorn_hal_interrupt_get_time_in_isr_total(void) {
    return g_isr_total;
}

namespace {

// Tells whether the weak function above was linked: a marker written to g_isr_total comes back
// through the call only if that definition is in use. Resets the total to 0, so callers set their
// own value afterwards.
bool isr_total_is_ours() {
    g_isr_total = 0x5A5A1234u;
    bool ours = vorn_hal_interrupt_get_time_in_isr_total() == 0x5A5A1234u;
    g_isr_total = 0;
    return ours;
}

// Makes distinct ids with no task behind them, for example 64 for n = 1 and 192 for n = 3. They
// serve only as keys for rows filled by hand.
VornThreadId fake_id(uintptr_t n) {
    return reinterpret_cast<VornThreadId>(n * 64);
}

// One row seen at tick with counter, after a previous refresh with previous.
void see(VornThreadList* list, uintptr_t n, uint32_t previous, uint32_t current, uint32_t tick) {
    VornThreadListItem* item = vorn_thread_list_get_or_insert(list, fake_id(n));
    item->counter_previous = previous;
    item->counter_current = current;
    item->tick = tick;
}

// The share is 100 * (counter_now - counter_previous) / (runtime_now - runtime_previous), with
// both differences taken modulo 2^32. In the wrapped case they are 0x055D4A80 = 90000000 and
// 0x0ABA9500 = 180000000, which gives 50. A previous or current counter of 0 gives 0, and so does
// a result above 200: 361000000 / 180000000 is about 200.6 percent, while exactly 200 is kept.
TEST(VornThreadList, CpuShareOfEachRow) {
    const struct {
        const char* name;
        uint32_t runtime_previous, runtime_now;
        uint32_t counter_previous, counter_now;
        float cpu;
    } cases[] = {
        {"first refresh that saw the task", 0, 180000000, 0, 90000000, 0.0f},
        {"half of one second", 180000000, 360000000, 1000, 90001000, 50.0f},
        {"all of it", 180000000, 360000000, 1000, 180001000, 100.0f},
        {"counters wrapped once", 0xFFFFFFF0u, 0x0ABA94F0u, 0xFFFFFF00u, 0x055D4980u, 50.0f},
        {"no run time", 180000000, 360000000, 5000, 5000, 0.0f},
        {"counter not started", 180000000, 360000000, 5000, 0, 0.0f},
        {"above 200 percent", 180000000, 360000000, 1000, 361001000, 0.0f},
        {"exactly 200 percent", 180000000, 360000000, 1000, 360001000, 200.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VornThreadList* list = vorn_thread_list_alloc();
        // The list is still empty here; the call only records the starting run time that the
        // second one subtracts.
        vorn_thread_list_process(list, c.runtime_previous, 1);  // the earlier refresh
        // The row's tick must equal the tick of the next process call, or the row would be dropped
        // before its share could be read.
        see(list, 1, c.counter_previous, c.counter_now, 2);
        vorn_thread_list_process(list, c.runtime_now, 2);
        ASSERT_EQ(vorn_thread_list_size(list), 1u);
        EXPECT_FLOAT_EQ(vorn_thread_list_get_at(list, 0)->cpu, c.cpu);
        vorn_thread_list_free(list);
    }
}

// A row keeps the position of its first insertion, whatever order later refreshes see the tasks
// in. The second pass visits 5, 3, 1, yet the rows end up as 1, 3, 5.
TEST(VornThreadList, RowsKeepTheirOrderAndGoneTasksDrop) {
    VornThreadList* list = vorn_thread_list_alloc();
    for (uintptr_t n : {1, 2, 3, 4}) see(list, n, 0, 0, 10);
    vorn_thread_list_process(list, 100, 10);
    ASSERT_EQ(vorn_thread_list_size(list), 4u);

    // 2 and 4 have ended, 5 is new.
    for (uintptr_t n : {5, 3, 1}) see(list, n, 0, 0, 11);
    EXPECT_EQ(vorn_thread_list_size(list), 5u);  // appended until processed
    vorn_thread_list_process(list, 200, 11);
    ASSERT_EQ(vorn_thread_list_size(list), 3u);
    EXPECT_EQ(vorn_thread_list_get_at(list, 0)->thread, fake_id(1));
    EXPECT_EQ(vorn_thread_list_get_at(list, 1)->thread, fake_id(3));
    EXPECT_EQ(vorn_thread_list_get_at(list, 2)->thread, fake_id(5));
    // The dictionary forgot the gone tasks: 2 comes back as a new row.
    VornThreadListItem* again = vorn_thread_list_get_or_insert(list, fake_id(2));
    // Tick 0 marks a freshly made row; a leftover one would still hold 10.
    EXPECT_EQ(again->tick, 0u);
    EXPECT_EQ(vorn_thread_list_get_at(list, 3), again);
    // Removing rows shifts the later ones, so the lookup by id must follow: thread 3 moved from
    // index 2 to index 1.
    EXPECT_EQ(vorn_thread_list_get_or_insert(list, fake_id(3)), vorn_thread_list_get_at(list, 1));
    vorn_thread_list_free(list);
}

TEST(VornThreadList, IsrShareIsAFractionOfTheInterval) {
    VornThreadList* list = vorn_thread_list_alloc();
    EXPECT_EQ(vorn_thread_list_get_isr_time(list), 0.0f);  // no interval yet
    // The exact values below need control over the total, so the rest is skipped when another
    // definition provides it.
    if (!isr_total_is_ours()) {
        vorn_thread_list_free(list);
        GTEST_SKIP() << "the hardware layer's interrupt total is linked";
    }
    // Starting from 1000 instead of 0 shows that the growth between refreshes counts, not the
    // total itself.
    g_isr_total = 1000;
    vorn_thread_list_process(list, 0xFFFFFF00u, 1);
    g_isr_total = 1000 + 9000000;
    vorn_thread_list_process(list, 0xFFFFFF00u + 180000000u, 2);  // wraps
    // 9000000 / 180000000 = 0.05, a fraction of 1, unlike the cpu field of a row, which is in
    // percent.
    EXPECT_FLOAT_EQ(vorn_thread_list_get_isr_time(list), 0.05f);
    // The same run time again makes the divisor 0; the result has to be 0, not NaN.
    vorn_thread_list_process(list, 0xFFFFFF00u + 180000000u, 3);
    EXPECT_EQ(vorn_thread_list_get_isr_time(list), 0.0f);  // an empty interval
    g_isr_total = 0;
    vorn_thread_list_free(list);
}

// Values 0 to 5 have names; 6 and 7 stand for values out of range, which must give "?" instead of
// a read past the names.
TEST(VornThreadList, StateNames) {
    const char* names[] = {"Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid", "?", "?"};
    for (uint32_t state = 0; state < 8; ++state)
        EXPECT_STREQ(vorn_thread_list_state_name(state), names[state]);
}

TEST(VornThreadList, MisuseCrashes) {
    const struct {
        const char* name;
        void (*body)();
    } cases[] = {
        {"position equal to the size", [] { vorn_thread_list_get_at(vorn_thread_list_alloc(), 0); }},
        {"null list", [] { vorn_thread_list_size(nullptr); }},
        {"enumerate a null list", [] { vorn_thread_enumerate(nullptr); }},
    };
    for (const auto& c : cases) {
        // Each body runs as a death test, so a failed check ends that run and not the whole test
        // program. The lists allocated in a body need no free for that reason.
        VornTestDeath death = vorn_test_run_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.name << "\n" << death.log;
    }
}

// ---------------------------------------------------------------- the kernel walk

int32_t wait_for_flag(void*) {
    // Keeps the thread Blocked until a test sets flag 0x1. With no timeout, a join before the flag
    // is set would never return.
    vorn_thread_flags_wait(0x1, VornFlagWaitAny, VornWaitForever);
    return 0;
}

int32_t return_at_once(void*) {
    return 0;
}

void reap(void*) {
    vorn_thread_scrub();
}

// Returns the first row with that name, or nullptr. The pointer belongs to the list, so look the
// row up again after a refresh, which may remove or move rows.
const VornThreadListItem* row_named(VornThreadList* list, const char* name) {
    for (size_t i = 0; i < vorn_thread_list_size(list); ++i) {
        const VornThreadListItem* item = vorn_thread_list_get_at(list, i);
        if (strcmp(item->name, name) == 0) return item;
    }
    return nullptr;
}

TEST(VornThreadList, EnumerateShowsEveryTaskAndItsState) {
    VornTestOptions options;
    options.start_reaper = false;  // a finished thread stays unreaped
    vorn_test_run(
        [] {
            VornThread* waiting = vorn_thread_alloc_ex("Waiting", 2048, wait_for_flag, nullptr);
            vorn_thread_set_appid(waiting, "app.waiting");
            // 18 is above the test task's 16, so each thread runs as soon as it is started: by the
            // time of the enumeration this one is blocked on its flag and the other has returned.
            vorn_thread_set_priority(waiting, 18);
            vorn_thread_start(waiting);
            VornThread* finished = vorn_thread_alloc_ex("Finished", 1024, return_at_once, nullptr);
            vorn_thread_set_priority(finished, 18);
            vorn_thread_start(finished);

            VornThreadList* list = vorn_thread_list_alloc();
            ASSERT_TRUE(vorn_thread_enumerate(list));
            // The count includes the kernel's own idle and timer tasks and the finished thread,
            // which still exists because nothing has reaped it.
            EXPECT_EQ(vorn_thread_list_size(list), uxTaskGetNumberOfTasks());
            const struct {
                const char* name;
                const char* app_id;
                const char* state;
                uint32_t priority;
            } rows[] = {
                {"Test", "system", "Running", 16},        {"Waiting", "app.waiting", "Blocked", 18},
                {"Finished", "unknown", "Suspended", 18}, {"(-_-)", "system", "Ready", 0},
                {"TimersSrv", "system", "Blocked", 30},
            };
            // The test task is Running because it makes the call itself. Finished shows "unknown"
            // since no app id was set for it, and Suspended since it waits to be reaped.
            for (const auto& r : rows) {
                SCOPED_TRACE(r.name);
                const VornThreadListItem* item = row_named(list, r.name);
                ASSERT_NE(item, nullptr);
                EXPECT_STREQ(item->app_id, r.app_id);
                EXPECT_STREQ(item->state, r.state);
                EXPECT_EQ(item->priority, r.priority);
                EXPECT_EQ(item->cpu, 0.0f);  // first refresh
                EXPECT_EQ(item->heap, 0u);   // nothing traced
                EXPECT_LE(item->stack_min_free, item->stack_size);
            }
            const VornThreadListItem* row = row_named(list, "Waiting");
            EXPECT_EQ(row->thread, vorn_thread_get_id(waiting));
            EXPECT_EQ(row->stack_size, 2048u);  // as requested
            EXPECT_NE(row->stack_address, 0u);
            EXPECT_EQ(row_named(list, "Finished")->stack_size, 1024u);
            // Kernel tasks: from the kernel's stack bounds.
            EXPECT_GE(row_named(list, "(-_-)")->stack_size, 2044u);
            EXPECT_LE(row_named(list, "(-_-)")->stack_size, 2048u);

            // Lets run time pass, so the second refresh has an interval to divide by. Shares
            // depend on timing, so only their range is checked.
            vorn_delay_tick(5);
            ASSERT_TRUE(vorn_thread_enumerate(list));
            for (size_t i = 0; i < vorn_thread_list_size(list); ++i) {
                const VornThreadListItem* item = vorn_thread_list_get_at(list, i);
                EXPECT_GE(item->cpu, 0.0f) << item->name;
                EXPECT_LE(item->cpu, 200.0f) << item->name;
            }
            vorn_thread_list_free(list);

            // Reap both by hand, so they can be freed.
            static StaticTask_t reaper_tcb;
            // Static because the kernel uses this memory for as long as the task exists, beyond
            // this scope. The depth of 1024 counts StackType_t elements, not bytes.
            static StackType_t reaper_stack[1024];
            xTaskCreateStatic(reap, "Init", 1024, nullptr, 16, reaper_stack, &reaper_tcb);
            // The flag has to come before the join, as the thread ends only after its wait is
            // over.
            vorn_thread_flags_set(vorn_thread_get_id(waiting), 0x1);
            vorn_thread_join(waiting);
            vorn_thread_join(finished);
            vorn_thread_free(waiting);
            vorn_thread_free(finished);
        },
        options);
}

TEST(VornThreadList, EnumerateDropsEndedTasksAndAppendsNewOnes) {
    vorn_test_run([] {
        VornThreadList* list = vorn_thread_list_alloc();
        VornThread* first = vorn_thread_alloc_ex("First", 2048, wait_for_flag, nullptr);
        vorn_thread_start(first);
        // Gives the new thread time to run up to its wait before the list is taken.
        vorn_delay_tick(1);
        ASSERT_TRUE(vorn_thread_enumerate(list));
        size_t size = vorn_thread_list_size(list);
        std::string order;
        for (size_t i = 0; i < size; ++i) order += std::string(vorn_thread_list_get_at(list, i)->name) + ",";

        vorn_thread_flags_set(vorn_thread_get_id(first), 0x1);
        vorn_thread_join(first);
        VornThread* second = vorn_thread_alloc_ex("Second", 2048, wait_for_flag, nullptr);
        vorn_thread_start(second);
        vorn_delay_tick(1);
        ASSERT_TRUE(vorn_thread_enumerate(list));

        // One task has gone and one has come, so the size is unchanged and the order has to be
        // compared as well.
        ASSERT_EQ(vorn_thread_list_size(list), size);
        std::string expected = order;
        // Builds the expected order from the first one: "First," is 6 characters long, so
        // "A,First,B," would become "A,B," and then "A,B,Second,".
        expected.erase(expected.find("First,"), 6);
        expected += "Second,";
        std::string now;
        for (size_t i = 0; i < size; ++i) now += std::string(vorn_thread_list_get_at(list, i)->name) + ",";
        EXPECT_EQ(now, expected);

        vorn_thread_flags_set(vorn_thread_get_id(second), 0x1);
        vorn_thread_join(second);
        // Held until here, so both thread objects exist side by side and Second cannot be given
        // First's memory.
        vorn_thread_free(first);
        vorn_thread_free(second);
        vorn_thread_list_free(list);
    });
}

}  // namespace
