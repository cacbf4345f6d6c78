// The status-lights service on the simulated board in stepped time: each preset's colours and timing read
// back from the PWM model's colour history, the brightness curve, restarts and Off, the host's commands
// and their refusals, and the firmware's own misuse.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "color.h"
#include "kernel.h"
#include "record.h"
#include "service_board.h"
#include "sim_models/mcpwm.h"
#include "status_lights_i.h"
#include "status_lights_preset_defs.h"

namespace {

constexpr int kCrashStatus = 3;
constexpr unsigned kRed = 0, kGreen = 2, kBlue = 3;  // the light's PWM channels

Color rgb(uint8_t r, uint8_t g, uint8_t b) {
    return Color{b, g, r, 255};
}

struct Lights {
    Intercom* intercom;
    StatusLights* lights;
};

// The service with the link on a host that never answers (local use only) or one that synchronises.
Lights boot_lights(bool host_syncs) {
    service_board_reset();
    FakeHostScript script;
    if (!host_syncs) script.handshake = FakeHostSilent;
    Intercom* intercom = service_board_start_link(script);
    service_board_start("StatusLightsSrv", status_lights_srv, 1024);
    StatusLights* lights = (StatusLights*)vorn_record_open(STATUS_LIGHTS_RECORD);
    if (host_syncs) {
        EXPECT_EQ(service_board_wait_link(intercom), IntercomStatusOk);
        vorn_delay_ms(20);  // the channel opens on the service's loop
    }
    return Lights{intercom, lights};
}

// The colour shown at simulated time t.
ServiceBoardColour colour_at(const std::vector<ServiceBoardColour>& colours, double t) {
    ServiceBoardColour shown = {0, 0, 0, 0};
    for (const ServiceBoardColour& c : colours)
        if (c.t_ms <= t) shown = c;
    return shown;
}

// The entries from the first one at or after t on.
std::vector<ServiceBoardColour> colours_since(double t) {
    std::vector<ServiceBoardColour> out;
    for (const ServiceBoardColour& c : service_board_colours())
        if (c.t_ms >= t) out.push_back(c);
    return out;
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

void expect_shows(const ServiceBoardColour& c, int r, int g, int b) {
    EXPECT_EQ(c.r, r);
    EXPECT_EQ(c.g, g);
    EXPECT_EQ(c.b, b);
}

void send_command(const std::vector<uint8_t>& bytes) {
    fake_host_send_frame(IntercomChannelIdStatusLights, bytes.data(), bytes.size());
}

TEST(StatusLightsBrightness, CurveTable) {
    struct Case {
        uint8_t component;
        float brightness;
        uint8_t out;
    };
    const Case cases[] = {
        {255, 1.0f, 255},
        {1, 1.0f, 1},
        {0, 1.0f, 0},
        {255, 0.5f, 60},
        {165, 0.5f, 39},
        {128, 0.5f, 30},
        {255, 0.1f, 2},
        {10, 0.01f, 0},
        {200, 0.25f, 11},
        {100, 0.75f, 55},
        {254, 0.99f, 249},
        {255, 0.0f, 0},
        {0, 0.0f, 0},
        // Outside 0..1 the curve is bounded: below is dark, above is full, NaN is dark.
        {255, -0.5f, 0},
        {255, 1.5f, 255},
        {77, 40.0f, 77},
        {255, NAN, 0},
    };
    vorn_test_run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(c.component) << " at " << c.brightness);
            EXPECT_EQ(status_lights_scale_component(c.component, c.brightness), c.out);
        }
        const Color scaled = status_lights_apply_brightness(Color{30, 165, 255, 7}, 0.5f);
        EXPECT_EQ(scaled.r, 60);
        EXPECT_EQ(scaled.g, 39);
        EXPECT_EQ(scaled.b, 7);
        EXPECT_EQ(scaled.a, 7) << "alpha is carried, not scaled";
    });
}

