// Identify: the IdentifyTime countdown in stepped time and its hooks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel.h"

#include <app-common/zap-generated/attributes/Accessors.h>
#include <app/clusters/identify-server/identify-server.h>

#include "matter_app_fixture.h"
#include "matter_test_support.h"

using namespace chip;

namespace {

// Steps the kernel's tick and watches one Identify object on endpoint 1 count its IdentifyTime
// down. The start and stop hooks write their endpoint and tick into g_hooks, so a comparison
// checks that they ran, how often and exactly when. Writes and reads go to the Matter thread,
// through the attribute accessors or the object's own SetIdentifyTime.
std::vector<std::string> g_hooks;

void on_start(Identify* identify) {
    g_hooks.push_back("start " + std::to_string(identify->mEndpoint) + " @" +
                      std::to_string(vorn_get_tick()));
}

void on_stop(Identify* identify) {
    g_hooks.push_back("stop " + std::to_string(identify->mEndpoint) + " @" + std::to_string(vorn_get_tick()));
}

// Reads on the Matter thread, where the countdown also runs, so the value can't change halfway
// through the read.
uint16_t identify_time() {
    uint16_t seconds = 0;
    on_matter_thread([&] {
        EXPECT_EQ(app::Clusters::Identify::Attributes::IdentifyTime::Get(1, &seconds), CHIP_NO_ERROR);
    });
    return seconds;
}

TEST(MatterIdentify, IdentifyTimeCountsDownOnceASecondBetweenTheHooks) {
    matter_test_run([] {
        app_test_board_start();
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        // Constructing the object is what makes endpoint 1 answer the accessors; endpoint 2 has
        // none, so the write to it below is refused.
        static Identify identify(1, on_start, on_stop,
                                 app::Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator);
        uint32_t t0 = 0;
        on_matter_thread([&] {
            // Taken in the same task as the write, with no tick stepped in between, so the start
            // hook must report exactly t0.
            t0 = vorn_get_tick();
            EXPECT_EQ(app::Clusters::Identify::Attributes::IdentifyTime::Set(1, 3), CHIP_NO_ERROR);
            EXPECT_EQ(app::Clusters::Identify::Attributes::IdentifyTime::Set(2, 3),
                      CHIP_ERROR_INVALID_ARGUMENT);
        });
        // Reads fall half a second after each step, clear of the change itself: from 3 the value
        // drops at t0 + 1000, 2000 and 3000, giving 2, 1 and 0.
        vorn_delay_tick(t0 + 1500 - vorn_get_tick());
        EXPECT_EQ(identify_time(), 2);
        vorn_delay_tick(t0 + 2500 - vorn_get_tick());
        EXPECT_EQ(identify_time(), 1);
        vorn_delay_tick(t0 + 3500 - vorn_get_tick());
        EXPECT_EQ(identify_time(), 0);
        EXPECT_EQ(g_hooks, (std::vector<std::string>{"start 1 @" + std::to_string(t0),
                                                     "stop 1 @" + std::to_string(t0 + 3000)}));

        // A write while identifying restarts the count without a second start; 0 stops at once.
        g_hooks.clear();
        on_matter_thread([&] {
            t0 = vorn_get_tick();
            EXPECT_EQ(identify.SetIdentifyTime(10), CHIP_NO_ERROR);
        });
        vorn_delay_tick(4000);
        // After 4 s about 6 s were left of the 10, so reading 5 next shows the new value replaced
        // the old count.
        on_matter_thread([&] { EXPECT_EQ(identify.SetIdentifyTime(5), CHIP_NO_ERROR); });
        EXPECT_EQ(identify_time(), 5);
        uint32_t stopped = 0;
        on_matter_thread([&] {
            stopped = vorn_get_tick();
            EXPECT_EQ(identify.SetIdentifyTime(0), CHIP_NO_ERROR);
        });
        // Longer than the 5 s that were pending, so a countdown still running after the 0 would
        // show up as a second stop.
        vorn_delay_tick(6000);
        EXPECT_EQ(g_hooks, (std::vector<std::string>{"start 1 @" + std::to_string(t0),
                                                     "stop 1 @" + std::to_string(stopped)}));
        EXPECT_EQ(identify_time(), 0);
    });
}

}  // namespace
