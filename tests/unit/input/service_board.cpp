/*
 * Puts device services on a simulated board and records what comes out of them. A scenario runs in
 * a child process: it resets the board, starts the link and the services, drives pins, then reads
 * back events and colours. Input events are gathered twice, from the local hub into g_recorded and
 * from the frames the scripted host received, so a test can compare the two. Light colours are
 * worked out afterwards from the PWM history. The reset must come before the other steps of a
 * scenario, because it sets up the record registry they use.
 */
#include "service_board.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "chip_sdk/clock.h"
#include "hal_board.h"
#include "intercom_i.h"
#include "kernel.h"
#include "log.h"
#include "pubsub.h"
#include "record.h"
#include "sim_models/gpio.h"
#include "sim_testing/child_run.h"
#include "thread.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_pwm.h"
#include "vorn_hal_resources.h"

namespace {

constexpr size_t kMaxEvents = 256;
constexpr unsigned kLightChannels[3] = {0, 2, 3};  // red, green, blue

struct Recorded {
    ServiceBoardEvent events[kMaxEvents];
    size_t count;
};
Recorded g_recorded;

// The count goes on past kMaxEvents while the storage does not, so an overflow stays visible and
// service_board_input_events can fail the test for it.
void record_event(const void* message, void* context) {
    (void)context;
    if (g_recorded.count < kMaxEvents)
        g_recorded.events[g_recorded.count] = {*(const InputCommonEvent*)message, vorn_get_tick()};
    ++g_recorded.count;
}

// Every scenario runs in a child whose output the parent shows only when it fails: the log goes there as
// well, so that a crash shows its report.
void echo_log(const uint8_t* data, size_t size, void* context) {
    (void)context;
    const ssize_t written = write(STDERR_FILENO, data, size);
    (void)written;
}

// Scales a light share of 0..1 to 0..255: 0.5 gives 128, and 1.0 gives 256, which is cut to 255.
// The negated test sends NaN to 0 as well.
int light_value(double visible) {
    if (!(visible > 0.0)) return 0;
    const long value = lround((visible < 1.0 ? visible : 1.0) * 256.0);
    return value > 255 ? 255 : int(value);
}

}  // namespace

void service_board_run(const std::function<void()>& body) {
    fflush(stdout);  // the child must not write out what the parent still buffers
    const SimChildResult result = sim_child_run(
        [&] {
            vorn_test_run(body);
            fflush(stdout);
            // _exit flushes no stdio streams, hence the fflush before it; the status carries the
            // child's failed expectations to the parent.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        120000);
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.output;
}

void service_board_reset() {
    hal_board_reset();
    SystemCoreClock = 180000000;
    vorn_hal_resources_init_early();
    vorn_hal_resources_init();
    vorn_hal_pwm_init();
    vorn_record_init();
    vorn_log_set_level(VornLogLevelDebug);  // as the start-up sets it
    (void)vorn_log_add_handler(VornLogHandler{echo_log, nullptr});
    g_recorded.count = 0;
}

Intercom* service_board_start_link(const FakeHostScript& script) {
    return fake_host_link_start(script);
}

void service_board_start(const char* name, int32_t (*entry)(void*), uint32_t stack_size) {
    vorn_thread_start(vorn_thread_alloc_service(name, stack_size, entry, nullptr));
}

IntercomStatus service_board_link_status(Intercom* intercom) {
    return fake_host_link_status(intercom);
}

IntercomStatus service_board_wait_link(Intercom* intercom) {
    return fake_host_link_wait(intercom);
}

void service_board_host_announce(uint8_t channel) {
    fake_host_link_announce(channel);
}

void service_board_press(const GpioPin* pin) {
    sim_gpio_drive(pin->type, pin->pin, false);  // the model numbers domains as GpioType
}

void service_board_release(const GpioPin* pin) {
    sim_gpio_release(pin->type, pin->pin);
}

void service_board_record_input_events() {
    VornPubSub* hub = (VornPubSub*)vorn_record_open(INPUT_EVENTS_RECORD);
    (void)vorn_pubsub_subscribe(hub, record_event, nullptr);
}

std::vector<ServiceBoardEvent> service_board_input_events() {
    EXPECT_LE(g_recorded.count, kMaxEvents);
    const size_t n = g_recorded.count < kMaxEvents ? g_recorded.count : kMaxEvents;
    return std::vector<ServiceBoardEvent>(g_recorded.events, g_recorded.events + n);
}

std::vector<ServiceBoardEvent> service_board_host_input_events() {
    std::vector<ServiceBoardEvent> out;
    for (size_t i = 0; i < fake_host_frame_count(); ++i) {
        const IntercomFrame& frame = fake_host_frame(i);
        if (frame.channel_id != IntercomChannelIdInput) continue;
        EXPECT_EQ(uint16_t(frame.data_size), sizeof(InputCommonEvent));
        ServiceBoardEvent event;
        memcpy(&event.event, frame.data, sizeof event.event);
        event.tick = fake_host_frame_tick(i);
        out.push_back(event);
    }
    return out;
}

std::vector<ServiceBoardColour> service_board_colours() {
    // Static: the test runs in firmware context, whose heap is the chip's size.
    static SimMcpwmSample samples[16384];
    uint64_t lost = 0;
    const size_t count = sim_mcpwm_history_read(samples, sizeof samples / sizeof samples[0], false, &lost);
    EXPECT_EQ(lost, 0u);
    // A full buffer could mean that the history was cut short, so the count must stay below the
    // capacity.
    EXPECT_LT(count, sizeof samples / sizeof samples[0]);
    std::vector<ServiceBoardColour> out;
    for (size_t i = 0; i < count; ++i) {
        // Only the last sample of a burst is kept: of samples at 10.00, 10.01, 10.02 and 50.00 ms,
        // those at 10.02 and 50.00 remain. The newest sample has no successor and is kept.
        if (i + 1 < count && samples[i + 1].t_ms - samples[i].t_ms < 1.0) continue;
        const SimMcpwmSample& s = samples[i];
        const ServiceBoardColour colour = {s.t_ms, light_value(s.visible[kLightChannels[0]]),
                                           light_value(s.visible[kLightChannels[1]]),
                                           light_value(s.visible[kLightChannels[2]])};
        // Leaving out a short-lived colour can make two equal neighbours; they become one entry
        // with the earlier time.
        if (!out.empty() && out.back().r == colour.r && out.back().g == colour.g && out.back().b == colour.b)
            continue;
        out.push_back(colour);
    }
    return out;
}

double service_board_now_ms() {
    // At 180 MHz, 90000 cycles give 0.5 ms; dividing in double keeps such fractions.
    return double(vcpu_cycles()) * 1000.0 / double(vcpu_core_clock());
}

InputCommonEvent service_board_button(InputButton button, InputAction action) {
    InputCommonEvent event = {};
    event.device = InputDeviceButton;
    event.button.button = button;
    event.button.action = action;
    return event;
}

InputCommonEvent service_board_switch(InputSwitchPosition position) {
    InputCommonEvent event = {};
    event.device = InputDeviceSwitch;
    event.switch_position.position = position;
    return event;
}

// Compares every byte, so the reserved field and bytes a device does not use count too; the
// builders above must therefore zero the whole event first.
bool operator==(const InputCommonEvent& a, const InputCommonEvent& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}
