// The system layer's timers and deferred work on the event loop.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kernel.h"

#include <platform/PlatformManager.h>
#include <platform/hlx/SystemLayerImplVorn.h>
#include <system/SystemClock.h>
#include <system/SystemStats.h>

#include "matter_test_support.h"

using namespace chip;
using namespace chip::DeviceLayer;
using System::SystemClock;
using System::Clock::Milliseconds32;

namespace {

// Runs the system layer's timers and scheduled work against the real event loop and the simulated
// clock. Callbacks append to this shared list, and the tests compare it with the expected order,
// often down to the tick. Timers are started and queried under the stack lock, which also keeps
// the loop from firing any of them while a test is still setting up. Three tests pass true to
// MatterThread, so no loop runs and they can look at timers or queues that nobody serves.
std::vector<std::string> g_fired;

// Serves as a timer's context. A timer is identified by its callback and context pointer together,
// so each Tag object stands for a timer of its own. Tags are static or global because callbacks
// read them after the block that started the timer has ended.
struct Tag {
    char name[16];
};

// Records the name and the tick of firing, for example "b@1100", so one comparison covers both
// order and time.
void fire(System::Layer*, void* context) {
    char text[32];
    snprintf(text, sizeof text, "%s@%lu", static_cast<Tag*>(context)->name,
             static_cast<unsigned long>(vorn_get_tick()));
    g_fired.push_back(text);
}

// Leaves out the tick, for the test where only the order matters.
void fire_name(System::Layer*, void* context) {
    g_fired.push_back(static_cast<Tag*>(context)->name);
}

// Counts the nodes taken from the timer pool. Scheduled work that has not run yet counts too, and
// so does the hourly timer.
uint32_t timers_in_use() {
    return System::Stats::GetResourcesInUse()[System::Stats::kSystemLayer_NumTimers];
}

uint32_t timers_high_water() {
    return System::Stats::GetHighWatermarks()[System::Stats::kSystemLayer_NumTimers];
}

/** Starts the stack and waits until its loop runs; the hourly timer holds one node. */
void start_stack(MatterThread& matter) {
    // A failed ASSERT returns from this helper only, not from the calling test.
    ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
    on_matter_thread([] {});
}

TEST(MatterSystemLayer, TimersFireInDeadlineOrderAtTheirTime) {
    matter_test_run([] {
        MatterThread matter;
        start_stack(matter);
        static Tag a{"a"}, b{"b"}, c{"c"}, d{"d"};
        uint32_t t0 = 0;
        with_stack_lock([&] {
            // Read while the lock is held and right before the timers start, so the deadlines can
            // be checked to the exact tick.
            t0 = vorn_get_tick();
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(300), fire, &a), CHIP_NO_ERROR);
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(100), fire, &b), CHIP_NO_ERROR);
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(200), fire, &c), CHIP_NO_ERROR);
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(200), fire, &d), CHIP_NO_ERROR);  // after c
        });
        // Long enough for the last deadline, 300, to pass.
        vorn_delay_tick(400);
        std::vector<std::string> expected = {"b@" + std::to_string(t0 + 100), "c@" + std::to_string(t0 + 200),
                                             "d@" + std::to_string(t0 + 200),
                                             "a@" + std::to_string(t0 + 300)};
        EXPECT_EQ(g_fired, expected);
    });
}

TEST(MatterSystemLayer, StartingAPairAgainReplacesItsTimerAndCancelRemovesIt) {
    matter_test_run([] {
        MatterThread matter;
        start_stack(matter);
        static Tag a{"a"}, b{"b"};
        uint32_t t0 = 0;
        with_stack_lock([&] {
            t0 = vorn_get_tick();
            SystemLayer().StartTimer(Milliseconds32(100), fire, &a);
            SystemLayer().StartTimer(Milliseconds32(100), fire, &b);
        });
        vorn_delay_tick(50);
        with_stack_lock([&] {
            // Restarted about 50 ticks after t0 with a delay of 100, so it is due at t0 + 150 and
            // its first deadline at t0 + 100 no longer counts.
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(100), fire, &a),
                      CHIP_NO_ERROR);  // now due at t0+150
            SystemLayer().CancelTimer(fire, &b);
            SystemLayer().CancelTimer(fire, &b);  // nothing left: no-op
        });
        vorn_delay_tick(200);
        // A single entry proves both rules: the old deadline of a did not fire, and neither did
        // the cancelled b.
        EXPECT_EQ(g_fired, std::vector<std::string>{"a@" + std::to_string(t0 + 150)});
        with_stack_lock([] { EXPECT_EQ(timers_in_use(), 1u); });  // the hourly timer
    });
}

