/*
 * Checks a group of 24 event bits: what set, clear and wait return, which bits remain, and which
 * calls notify an event loop. Each case allocates its flag inside its own run, so the notification
 * counts start from zero. Helper tasks outrank the test task, so they reach their wait inside the
 * TestTask constructor and run again before the set that wakes them returns. Changes made in a
 * handler go through the kernel's timer task instead. Misuse runs in a death run, whose status and
 * log are checked.
 */
#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "task.h"

#include "event_flag.h"
#include "kernel.h"
#include "sync_test_support.h"

namespace {

// The group's bits without changing them.
uint32_t bits_of(VornEventFlag* flag) {
    // Clear returns the bits as they were before it, and a mask of 0 removes none and makes no
    // notification, so this read does not disturb the counts the tests check.
    return vorn_event_flag_clear(flag, 0);
}

// One wait with time-out 0 on a group that starts as preset. On success result is the whole group
// before the wait cleared its own bits: preset 0x5 with flags 0x1 gives 0x5 and leaves 0x4.
struct WaitCase {
    uint32_t preset;
    uint32_t flags;
    uint32_t options;
    uint32_t result;
    uint32_t bits_after;
};

TEST(VornEventFlag, WaitWithoutBlocking) {
    const WaitCase cases[] = {
        {0x000001, 0x3, VornFlagWaitAll, VornFlagErrorResource, 0x000001},  // refused: nothing cleared
        {0x000001, 0x3, VornFlagWaitAny, 0x000001, 0x000000},
        {0x000005, 0x1, VornFlagWaitAny, 0x000005, 0x000004},  // only the requested bits go
        {0x000003, 0x3, VornFlagWaitAll, 0x000003, 0x000000},
        {0x000007, 0x3, VornFlagWaitAll | VornFlagNoClear, 0x000007, 0x000007},
        {0x000002, 0x3, VornFlagWaitAny | VornFlagNoClear, 0x000002, 0x000002},
        {0x000000, 0x1, VornFlagWaitAny, VornFlagErrorResource, 0x000000},
        {0xFFFFFF, 0xFFFFFF, VornFlagWaitAll, 0xFFFFFF, 0x000000},  // every usable bit
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "preset 0x" << c.preset << " flags 0x" << c.flags
                                        << " options " << c.options);
        // A fresh run for each case empties the notification record, which is why the count below
        // can be taken over any link.
        sync_test_run([&c] {
            VornEventFlag* flag = vorn_event_flag_alloc();
            EXPECT_EQ(vorn_event_flag_set(flag, c.preset), c.preset);
            EXPECT_EQ(vorn_event_flag_wait(flag, c.flags, c.options, 0), c.result);
            EXPECT_EQ(bits_of(flag), c.bits_after);
            // A satisfied wait leaves room (Out); a refused one says nothing.
            bool satisfied = (c.result & VornFlagError) == 0;
            EXPECT_EQ(notify_count(nullptr, VornEventLoopEventOut), satisfied ? 1 : 0);
            vorn_event_flag_free(flag);
        });
    }
}

TEST(VornEventFlag, SetAndClearReportTheBits) {
    sync_test_run([] {
        VornEventFlag* flag = vorn_event_flag_alloc();
        // Setting no bits is accepted and makes no notification, so only the two sets that follow
        // are counted as In.
        EXPECT_EQ(vorn_event_flag_set(flag, 0x0), 0x0u);
        EXPECT_EQ(notify_count(nullptr, VornEventLoopEventIn), 0);
        EXPECT_EQ(vorn_event_flag_set(flag, 0x11), 0x11u);
        EXPECT_EQ(vorn_event_flag_set(flag, 0x100), 0x111u);
        EXPECT_EQ(notify_count(nullptr, VornEventLoopEventIn), 2);
        // Of 0x1001 only 0x001 is in the group 0x111, so this clear leaves 0x110. The second,
        // equal clear finds nothing to remove and just reports 0x110.
        EXPECT_EQ(vorn_event_flag_clear(flag, 0x1001), 0x111u);  // the bits before
        EXPECT_EQ(vorn_event_flag_clear(flag, 0x1001), 0x110u);
        // Only the clear that removed a bit leaves more room.
        EXPECT_EQ(notify_count(nullptr, VornEventLoopEventOut), 1);
        vorn_event_flag_free(flag);
    });
}

TEST(VornEventFlag, WaitersBlockUntilTheirConditionOrTheTimeOut) {
    sync_test_run([] {
        VornEventFlag* flag = vorn_event_flag_alloc();
        uint32_t start = vorn_get_tick();
        // Nobody sets a bit here, so the wait must last its full 10 ticks and no longer.
        EXPECT_EQ(vorn_event_flag_wait(flag, 0x1, VornFlagWaitAny, 10), VornFlagErrorTimeout);
        EXPECT_EQ(vorn_get_tick() - start, 10u);

        uint32_t any_result = 0, all_result = 0;
        // The two masks share no bit, so what one waiter clears cannot keep the other waiting.
        TestTask any("Any", 20, [&] { any_result = vorn_event_flag_wait(flag, 0x6, VornFlagWaitAny, 100); });
        TestTask all("All", 19, [&] { all_result = vorn_event_flag_wait(flag, 0x18, VornFlagWaitAll, 100); });

        // The wait-any waiter takes its bit before set returns, so set
        // reports the group without it.
        EXPECT_EQ(vorn_event_flag_set(flag, 0x4 | 0x8), 0x8u);
        EXPECT_TRUE(any.done());
        // 0x4 and 0x8 were both set when the wait was satisfied, so it returns 0xC, although it
        // clears only the requested 0x4.
        EXPECT_EQ(any_result, 0xCu);
        EXPECT_FALSE(all.done());  // 0x10 still missing

        // 0x8 is still there from the first set, so 0x10 completes 0x18. The waiter clears both
        // bits before set returns, hence 0.
        EXPECT_EQ(vorn_event_flag_set(flag, 0x10), 0x0u);
        EXPECT_TRUE(all.done());
        EXPECT_EQ(all_result, 0x18u);
        vorn_event_flag_free(flag);
    });
}

