// Thread body of "InputSrv": debounces the input pins, reports the encoder's
// movements, and hands every event to the local subscribers, then to the host.
//
// Pin interrupts only raise a bit on the service loop and the encoder
// interrupt only queues, so debouncing, publishing and sending all happen in
// the service thread. The debounce timer runs only while some pin is changing.

#include "input_i.h"

#include <stdlib.h>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "record.h"
#include "vorn_hal_gpio.h"
#include "vorn_hal_qei.h"

#define INPUT_TAG "Input"

namespace {

bool pin_is_active(const InputPin* pin) {
    return !vorn_hal_gpio_read(pin->gpio);  // active low
}

IntercomStatus stored_status(Input* instance) {
    return __atomic_load_n(&instance->intercom_status, __ATOMIC_ACQUIRE);
}

// Press again for every pin held now: the host learns the start-up state once
// its channel is open.
void queue_active_pins(Input* instance) {
    for (InputKeyState& key : instance->key_states)
        if (key.level) input_send(instance, key.pin, InputActionPress);
}

// Drops are counted where they happen (possibly in the encoder interrupt,
// which may not log) and reported here, at most once per interval.
void warn_dropped(Input* instance) {
    if (__atomic_load_n(&instance->dropped, __ATOMIC_RELAXED) == 0) return;
    const uint32_t now = vorn_get_tick();
    if (instance->drop_warned && now - instance->drop_warned_at < INPUT_DROP_WARN_INTERVAL_MS) return;
    const uint32_t dropped = __atomic_exchange_n(&instance->dropped, 0u, __ATOMIC_RELAXED);
    instance->drop_warned = true;
    instance->drop_warned_at = now;
    VORN_LOG_W(INPUT_TAG, "Queue full, %lu events dropped", (unsigned long)dropped);
}

}  // namespace

Input* input_alloc(void) {
    Input* instance = (Input*)malloc(sizeof(Input));
    instance->event_pubsub = vorn_pubsub_alloc();
    instance->input_queue = vorn_message_queue_alloc(INPUT_QUEUE_DEPTH, sizeof(InputCommonEvent));
    instance->event_loop = vorn_event_loop_alloc();
    instance->debounce_timer = vorn_event_loop_timer_alloc(
        instance->event_loop, input_debounce_timer_callback, VornEventLoopTimerTypePeriodic, instance);
    for (size_t i = 0; i < input_pins_count; ++i) instance->key_states[i] = {&input_pins[i], 0, false};
    instance->absolute_state = vorn_state_alloc(sizeof(InputAbsoluteState));
    instance->intercom = NULL;
    instance->intercom_ch = NULL;
    instance->intercom_status = IntercomStatusUnknown;
    instance->dropped = 0;
    instance->drop_warned_at = 0;
    instance->drop_warned = false;
    return instance;
}

void input_read_pins(Input* instance) {
    vorn_check(instance != NULL);
    for (InputKeyState& key : instance->key_states) {
        key.level = pin_is_active(key.pin);
        if (key.level) {
            // Held at start: already settled, so that its release is debounced
            // like any other change.
            key.debounce_count = INPUT_DEBOUNCE_SETTLED;
            input_send(instance, key.pin, InputActionPress);
        }
        vorn_hal_gpio_add_int_callback(key.pin->gpio, key.pin->cond, input_isr_key, instance);
    }
}

void input_create_records(Input* instance) {
    vorn_record_create(INPUT_RECORD, instance);
    vorn_record_create(INPUT_EVENTS_RECORD, instance->event_pubsub);
}

void input_open_link(Input* instance) {
    instance->intercom = (Intercom*)vorn_record_open("intercom");
    instance->intercom_ch = intercom_channel_open(instance->intercom, IntercomChannelIdInput, NULL, NULL);
    (void)vorn_state_subscribe(intercom_get_state(instance->intercom), input_intercom_state_callback,
                               instance);
    queue_active_pins(instance);
}

void input_start_loop_sources(Input* instance) {
    vorn_event_loop_set_custom_event_callback(instance->event_loop, input_custom_event_callback, instance);
    vorn_event_loop_subscribe_message_queue(instance->event_loop, instance->input_queue, VornEventLoopEventIn,
                                            input_queue_callback, instance);
    vorn_hal_qei_init();
    vorn_hal_qei_set_delta_pos_callback(input_qei_callback, instance);
}

int32_t input_srv(void* context) {
    (void)context;
    Input* instance = input_alloc();
    // The pins are read and the absolute state set before the records exist:
    // whoever opens "input" must see a button held at start.
    input_read_pins(instance);
    input_create_records(instance);
    input_open_link(instance);
    input_start_loop_sources(instance);
    vorn_event_loop_run(instance->event_loop);
    vorn_crash("Fatal Error");
}