TEST(MatterSystemLayer, ThePoolHoldsThirtyTwoTimersAndCountsItsHighWaterMark) {
    matter_test_run([] {
        MatterThread matter;
        start_stack(matter);
        static Tag tags[40];
        with_stack_lock([] {
            EXPECT_EQ(timers_in_use(), 1u);  // the hourly timer
            // These 31 and the hourly timer fill the 32 nodes. Delays of a second and more keep
            // them from falling due during the test.
            for (int i = 0; i < 31; i++) {
                EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(1000 + i), fire, &tags[i]), CHIP_NO_ERROR)
                    << i;
            }
            EXPECT_EQ(timers_in_use(), 32u);
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(5), fire, &tags[31]), CHIP_ERROR_NO_MEMORY);
            // Scheduled work takes its node from the same pool, so it is refused as well.
            EXPECT_EQ(SystemLayer().ScheduleWork(fire, &tags[31]), CHIP_ERROR_NO_MEMORY);
            // A pair already in the pool may still be restarted.
            EXPECT_EQ(SystemLayer().StartTimer(Milliseconds32(5), fire, &tags[0]), CHIP_NO_ERROR);
            for (int i = 0; i < 31; i++) SystemLayer().CancelTimer(fire, &tags[i]);
            EXPECT_EQ(timers_in_use(), 1u);
            // The high-water mark stays at 32 although all but one node have been given back.
            EXPECT_EQ(timers_high_water(), 32u);
        });
        // Waits well past the 5 ms deadline given to tags[0], to show that its cancelled timer
        // does not fire.
        vorn_delay_tick(50);
        EXPECT_TRUE(g_fired.empty());
    });
}

// Names for the chained timers. They must outlive the callback that starts them, since fire_name
// reads them later.
Tag g_chain[8];
bool g_marker_posted = false;
void mark(System::Layer*, void*) {
    g_fired.push_back("|");
}
void fire_and_chain(System::Layer* layer, void* context) {
    fire_name(layer, context);
    Tag* tag = static_cast<Tag*>(context);
    // Skips the leading letter, so "t12" gives 12.
    unsigned index = static_cast<unsigned>(atoi(tag->name + 1)) & 0xFF;
    // Only the first callback to run posts the marker; later ones find the flag set.
    if (!g_marker_posted) {
        // Runs after this pass: it shows where one pass ends.
        layer->ScheduleWork(mark, nullptr);
        g_marker_posted = true;
    }
    // Also keeps the index within the eight entries of g_chain.
    if (index < 8) {
        snprintf(g_chain[index].name, sizeof g_chain[index].name, "n%u", index);
        // A delay of zero makes the new timer due at once, but it queues behind those already due.
        layer->StartTimer(Milliseconds32(0), fire_name, &g_chain[index]);
    }
}