// Every preset started locally before the link is up: its colours, their times and the period, with the
// first step at once.
TEST(StatusLightsPresets, EachPresetsSequenceOnTheLight) {
    service_board_run([] {
        Lights l = boot_lights(false);
        EXPECT_FALSE(sim_mcpwm_running(kRed)) << "dark until the first preset";

        // StaticColor: the colour from the start, for as long as it runs.
        double t0 = service_board_now_ms();
        status_lights_run_preset(l.lights, StatusLightsPresetStaticColor, rgb(10, 20, 30));
        vorn_delay_ms(2500);
        std::vector<ServiceBoardColour> seen = colours_since(t0);
        ASSERT_EQ(seen.size(), 1u) << describe(seen, t0);
        expect_shows(seen[0], 10, 20, 30);
        EXPECT_LT(seen[0].t_ms - t0, 2.0);

        // Blink: the colour, then dark, 500 ms each, starting with the colour.
        t0 = service_board_now_ms();
        status_lights_run_preset(l.lights, StatusLightsPresetBlink, rgb(255, 165, 0));
        vorn_delay_ms(2100);
        seen = colours_since(t0);
        ASSERT_EQ(seen.size(), 5u) << describe(seen, t0);
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            if (i % 2 == 0) {
                expect_shows(seen[i], 255, 165, 0);
            } else {
                expect_shows(seen[i], 0, 0, 0);
            }
            if (i > 0) {
                EXPECT_NEAR(seen[i].t_ms - seen[i - 1].t_ms, 500.0, 1.0);
            }
        }
        EXPECT_LT(seen[0].t_ms - t0, 2.0);
        EXPECT_TRUE(sim_mcpwm_running(kRed) && sim_mcpwm_running(kGreen) && sim_mcpwm_running(kBlue));

        // Fade of {r 200, g 100, b 0}: red follows 1..128..0 a step each 10 ms and starts over; green has
        // a component below 128 and stays dark, like blue.
        t0 = service_board_now_ms();
        status_lights_run_preset(l.lights, StatusLightsPresetFade, rgb(200, 100, 0));
        vorn_delay_ms(2600);
        seen = colours_since(t0);
        ASSERT_GE(seen.size(), 260u) << describe(seen, t0);
        for (size_t i = 0; i < 260; ++i) {
            SCOPED_TRACE(i);
            const size_t step = i % 256;
            const int level = step < 128 ? int(step) + 1 : 255 - int(step);
            expect_shows(seen[i], level, 0, 0);
            if (i > 0) {
                EXPECT_NEAR(seen[i].t_ms - seen[i - 1].t_ms, 10.0, 0.5);
            }
        }

        // RainbowGradient: hue h + 1 each 16 ms at value 16; the colour given is not used.
        t0 = service_board_now_ms();
        status_lights_run_preset(l.lights, StatusLightsPresetRainbowGradient, rgb(255, 255, 255));
        vorn_delay_ms(4200);
        seen = colours_since(t0);
        ASSERT_FALSE(seen.empty());
        const double first = seen[0].t_ms;
        EXPECT_LT(first - t0, 1.0);
        for (uint32_t step = 0; step < 260; ++step) {
            SCOPED_TRACE(step);
            const Color want = color_hsv_to_rgb(ColorHsv{uint8_t(step + 1), 255, 16, 0});
            expect_shows(colour_at(seen, first + 16.0 * step + 8.0), want.r, want.g, want.b);
        }

        // Off: the outputs stop and stay dark.
        t0 = service_board_now_ms();
        status_lights_run_preset(l.lights, StatusLightsPresetOff, rgb(0, 0, 0));
        vorn_delay_ms(1000);
        seen = colours_since(t0);
        ASSERT_EQ(seen.size(), 1u) << describe(seen, t0);
        expect_shows(seen[0], 0, 0, 0);
        EXPECT_FALSE(sim_mcpwm_running(kRed) || sim_mcpwm_running(kGreen) || sim_mcpwm_running(kBlue));
    });
}

