// The start-up firmware-update indication on the simulated board in stepped time, with the input and
// status-lights services and the link on a scripted host: the light's sequence for each start-up case,
// read back from the PWM model's colour history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input.h"
#include "kernel.h"
#include "record.h"
#include "service_board.h"
#include "sim_models/mcpwm.h"
#include "startup_dfu_hook_i.h"
#include "status_lights.h"
#include "thread.h"
#include "vorn_hal_resources.h"

namespace {

constexpr int kCrashStatus = 3;
constexpr unsigned kRed = 0;

enum class Host { Syncs, Silent };

bool g_hook_done;

int32_t hook_thread(void* context) {
    (void)context;
    startup_dfu_hook_on_system_start();
    g_hook_done = true;
    return 0;
}

void start_hook() {
    vorn_thread_start(vorn_thread_alloc_ex("Hook thread", 1024, hook_thread, nullptr));
}

// Boots as the start-up does: the hook is started first, so it waits for the services' records.
Intercom* boot(bool start_held, Host host) {
    service_board_reset();
    g_hook_done = false;
    if (start_held) service_board_press(&gpio_sw_start_pause);
    FakeHostScript script;
    if (host == Host::Silent) script.handshake = FakeHostSilent;
    start_hook();
    Intercom* intercom = service_board_start_link(script);
    service_board_start("InputSrv", input_srv, 1024);
    service_board_start("StatusLightsSrv", status_lights_srv, 1024);
    return intercom;
}

std::string describe(const std::vector<ServiceBoardColour>& colours, double from) {
    std::string text;
    for (const ServiceBoardColour& c : colours) {
        char line[64];
        snprintf(line, sizeof line, "[%.1f: %d %d %d] ", c.t_ms - from, c.r, c.g, c.b);
        text += line;
    }
    return text;
}

bool is(const ServiceBoardColour& c, int r, int g, int b) {
    return c.r == r && c.g == g && c.b == b;
}

bool amber(const ServiceBoardColour& c) {
    return is(c, 255, 165, 0);
}
bool red(const ServiceBoardColour& c) {
    return is(c, 255, 0, 0);
}
bool dark(const ServiceBoardColour& c) {
    return is(c, 0, 0, 0);
}

// The light's history after the board's first dark sample.
std::vector<ServiceBoardColour> shown() {
    std::vector<ServiceBoardColour> colours = service_board_colours();
    if (!colours.empty() && dark(colours[0])) colours.erase(colours.begin());
    return colours;
}

TEST(StartupDfuHook, StartNotHeldLeavesTheLightAlone) {
    service_board_run([] {
        Intercom* intercom = boot(false, Host::Syncs);
        EXPECT_EQ(service_board_wait_link(intercom), IntercomStatusOk);
        ASSERT_TRUE(service_board_wait_until([] { return g_hook_done; }, 100));
        vorn_delay_ms(4000);
        EXPECT_TRUE(shown().empty()) << describe(shown(), 0);
        EXPECT_FALSE(sim_mcpwm_running(kRed));
    });
}

// The link comes up within the warning: amber blinking until then, then off.
TEST(StartupDfuHook, HeldWithTheLinkComingUpGoesOff) {
    service_board_run([] {
        Intercom* intercom = boot(true, Host::Syncs);
        ASSERT_EQ(service_board_wait_link(intercom), IntercomStatusOk);
        ASSERT_TRUE(service_board_wait_until([] { return g_hook_done; }, 100));
        vorn_delay_ms(4000);
        const std::vector<ServiceBoardColour> colours = shown();
        ASSERT_EQ(colours.size(), 2u) << describe(colours, 0);
        EXPECT_TRUE(amber(colours[0])) << describe(colours, 0);
        EXPECT_TRUE(dark(colours[1])) << describe(colours, 0);
        EXPECT_LT(colours[1].t_ms - colours[0].t_ms, 500.0) << "off before the blink's dark half";
        EXPECT_FALSE(sim_mcpwm_running(kRed));
    });
}

// No link: amber blinking for 3 s, then steady red for good (the hook waits for ever); releasing Start
// before the link is up changes nothing, since input events flow only once it is.
TEST(StartupDfuHook, HeldWithoutALinkTurnsRedForGood) {
    for (bool release_early : {false, true}) {
        SCOPED_TRACE(release_early ? "Start released at 1 s" : "Start held");
        service_board_run([&] {
            Intercom* intercom = boot(true, Host::Silent);
            if (release_early) {
                vorn_delay_ms(1000);
                service_board_release(&gpio_sw_start_pause);
            }
            vorn_delay_ms(12000);
            EXPECT_EQ(service_board_link_status(intercom), IntercomStatusErrorSync);
            EXPECT_FALSE(g_hook_done);
            const std::vector<ServiceBoardColour> colours = shown();
            ASSERT_EQ(colours.size(), 7u) << describe(colours, 0);
            const double t0 = colours[0].t_ms;
            for (size_t i = 0; i < 6; ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(i % 2 == 0 ? amber(colours[i]) : dark(colours[i])) << describe(colours, t0);
                EXPECT_NEAR(colours[i].t_ms - t0, 500.0 * double(i), 2.0) << describe(colours, t0);
            }
            EXPECT_TRUE(red(colours[6])) << describe(colours, t0);
            EXPECT_NEAR(colours[6].t_ms - t0, 3000.0, 3.0) << describe(colours, t0);
            EXPECT_TRUE(sim_mcpwm_running(kRed));
        });
    }
}

// The link already up when the hook looks: the flag is there at subscription, so amber shows for a
// moment only.
TEST(StartupDfuHook, LinkAlreadyUpGivesABriefAmber) {
    service_board_run([] {
        service_board_reset();
        g_hook_done = false;
        service_board_press(&gpio_sw_start_pause);
        Intercom* intercom = service_board_start_link(FakeHostScript());
        service_board_start("InputSrv", input_srv, 1024);
        service_board_start("StatusLightsSrv", status_lights_srv, 1024);
        ASSERT_EQ(service_board_wait_link(intercom), IntercomStatusOk);
        vorn_delay_ms(100);
        // Both flags are already set: a flag ends the warning at once.
        static SimMcpwmSample samples[64];
        start_hook();
        ASSERT_TRUE(service_board_wait_until([] { return g_hook_done; }, 100));
        vorn_delay_ms(1000);
        const size_t count = sim_mcpwm_history_read(samples, 64, false, nullptr);
        bool amber_seen = false;
        for (size_t i = 0; i < count; ++i)
            amber_seen = amber_seen || (samples[i].visible[0] > 0.99 && samples[i].visible[2] > 0.6);
        EXPECT_TRUE(amber_seen);
        ASSERT_GT(count, 0u);
        for (unsigned channel = 0; channel < SimMcpwmChannels; ++channel)
            EXPECT_EQ(samples[count - 1].visible[channel], 0.0) << "dark at the end";
        EXPECT_TRUE(shown().empty()) << "no colour lasted: " << describe(shown(), 0);
        EXPECT_FALSE(sim_mcpwm_running(kRed));
    });
}

// DfuEnter ends when the link status is Ok, which the status cell reports at once on subscription.
TEST(StartupDfuHook, RedEndsWithTheLink) {
    service_board_run([] {
        Intercom* intercom = boot(false, Host::Syncs);
        ASSERT_EQ(service_board_wait_link(intercom), IntercomStatusOk);
        StartupDfuHook hook;
        startup_dfu_hook_construct(&hook);
        vorn_delay_ms(10);
        EXPECT_EQ(startup_dfu_hook_step(&hook, StartupDfuHookStateDfuEnter), StartupDfuHookStateAbort);
        vorn_delay_ms(10);
        EXPECT_TRUE(red(shown().back()));
        EXPECT_EQ(startup_dfu_hook_step(&hook, StartupDfuHookStateAbort), StartupDfuHookStateExit);
        vorn_delay_ms(10);
        EXPECT_TRUE(dark(shown().back()));
        startup_dfu_hook_teardown(&hook);
    });
}

TEST(StartupDfuHook, AStateOutsideTheTableStops) {
    const VornTestDeath death = vorn_test_run_death([] {
        StartupDfuHook hook = {};
        (void)startup_dfu_hook_step(&hook, StartupDfuHookStateExit + 1);
    });
    EXPECT_EQ(death.status, kCrashStatus);
    EXPECT_NE(death.log.find("Invalid StartupDfuHookState value"), std::string::npos) << death.log;
}

}  // namespace