TEST(MatterSystemLayer, APassFiresAtMostThirtyTwoTimersAndTheRestFollowAtOnce) {
    matter_test_run([] {
        MatterThread matter;
        start_stack(matter);
        static Tag tags[31];
        with_stack_lock([&] {
            // Frees the hourly timer's node. When t0 runs, 30 waiting timers, the marker and n0
            // need all 32 nodes, so there would be none left for n0 otherwise.
            SystemLayer().CancelTimer(PlatformManagerImpl::UpdateOperationalHours, nullptr);
            // Simulated time runs on while the firmware works: aim every timer at one due time.
            const uint64_t due = SystemClock().GetMonotonicTimestamp().count() + 100;
            for (int i = 0; i < 31; i++) {
                snprintf(tags[i].name, sizeof tags[i].name, "t%u", static_cast<unsigned>(i));
                const uint64_t now = SystemClock().GetMonotonicTimestamp().count();
                // The delay shrinks as the clock moves on: with due at 1100 and now at 1003 it is
                // 97, so all 31 timers still share one deadline.
                ASSERT_EQ(SystemLayer().StartTimer(Milliseconds32(static_cast<uint32_t>(due - now)),
                                                   fire_and_chain, &tags[i]),
                          CHIP_NO_ERROR);
            }
        });
        vorn_delay_tick(200);
        // 31 due together; the first 8 each start one more due at once (40 due in all, with the
        // marker's node 32 in use): 32 fire in the first pass, the marker runs, then the other 8.
        std::vector<std::string> expected;
        for (int i = 0; i < 31; i++) expected.push_back("t" + std::to_string(i));
        // The 31 "t" timers and n0 make up the 32 of the first pass; n1 to n7 come after the
        // marker.
        expected.push_back("n0");
        expected.push_back("|");
        for (int i = 1; i < 8; i++) expected.push_back("n" + std::to_string(i));
        EXPECT_EQ(g_fired, expected);
    });
}

TEST(MatterSystemLayer, ExtendTimerToOnlyLengthens) {
    matter_test_run([] {
        MatterThread matter;
        start_stack(matter);
        static Tag a{"a"}, missing{"m"};
        with_stack_lock([] {
            SystemLayer().StartTimer(Milliseconds32(500), fire, &a);
            // 100 is less than the 500 still to run, so the call succeeds but leaves the deadline
            // alone.
            EXPECT_EQ(SystemLayer().ExtendTimerTo(Milliseconds32(100), fire, &a), CHIP_NO_ERROR);
            EXPECT_EQ(SystemLayer().GetRemainingTime(fire, &a).count(), 500u);
            EXPECT_EQ(SystemLayer().ExtendTimerTo(Milliseconds32(800), fire, &a), CHIP_NO_ERROR);
            EXPECT_EQ(SystemLayer().GetRemainingTime(fire, &a).count(), 800u);
            // Zero is rejected even though the timer is active.
            EXPECT_EQ(SystemLayer().ExtendTimerTo(Milliseconds32(0), fire, &a), CHIP_ERROR_INVALID_ARGUMENT);
            EXPECT_FALSE(SystemLayer().IsTimerActive(fire, &missing));
            // With no timer running for the pair, extending starts one.
            EXPECT_EQ(SystemLayer().ExtendTimerTo(Milliseconds32(50), fire, &missing), CHIP_NO_ERROR);
            EXPECT_TRUE(SystemLayer().IsTimerActive(fire, &missing));
            EXPECT_EQ(SystemLayer().GetRemainingTime(fire, &missing).count(), 50u);
        });
    });
}

void work_in_order(System::Layer* layer, void* context) {
    (void)layer;
    g_fired.push_back(static_cast<Tag*>(context)->name);
    g_fired.push_back("in use " + std::to_string(timers_in_use()));
}

void event_note(intptr_t) {
    g_fired.push_back("event");
}

TEST(MatterSystemLayer, ScheduledWorkRunsAfterQueuedEventsInPostOrder) {
    matter_test_run([] {
        MatterThread matter;
        start_stack(matter);
        static Tag w1{"w1"}, w2{"w2"};
        with_stack_lock([] {
            // Posted first, so it must also run first: work from the system layer joins the same
            // queue behind it.
            EXPECT_EQ(PlatformMgr().ScheduleWork(event_note, 0), CHIP_NO_ERROR);
            EXPECT_EQ(SystemLayer().ScheduleWork(work_in_order, &w1), CHIP_NO_ERROR);
            EXPECT_EQ(SystemLayer().ScheduleWork(work_in_order, &w2), CHIP_NO_ERROR);
            // Each work item holds a node until it runs.
            EXPECT_EQ(timers_in_use(), 3u);
        });
        on_matter_thread([] {});
        // Its node goes back before the callback runs.
        EXPECT_EQ(g_fired, (std::vector<std::string>{"event", "w1", "in use 2", "w2", "in use 1"}));
    });
}