// The same preset again restarts it with the colour visible; Off while Blink runs ends its steps and a
// brightness change then only stores, for the next preset.
TEST(StatusLightsPresets, RestartOffAndBrightness) {
    service_board_run([] {
        Lights l = boot_lights(false);
        status_lights_run_preset(l.lights, StatusLightsPresetBlink, rgb(0, 0, 255));
        vorn_delay_ms(700);  // dark now
        double t0 = service_board_now_ms();
        status_lights_run_preset(l.lights, StatusLightsPresetBlink, rgb(0, 255, 0));
        vorn_delay_ms(1100);
        std::vector<ServiceBoardColour> seen = colours_since(t0);
        ASSERT_EQ(seen.size(), 3u) << describe(seen, t0);
        expect_shows(seen[0], 0, 255, 0);
        EXPECT_LT(seen[0].t_ms - t0, 2.0);
        expect_shows(seen[1], 0, 0, 0);
        EXPECT_NEAR(seen[1].t_ms - seen[0].t_ms, 500.0, 1.0);

        t0 = service_board_now_ms();
        status_lights_run_preset(l.lights, StatusLightsPresetOff, rgb(0, 0, 0));
        StatusLightsCommand half = {};
        half.id = StatusLightsCommandIdSetBrightness;
        half.brightness = 50;
        vorn_delay_ms(10);
        EXPECT_EQ(l.lights->preset_instance, nullptr);
        EXPECT_EQ(l.lights->preset_api, nullptr);
        // As from the host: through the queue.
        status_lights_intercom_rx_callback(&half, sizeof half, l.lights);
        vorn_delay_ms(2000);
        seen = colours_since(t0);
        ASSERT_EQ(seen.size(), 1u) << "no step after Off: " << describe(seen, t0);
        expect_shows(seen[0], 0, 0, 0);
        EXPECT_FALSE(sim_mcpwm_running(kRed));
        EXPECT_FLOAT_EQ(l.lights->brightness, 0.5f);

        // The stored brightness applies to the next preset; a change while one runs shows at once.
        t0 = service_board_now_ms();
        status_lights_run_preset(l.lights, StatusLightsPresetStaticColor, rgb(255, 165, 0));
        vorn_delay_ms(100);
        half.brightness = 0;
        status_lights_intercom_rx_callback(&half, sizeof half, l.lights);
        vorn_delay_ms(100);
        half.brightness = 100;
        status_lights_intercom_rx_callback(&half, sizeof half, l.lights);
        vorn_delay_ms(100);
        seen = colours_since(t0);
        ASSERT_EQ(seen.size(), 3u) << describe(seen, t0);
        expect_shows(seen[0], 60, 39, 0);
        expect_shows(seen[1], 0, 0, 0);
        EXPECT_NEAR(seen[1].t_ms - seen[0].t_ms, 100.0, 1.0);
        EXPECT_TRUE(sim_mcpwm_running(kRed)) << "brightness 0 keeps the PWM running at duty 0";
        expect_shows(seen[2], 255, 165, 0);
    });
}

// The host's commands once the link is up, and the ones it gets wrong: each dropped with its line, the
// light and the brightness as they were.
TEST(StatusLightsHost, CommandsAndRefusals) {
    service_board_run([] {
        Lights l = boot_lights(true);
        send_command({0, StatusLightsPresetStaticColor, 30, 20, 10, 255});  // b, g, r, a
        vorn_delay_ms(50);
        std::vector<ServiceBoardColour> seen = service_board_colours();
        ASSERT_FALSE(seen.empty());
        expect_shows(seen.back(), 10, 20, 30);

        struct Case {
            std::vector<uint8_t> bytes;
            const char* line;
        };
        const Case cases[] = {
            {{0, 1, 0, 0, 255}, "Bad command size 5, dropped"},
            {{0, 1, 0, 0, 255, 255, 0}, "Bad command size 7, dropped"},
            {{}, "Bad command size 0, dropped"},
            {{2, 1, 0, 0, 255, 255}, "Unknown command 2, dropped"},
            {{255, 0, 0, 0, 0, 0}, "Unknown command 255, dropped"},
            {{0, 5, 0, 0, 255, 255}, "Bad preset 5, dropped"},
            {{1, 101, 0, 0, 0, 0}, "Bad brightness 101, dropped"},
            {{1, 255, 0, 0, 0, 0}, "Bad brightness 255, dropped"},
        };
        const double t0 = service_board_now_ms();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            const size_t mark = vorn_test_log().size();
            send_command(c.bytes);
            vorn_delay_ms(20);
            const std::string log = vorn_test_log().substr(mark);
            EXPECT_NE(log.find(std::string("[E][StatusLights] \x1b[0m") + c.line), std::string::npos) << log;
        }
        EXPECT_TRUE(colours_since(t0).empty()) << describe(colours_since(t0), t0);
        EXPECT_FLOAT_EQ(l.lights->brightness, 1.0f);
        EXPECT_EQ(l.lights->preset_api, &status_lights_preset_static_color);

        // Still served.
        send_command({1, 50, 0, 0, 0, 0});
        vorn_delay_ms(20);
        seen = service_board_colours();
        expect_shows(seen.back(), 2, 5, 7);
        EXPECT_EQ(service_board_link_status(l.intercom), IntercomStatusOk);
    });
}

TEST(StatusLightsMisuse, RunPresetChecksItsArguments) {
    struct Case {
        const char* name;
        bool null_instance;
        StatusLightsPreset preset;
    };
    const Case cases[] = {
        {"null instance", true, StatusLightsPresetBlink},
        {"preset 5", false, StatusLightsPresetsCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VornTestDeath death = vorn_test_run_death([&] {
            Lights l = boot_lights(false);
            status_lights_run_preset(c.null_instance ? nullptr : l.lights, c.preset, rgb(1, 2, 3));
        });
        EXPECT_EQ(death.status, kCrashStatus);
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << death.log;
    }
}

}  // namespace