TEST(VornEventFlag, HandlerChangesWaitForTheTimerTask) {
    sync_test_run([] {
        VornEventFlag* flag = vorn_event_flag_alloc();
        uint32_t waiter_result = 0;
        // With VornFlagNoClear the waiter leaves 0x10 in place, so the group can still be checked
        // as 0x30 after it has run.
        TestTask waiter("Waiter", 20, [&] {
            waiter_result =
                vorn_event_flag_wait(flag, 0x10, VornFlagWaitAny | VornFlagNoClear, VornWaitForever);
        });

        // seen_in_handler starts at 1, so the 0 expected below must come from the read inside the
        // handler.
        uint32_t set_result = 0, seen_in_handler = 1;
        isr_run([&] {
            set_result = vorn_event_flag_set(flag, 0x30);
            seen_in_handler = bits_of(flag);
        });
        EXPECT_EQ(set_result, 0x30u);      // the request, not the group
        EXPECT_EQ(seen_in_handler, 0x0u);  // nothing set until "TimersSrv" ran
        EXPECT_EQ(bits_of(flag), 0x30u);   // which it did right after the handler
        EXPECT_TRUE(waiter.done());
        EXPECT_EQ(waiter_result, 0x30u);

        uint32_t clear_result = 0;
        isr_run([&] { clear_result = vorn_event_flag_clear(flag, 0x10); });
        // In a handler clear still reports the bits before it, unlike set, which reports the
        // request.
        EXPECT_EQ(clear_result, 0x30u);
        EXPECT_EQ(bits_of(flag), 0x20u);
        vorn_event_flag_free(flag);
    });
}

TEST(VornEventFlag, HandlerSetFailsWhenTheTimerQueueIsFull) {
    sync_test_run([] {
        VornEventFlag* flag = vorn_event_flag_alloc();
        uint32_t results[33] = {};
        uint32_t clear_when_full = 0;
        // "TimersSrv" cannot run inside one handler, so its 32-entry queue fills.
        isr_run([&] {
            // The modulo keeps every mask within the 24 usable bits: i = 23 gives 0x800000 and i =
            // 24 starts again at 0x1. The first 24 requests alone cover the whole group, so the
            // 33rd can be refused without changing the final 0xFFFFFF.
            for (uint32_t i = 0; i < 33; ++i) results[i] = vorn_event_flag_set(flag, 1u << (i % 24));
            // Clear needs an entry in the same queue, so it is refused too, and bit 0 is still set
            // at the end.
            clear_when_full = vorn_event_flag_clear(flag, 0x1);
        });
        for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(results[i], 1u << (i % 24)) << i;
        EXPECT_EQ(results[32], (uint32_t)VornFlagErrorResource);
        EXPECT_EQ(clear_when_full, (uint32_t)VornFlagErrorResource);
        EXPECT_EQ(bits_of(flag), 0xFFFFFFu);  // every queued set was done
        vorn_event_flag_free(flag);
    });
}

// One misuse; body receives a newly allocated flag, which the null and alloc cases ignore.
struct FlagCrashCase {
    const char* name;
    std::function<void(VornEventFlag*)> body;
};

TEST(VornEventFlag, MisuseCrashes) {
    const FlagCrashCase cases[] = {
        {"set above 24 bits", [](VornEventFlag* f) { vorn_event_flag_set(f, 0x1000000); }},
        {"clear above 24 bits", [](VornEventFlag* f) { vorn_event_flag_clear(f, 0x80000000u); }},
        {"wait above 24 bits",
         [](VornEventFlag* f) { vorn_event_flag_wait(f, 0x1000000, VornFlagWaitAny, 0); }},
        {"wait for no bits", [](VornEventFlag* f) { vorn_event_flag_wait(f, 0, VornFlagWaitAny, 0); }},
        {"wait with an unknown option", [](VornEventFlag* f) { vorn_event_flag_wait(f, 1, 0x4, 0); }},
        {"wait in an interrupt",
         [](VornEventFlag* f) { isr_run([f] { vorn_event_flag_wait(f, 1, VornFlagWaitAny, 0); }); }},
        {"set on null", [](VornEventFlag*) { vorn_event_flag_set(nullptr, 1); }},
        {"free null", [](VornEventFlag*) { vorn_event_flag_free(nullptr); }},
        {"alloc in an interrupt", [](VornEventFlag*) { isr_run([] { vorn_event_flag_alloc(); }); }},
    };
    for (const FlagCrashCase& c : cases) {
        // The flag is allocated inside the death run, so a failure there ends that run and not the
        // test program.
        VornTestDeath death = sync_test_death([&c] { c.body(vorn_event_flag_alloc()); });
        EXPECT_EQ(death.status, 3) << c.name;
        // The log text tells a failed vorn_check from another death with the same status.
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.name << "\n" << death.log;
    }
}

}  // namespace