InputAbsoluteState input_get_absolute_state(Input* instance) {
    vorn_check(instance != NULL);
    InputAbsoluteState state;
    vorn_state_get(instance->absolute_state, &state);
    return state;
}

void input_isr_key(void* context) {
    Input* instance = (Input*)context;
    vorn_check(instance != NULL);
    vorn_event_loop_set_custom_event(instance->event_loop, InputEventFlagActivity);
}

void input_custom_event_callback(uint32_t events, void* context) {
    Input* instance = (Input*)context;
    vorn_check(instance != NULL);
    if ((events & InputEventFlagActivity) == 0) return;
    if (!vorn_event_loop_timer_is_running(instance->debounce_timer))
        vorn_event_loop_timer_start(instance->debounce_timer, INPUT_DEBOUNCE_PERIOD_MS);
}

void input_debounce_timer_callback(void* context) {
    Input* instance = (Input*)context;
    vorn_check(instance != NULL);
    bool changing = false;
    for (InputKeyState& key : instance->key_states) {
        const bool active = pin_is_active(key.pin);
        if (active && key.debounce_count < INPUT_DEBOUNCE_SETTLED) {
            key.debounce_count++;
            changing = true;
        } else if (!active && key.debounce_count > 0) {
            key.debounce_count--;
            changing = true;
        } else if (!changing && active != key.level) {
            // Settled; reported only once no pin before it in the table is
            // still counting, so the table's order decides between two pins.
            key.level = active;
            input_send(instance, key.pin, active ? InputActionPress : InputActionRelease);
        }
    }
    if (!changing) vorn_event_loop_timer_stop(instance->debounce_timer);
}

void input_send(Input* instance, const InputPin* pin, InputAction action) {
    vorn_check(instance != NULL && pin != NULL);
    InputCommonEvent event = {};
    event.device = pin->device;
    if (pin->device == InputDeviceButton) {
        event.button.button = pin->button;
        event.button.action = action;
        InputAbsoluteState* state = (InputAbsoluteState*)vorn_state_acquire(instance->absolute_state);
        const uint8_t mask = (uint8_t)(1u << pin->button);
        state->buttons =
            action == InputActionPress ? (uint8_t)(state->buttons | mask) : (uint8_t)(state->buttons & ~mask);
        vorn_state_release(instance->absolute_state);
    } else {
        vorn_check(pin->device == InputDeviceSwitch);
        // Leaving a position tells nothing: the position entered is reported.
        if (action != InputActionPress) return;
        event.switch_position.position = pin->pos;
        InputAbsoluteState* state = (InputAbsoluteState*)vorn_state_acquire(instance->absolute_state);
        state->switch_position = pin->pos;
        vorn_state_release(instance->absolute_state);
    }
    input_queue_event(instance, &event);
}

void input_qei_callback(int16_t delta, void* context) {
    Input* instance = (Input*)context;
    vorn_check(instance != NULL);
    InputCommonEvent event = {};
    event.device = InputDeviceEncoder;
    event.encoder_delta = delta;
    input_queue_event(instance, &event);
}

void input_queue_event(Input* instance, const InputCommonEvent* event) {
    // The newest event is the one dropped: what is queued is older and has
    // already changed the absolute state in that order.
    if (vorn_message_queue_put(instance->input_queue, event, 0) != VornStatusOk)
        __atomic_fetch_add(&instance->dropped, 1u, __ATOMIC_RELAXED);
}

void input_queue_callback(void* object, void* context) {
    (void)object;
    Input* instance = (Input*)context;
    vorn_check(instance != NULL);
    InputCommonEvent event;
    vorn_check(vorn_message_queue_get(instance->input_queue, &event, 0) == VornStatusOk);
    warn_dropped(instance);
    vorn_pubsub_publish(instance->event_pubsub, &event);
    input_send_to_intercom(instance, &event);
}

void input_send_to_intercom(Input* instance, const InputCommonEvent* event) {
    // Dropped while the link is not up: after a link error it never comes
    // back, and the host has no use for stale presses.
    while (stored_status(instance) == IntercomStatusOk) {
        if (intercom_tx(instance->intercom_ch, event, sizeof *event, INPUT_TX_TIMEOUT_MS) == sizeof *event)
            return;
    }
}

void input_intercom_state_callback(const void* value, void* context) {
    Input* instance = (Input*)context;
    vorn_check(instance != NULL && value != NULL);
    __atomic_store_n(&instance->intercom_status, *(const IntercomStatus*)value, __ATOMIC_RELEASE);
}