TEST(MatterSystemLayer, WorkThatCannotBePostedGivesItsNodeBack) {
    matter_test_run([] {
        MatterThread matter(true);  // no loop drains the queue
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        static Tag w{"w"};
        with_stack_lock([] {
            ChipDeviceEvent noop;
            memset(&noop, 0, sizeof noop);
            noop.Type = DeviceEventType::kNoOp;
            // The hourly timer armed the deadline from the start's own thread: the queue is empty.
            for (int i = 0; i < 64; i++) ASSERT_EQ(PlatformMgr().PostEvent(&noop), CHIP_NO_ERROR) << i;
            // The post fails on the full queue, and its error is what ScheduleWork returns.
            EXPECT_EQ(SystemLayer().ScheduleWork(work_in_order, &w).AsInteger(), 0x01FFFFFEu);
            // Only the hourly timer remains; a node kept by the failed call would make this 2.
            EXPECT_EQ(timers_in_use(), 1u);
        });
    });
}

TEST(MatterSystemLayer, ADueTimerNotYetFiredCountsAsInactive) {
    matter_test_run([] {
        MatterThread matter(true);  // no loop: nothing fires
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        static Tag a{"a"};
        with_stack_lock([] { SystemLayer().StartTimer(Milliseconds32(10), fire, &a); });
        vorn_delay_tick(20);
        with_stack_lock([] {
            // Activity is judged by the time remaining, which is zero here, and not by whether the
            // timer still holds a node.
            EXPECT_FALSE(SystemLayer().IsTimerActive(fire, &a));
            EXPECT_EQ(SystemLayer().GetRemainingTime(fire, &a).count(), 0u);
            EXPECT_EQ(timers_in_use(), 2u);  // still in the list, with the hourly timer
        });
        EXPECT_TRUE(g_fired.empty());
    });
}

TEST(MatterSystemLayer, AnOverdueDeadlineFiresAsSoonAsTheLoopLooks) {
    matter_test_run([] {
        MatterThread matter(true);
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        static Tag a{"a"};
        with_stack_lock([] { SystemLayer().StartTimer(Milliseconds32(10), fire, &a); });
        // The deadline is about 90 ticks in the past by the time the loop starts.
        vorn_delay_tick(100);
        const uint32_t loop_start = vorn_get_tick();
        matter.start_loop();
        on_matter_thread([] {});
        // Has to hold before the first entry is read below. Its number starts after the two
        // characters "a@".
        ASSERT_EQ(g_fired.size(), 1u);
        // Fired on the loop's first look, not 10 ms after it.
        const unsigned long fired_at = std::stoul(g_fired[0].substr(2));
        // A loop that waited the full 10 ms again would miss this limit.
        EXPECT_LE(fired_at, loop_start + 2ul);
    });
}

TEST(MatterSystemLayer, BeforeInitEveryCallIsRefused) {
    matter_test_run([] {
        static Tag a{"a"};
        // The concrete type is used because the platform timer calls below are made directly on
        // the implementation.
        System::LayerImplVorn& layer = System::SystemLayerImpl();
        EXPECT_FALSE(layer.IsInitialized());
        EXPECT_EQ(layer.StartTimer(Milliseconds32(1), fire, &a), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(layer.ScheduleWork(fire, &a), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(layer.StartPlatformTimer(Milliseconds32(1)), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(layer.HandlePlatformTimer(), CHIP_ERROR_INCORRECT_STATE);
        // Returns nothing to check; it only has to be harmless before Init.
        layer.CancelTimer(fire, &a);
        EXPECT_EQ(layer.Init(), CHIP_NO_ERROR);
        EXPECT_EQ(layer.Init(), CHIP_ERROR_INCORRECT_STATE);
        // Shutting down brings the layer back to the uninitialised state it started in.
        layer.Shutdown();
        EXPECT_FALSE(layer.IsInitialized());
    });
}

}  // namespace
