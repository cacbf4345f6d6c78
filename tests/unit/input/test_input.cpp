// The input service on the simulated board in stepped time: debouncing of pin waveforms, the start-up
// state, the switch, the table order between pins, the encoder, and what a stopped link or a full queue
// leaves to local subscribers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_i.h"
#include "kernel.h"
#include "record.h"
#include "service_board.h"
#include "sim_models/qei.h"
#include "vorn_hal_resources.h"

namespace {

// A pin must keep its level for 10 passes of 2 ms, and is reported in the pass after.
constexpr uint32_t kSettleMinMs = 20;
constexpr uint32_t kSettleMaxMs = 24;

// The link synchronised, the host announcing Input (unless told not to), the service running and its
// events recorded.
Intercom* boot_input(bool announce = true) {
    Intercom* intercom = service_board_start_link(FakeHostScript());
    service_board_start("InputSrv", input_srv, 1024);
    service_board_record_input_events();
    EXPECT_EQ(service_board_wait_link(intercom), IntercomStatusOk);
    if (announce) service_board_host_announce(IntercomChannelIdInput);
    vorn_delay_ms(50);
    return intercom;
}

struct Edge {
    uint32_t at_ms;  // from the start of the waveform
    const GpioPin* pin;
    bool press;
};

// Plays the edges at their times; the tick the waveform started at.
uint32_t play(const std::vector<Edge>& edges) {
    const uint32_t start = vorn_get_tick();
    for (const Edge& e : edges) {
        while (vorn_get_tick() - start < e.at_ms) vorn_delay_ms(1);
        if (e.press) {
            service_board_press(e.pin);
        } else {
            service_board_release(e.pin);
        }
    }
    return start;
}

std::string describe(const std::vector<ServiceBoardEvent>& events, uint32_t start) {
    std::string text;
    for (const ServiceBoardEvent& e : events) {
        const uint8_t* b = (const uint8_t*)&e.event;
        text += "[" + std::to_string(b[0]) + " " + std::to_string(b[2]) + " " + std::to_string(b[3]) + " @" +
                std::to_string(int32_t(e.tick - start)) + "] ";
    }
    return text;
}

const InputCommonEvent kOkPress = service_board_button(InputButtonOk, InputActionPress);
const InputCommonEvent kOkRelease = service_board_button(InputButtonOk, InputActionRelease);
const InputCommonEvent kBackPress = service_board_button(InputButtonBack, InputActionPress);
const InputCommonEvent kStartPress = service_board_button(InputButtonStart, InputActionPress);
const InputCommonEvent kStartRelease = service_board_button(InputButtonStart, InputActionRelease);

// Each waveform's events, with the window (after the waveform's last edge) in which each must come.
TEST(InputDebounce, WaveformsGiveTheirEventsAfterTheDebounceTime) {
    struct Expected {
        InputCommonEvent event;
        uint32_t after_ms;  // the edge the event follows, from the start
        uint32_t min_ms, max_ms;
    };
    struct Case {
        const char* name;
        std::vector<Edge> edges;
        std::vector<Expected> expected;
    };
    const Case cases[] = {
        {"press and release",
         {{0, &gpio_sw_ok, true}, {100, &gpio_sw_ok, false}},
         {{kOkPress, 0, kSettleMinMs, kSettleMaxMs}, {kOkRelease, 100, kSettleMinMs, kSettleMaxMs}}},
        {"a press shorter than the debounce", {{0, &gpio_sw_ok, true}, {12, &gpio_sw_ok, false}}, {}},
        {"a press of one pass", {{0, &gpio_sw_ok, true}, {2, &gpio_sw_ok, false}}, {}},
        // Bouncing for 5 ms and then held: one Press, about 20 ms after the bouncing stops.
        {"bouncing, then held",
         {{0, &gpio_sw_ok, true},
          {1, &gpio_sw_ok, false},
          {2, &gpio_sw_ok, true},
          {3, &gpio_sw_ok, false},
          {4, &gpio_sw_ok, true},
          {5, &gpio_sw_ok, false},
          {6, &gpio_sw_ok, true}},
         {{kOkPress, 6, 12, kSettleMaxMs}}},
        // A release that bounces is one Release too.
        {"a bouncing release",
         {{0, &gpio_sw_ok, true},
          {60, &gpio_sw_ok, false},
          {61, &gpio_sw_ok, true},
          {63, &gpio_sw_ok, false}},
         {{kOkPress, 0, kSettleMinMs, kSettleMaxMs}, {kOkRelease, 63, 12, kSettleMaxMs}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_board_run([&] {
            service_board_reset();
            boot_input();
            const uint32_t start = play(c.edges);
            vorn_delay_ms(200);
            const std::vector<ServiceBoardEvent> local = service_board_input_events();
            const std::vector<ServiceBoardEvent> host = service_board_host_input_events();
            ASSERT_EQ(local.size(), c.expected.size()) << describe(local, start);
            ASSERT_EQ(host.size(), c.expected.size()) << describe(host, start);
            for (size_t i = 0; i < local.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(local[i].event == c.expected[i].event) << describe(local, start);
                EXPECT_TRUE(host[i].event == c.expected[i].event) << describe(host, start);
                const uint32_t after = local[i].tick - start - c.expected[i].after_ms;
                EXPECT_GE(after, c.expected[i].min_ms) << describe(local, start);
                EXPECT_LE(after, c.expected[i].max_ms) << describe(local, start);
                EXPECT_GE(host[i].tick, local[i].tick);
            }
        });
    }
}

// Two pins: the one earlier in the table is reported first, and a settled pin waits while an earlier one
// still counts.
TEST(InputDebounce, TableOrderDecidesBetweenPins) {
    struct Case {
        const char* name;
        std::vector<Edge> edges;
        bool same_pass;  // both reported in one pass
    };
    const Case cases[] = {
        {"Back, then Ok 1 ms later", {{0, &gpio_sw_back, true}, {1, &gpio_sw_ok, true}}, true},
        {"Back, then Ok 5 ms later: Back waits for Ok",
         {{0, &gpio_sw_back, true}, {5, &gpio_sw_ok, true}},
         true},
        {"Ok, then Back 5 ms later", {{0, &gpio_sw_ok, true}, {5, &gpio_sw_back, true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_board_run([&] {
            service_board_reset();
            boot_input();
            const uint32_t start = play(c.edges);
            vorn_delay_ms(100);
            const std::vector<ServiceBoardEvent> events = service_board_input_events();
            ASSERT_EQ(events.size(), 2u) << describe(events, start);
            EXPECT_TRUE(events[0].event == kOkPress) << describe(events, start);
            EXPECT_TRUE(events[1].event == kBackPress) << describe(events, start);
            if (c.same_pass) {
                EXPECT_EQ(events[0].tick, events[1].tick) << describe(events, start);
            } else {
                EXPECT_GT(events[1].tick, events[0].tick) << describe(events, start);
            }
            InputAbsoluteState state = input_get_absolute_state((Input*)vorn_record_open(INPUT_RECORD));
            EXPECT_EQ(state.buttons, InputButtonMaskOk | InputButtonMaskBack);
        });
    }
}

// Held at power-up: the state is there as soon as the record is, the host and the local subscribers get
// the start-up state twice, and a release right after start is debounced like any other change.
TEST(InputStart, StateHeldAtStartGoesOutTwice) {
    service_board_run([] {
        service_board_reset();
        service_board_press(&gpio_sw_start_pause);
        service_board_press(&gpio_sw_kelu);
        Intercom* intercom = service_board_start_link(FakeHostScript());
        service_board_start("InputSrv", input_srv, 1024);
        Input* input = (Input*)vorn_record_open(INPUT_RECORD);
        const InputAbsoluteState at_open = input_get_absolute_state(input);
        EXPECT_EQ(at_open.buttons, InputButtonMaskStart);
        EXPECT_EQ(at_open.switch_position, InputSwitchPositionKelu);
        service_board_record_input_events();
        EXPECT_EQ(service_board_link_status(intercom), IntercomStatusUnknown);
        ASSERT_EQ(service_board_wait_link(intercom), IntercomStatusOk);
        service_board_host_announce(IntercomChannelIdInput);
        ASSERT_TRUE(
            service_board_wait_until([] { return service_board_host_input_events().size() >= 4; }, 500));

        const InputCommonEvent kelu = service_board_switch(InputSwitchPositionKelu);
        const std::vector<InputCommonEvent> expected = {kStartPress, kelu, kStartPress, kelu};
        const std::vector<ServiceBoardEvent> local = service_board_input_events();
        const std::vector<ServiceBoardEvent> host = service_board_host_input_events();
        ASSERT_EQ(local.size(), expected.size()) << describe(local, 0);
        ASSERT_EQ(host.size(), expected.size()) << describe(host, 0);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(local[i].event == expected[i]) << describe(local, 0);
            EXPECT_TRUE(host[i].event == expected[i]) << describe(host, 0);
        }

        const uint32_t start = play({{0, &gpio_sw_start_pause, false}});
        vorn_delay_ms(100);
        const std::vector<ServiceBoardEvent> after = service_board_input_events();
        ASSERT_EQ(after.size(), 5u) << describe(after, start);
        EXPECT_TRUE(after[4].event == kStartRelease);
        EXPECT_GE(after[4].tick - start, kSettleMinMs) << describe(after, start);
        EXPECT_LE(after[4].tick - start, kSettleMaxMs) << describe(after, start);
        EXPECT_EQ(input_get_absolute_state(input).buttons, 0u);
    });
}

// The switch reports the position entered, never the one left; the state keeps the last one.
TEST(InputSwitch, OnlyThePositionEnteredIsReported) {
    service_board_run([] {
        service_board_reset();
        boot_input();
        const uint32_t start = play({{0, &gpio_sw_status, true},
                                     // break before make, as the contacts do
                                     {60, &gpio_sw_status, false},
                                     {61, &gpio_sw_apps, true}});
        vorn_delay_ms(100);
        const std::vector<ServiceBoardEvent> events = service_board_input_events();
        ASSERT_EQ(events.size(), 2u) << describe(events, start);
        EXPECT_TRUE(events[0].event == service_board_switch(InputSwitchPositionStatus));
        EXPECT_TRUE(events[1].event == service_board_switch(InputSwitchPositionApps));
        const InputAbsoluteState state = input_get_absolute_state((Input*)vorn_record_open(INPUT_RECORD));
        EXPECT_EQ(state.switch_position, InputSwitchPositionApps);
        EXPECT_EQ(state.buttons, 0u);
    });
}

// Turns both ways: the deltas add up to the steps with their sign, on the hub and on the wire (int16,
// little-endian).
TEST(InputEncoder, DeltasCarryTheDirection) {
    service_board_run([] {
        service_board_reset();
        boot_input();
        for (int32_t steps : {5, -7, 300, -1}) {
            SCOPED_TRACE(steps);
            const size_t before = service_board_input_events().size();
            const size_t host_before = service_board_host_input_events().size();
            sim_qei_turn(steps, 2000);
            vorn_delay_ms(uint32_t(steps < 0 ? -steps : steps) * 2 + 200);
            const std::vector<ServiceBoardEvent> events = service_board_input_events();
            const std::vector<ServiceBoardEvent> host = service_board_host_input_events();
            ASSERT_GT(events.size(), before);
            ASSERT_EQ(host.size() - host_before, events.size() - before);
            int32_t sum = 0, host_sum = 0;
            for (size_t i = before; i < events.size(); ++i) {
                ASSERT_EQ(events[i].event.device, InputDeviceEncoder);
                EXPECT_EQ(events[i].event.reserved, 0u);
                sum += events[i].event.encoder_delta;
                const uint8_t* wire = (const uint8_t*)&host[host_before + (i - before)].event;
                EXPECT_EQ(wire[0], InputDeviceEncoder);
                host_sum += int16_t(uint16_t(wire[2] | (wire[3] << 8)));
            }
            EXPECT_EQ(sum, steps);
            EXPECT_EQ(host_sum, steps);
        }
    });
}

// After a link error nothing more goes to the host, and local subscribers are served as before.
TEST(InputLink, LocalSubscribersOutliveALinkError) {
    service_board_run([] {
        service_board_reset();
        Intercom* intercom = boot_input();
        play({{0, &gpio_sw_ok, true}, {50, &gpio_sw_ok, false}});
        vorn_delay_ms(100);
        ASSERT_EQ(service_board_host_input_events().size(), 2u);
        IntercomFrame bad = {};
        intercom_build_frame(&bad, IntercomChannelIdCli, "x", 1);
        bad.check ^= 1;
        fake_host_send(bad);
        ASSERT_TRUE(service_board_wait_until(
            [&] { return service_board_link_status(intercom) == IntercomStatusErrorFraming; }, 100));
        const uint32_t start = play({{0, &gpio_sw_back, true}, {50, &gpio_sw_back, false}});
        vorn_delay_ms(100);
        const std::vector<ServiceBoardEvent> local = service_board_input_events();
        ASSERT_EQ(local.size(), 4u) << describe(local, start);
        EXPECT_TRUE(local[2].event == kBackPress);
        EXPECT_EQ(service_board_host_input_events().size(), 2u);
    });
}

// A host that has not announced Input holds the service in its sends (100 ms a try, for as long as the
// link is up); the encoder's events meanwhile overflow the queue. The newest are dropped and counted, and
// once the sends go through again one warning says how many.
TEST(InputQueue, AFullQueueDropsTheNewestWithAWarning) {
    constexpr int kTurns = 40;
    service_board_run([] {
        service_board_reset();
        boot_input(false);
        for (int i = 0; i < kTurns; ++i) {
            sim_qei_turn(i % 2 == 0 ? 1 : -1, 0);
            vorn_delay_ms(80);  // each a movement of its own: one report
        }
        // One taken and being sent, the queue full, the rest dropped.
        EXPECT_EQ(service_board_input_events().size(), 1u);
        service_board_host_announce(IntercomChannelIdInput);
        vorn_delay_ms(500);
        const std::vector<ServiceBoardEvent> events = service_board_input_events();
        EXPECT_EQ(events.size(), 1 + INPUT_QUEUE_DEPTH);
        EXPECT_EQ(service_board_host_input_events().size(), events.size());
        const std::string log = vorn_test_log();
        const std::string warning = "[W][Input] \x1b[0mQueue full, " +
                                    std::to_string(kTurns - 1 - INPUT_QUEUE_DEPTH) + " events dropped";
        EXPECT_NE(log.find(warning), std::string::npos) << log;
        // And the service goes on.
        play({{0, &gpio_sw_ok, true}});
        vorn_delay_ms(100);
        EXPECT_EQ(service_board_input_events().size(), events.size() + 1);
        EXPECT_TRUE(service_board_input_events().back().event == kOkPress);
    });
}

}  // namespace
