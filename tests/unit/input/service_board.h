#pragma once

// The board as the device services' tests need it: the hardware layer's pins
// and PWM on fresh models, the link on a scripted host (fake_host.h), the
// services started as the service table starts them, the input events and
// the status light's colours recorded with their times. Pin and encoder
// interrupt slots are never released, so each scenario runs in a process of
// its own (service_board_run).

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "fake_host_link.h"
#include "input.h"
#include "intercom.h"
#include "kernel.h"
#include "sim_models/mcpwm.h"
#include "vorn_hal_gpio.h"
#include "vorn_test.h"

/** vorn_test_run in a child process; the test fails with the child's output
 * when an expectation inside failed or the child did not end normally. */
void service_board_run(const std::function<void()>& body);

/** A fresh board with the input pins and the PWM set up as at start, an empty
 * registry of records, the log at Debug. First thing in a scenario. */
void service_board_reset();

/** The link on the scripted host, in thread "IntercomSrv"; its object. */
Intercom* service_board_start_link(const FakeHostScript& script);
/** A service thread, as the start-up starts one. */
void service_board_start(const char* name, int32_t (*entry)(void*), uint32_t stack_size);
IntercomStatus service_board_link_status(Intercom* intercom);
/** Waits (1 ms steps) until the link status is no longer Unknown; the status. */
IntercomStatus service_board_wait_link(Intercom* intercom);
/** The host's ChannelReady for a channel. */
void service_board_host_announce(uint8_t channel);

template <typename Predicate>
bool service_board_wait_until(Predicate predicate, uint32_t limit_ms) {
    for (uint32_t t = 0; t < limit_ms && !predicate(); t++) vorn_delay_ms(1);
    return predicate();
}

/* Pins driven from outside, as a finger does: low is pressed. */
void service_board_press(const GpioPin* pin);
void service_board_release(const GpioPin* pin);

/** One event seen on the "input_events" hub, with the tick it came at. */
struct ServiceBoardEvent {
    InputCommonEvent event;
    uint32_t tick;
};
/** Subscribes to "input_events" (waits for the record); events are kept from
 * now on in fixed storage (the hub calls in the service thread). */
void service_board_record_input_events();
std::vector<ServiceBoardEvent> service_board_input_events();

/** The input events the host received on channel Input, with their ticks. */
std::vector<ServiceBoardEvent> service_board_host_input_events();

/** The status light's colour history since the board reset, as r, g, b values
 * 0..255 from the simulated time t_ms on; colours that lasted less than a
 * millisecond (the duty writes of one change) are left out. */
struct ServiceBoardColour {
    double t_ms;
    int r, g, b;
};
std::vector<ServiceBoardColour> service_board_colours();
/** The simulated time now, in the history's milliseconds. */
double service_board_now_ms();

InputCommonEvent service_board_button(InputButton button, InputAction action);
InputCommonEvent service_board_switch(InputSwitchPosition position);
bool operator==(const InputCommonEvent& a, const InputCommonEvent& b);
