// The stack's clock: monotonic time across the tick counter's wrap, real time.

#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "task.h"

#include "kernel.h"

#include <platform/hlx/SystemTimeSupport.h>
#include <system/SystemClock.h>

#include "matter_test_support.h"

using namespace chip;
using namespace chip::System;

namespace {

TEST(MatterClock, RealTimeStartsAtTheYear2000AndRunsWithTheMonotonicClock) {
    matter_test_run([] {
        // Uptime before the clock's start must not count: only the 250 ticks after it show in the
        // result, at one millisecond a tick.
        vorn_delay_tick(1234);
        ASSERT_EQ(Clock::InitClock_RealTime(), CHIP_NO_ERROR);
        vorn_delay_tick(250);
        Clock::Milliseconds64 now;
        ASSERT_EQ(SystemClock().GetClock_RealTimeMS(now), CHIP_NO_ERROR);
        EXPECT_EQ(now.count(), 946684800000ull + 250);
        // Only the millisecond form tells real time; the other leaves its output alone.
        Clock::Microseconds64 us(77);
        EXPECT_EQ(SystemClock().GetClock_RealTime(us), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        // The 77 is a marker that would change if the failing call wrote its output.
        EXPECT_EQ(us.count(), 77u);
    });
}

TEST(MatterClock, ATimeNotAfterTheUptimeUnsetsRealTime) {
    matter_test_run([] {
        // Makes the uptime longer than the 4 seconds set further down.
        vorn_delay_tick(5000);
        Clock::Milliseconds64 now;
        EXPECT_EQ(SystemClock().GetClock_RealTimeMS(now), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
        ASSERT_EQ(SystemClock().SetClock_RealTime(Clock::Microseconds64(1700000000000000ull)), CHIP_NO_ERROR);
        ASSERT_EQ(SystemClock().GetClock_RealTimeMS(now), CHIP_NO_ERROR);
        // No tick passes between the set and the read, so the value is exact: microseconds divided
        // by 1000.
        EXPECT_EQ(now.count(), 1700000000000ull);
        // 4000000 microseconds is 4000 ms, less than the uptime of 5000 ms, so it would put the
        // boot before time zero. The call succeeds, yet real time counts as not set from then on.
        EXPECT_EQ(SystemClock().SetClock_RealTime(Clock::Microseconds64(4000000)), CHIP_NO_ERROR);
        EXPECT_EQ(SystemClock().GetClock_RealTimeMS(now), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
    });
}

TEST(MatterClock, MonotonicTimeIsContinuousAcrossTheTickWrapInThreadsAndInterrupts) {
    // Set before the child starts, so its kernel begins 500 ticks short of the wrap and the delay
    // of 1000 crosses it.
    vTaskSetInitialTickCount(0xFFFFFFFFu - 500);
    matter_test_run([] {
        const uint64_t start = SystemClock().GetMonotonicMilliseconds64().count();
        // Below 2^32: no wrap has been counted yet.
        EXPECT_LT(start, 0x100000000ull);
        EXPECT_GE(start, 0xFFFFFFFFull - 500);
        ASSERT_EQ(Clock::InitClock_RealTime(), CHIP_NO_ERROR);
        Clock::Milliseconds64 real_start;
        ASSERT_EQ(SystemClock().GetClock_RealTimeMS(real_start), CHIP_NO_ERROR);
        // Across the wrap with no thread read in between: an interrupt still reads on.
        vorn_delay_tick(1000);
        uint64_t in_interrupt = 0;
        vorn_test_run_in_interrupt(
            [&] { in_interrupt = SystemClock().GetMonotonicMilliseconds64().count(); });
        // From 0xFFFFFE0B, 1000 more is 0x1000001F3; a clock that missed the wrap would give
        // 0x1F3.
        EXPECT_EQ(in_interrupt, start + 1000);
        const uint64_t later = SystemClock().GetMonotonicMilliseconds64().count();
        // The thread's read after the interrupt's must count the wrap once, not add a second 2^32.
        EXPECT_EQ(later, start + 1000);
        EXPECT_EQ(SystemClock().GetMonotonicMicroseconds64().count(), later * 1000);
        EXPECT_EQ(Clock::GetClock_Monotonic().count(), later * 1000);
        EXPECT_EQ(SystemClock().GetMonotonicTimestamp().count(), later);
        vorn_test_run_in_interrupt(
            [&] { in_interrupt = SystemClock().GetMonotonicMilliseconds64().count(); });
        // Now the thread's read has seen the wrap, and the interrupt must not add it again.
        EXPECT_EQ(in_interrupt, later);
    });
}

}  // namespace
