#pragma once

// The input service's own structures and steps, shared with its tests.

#include <stdbool.h>
#include <stdint.h>

#include "event_loop.h"
#include "event_loop_timer.h"
#include "input.h"
#include "intercom.h"
#include "message_queue.h"
#include "pubsub.h"
#include "vorn_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INPUT_QUEUE_DEPTH 32u
/** Ticks between debounce passes. */
#define INPUT_DEBOUNCE_PERIOD_MS 2u
/** Passes a pin must keep its level to count as changed. */
#define INPUT_DEBOUNCE_SETTLED 10u
/** A try of one event on the link. */
#define INPUT_TX_TIMEOUT_MS 100u
/** At most one warning about dropped events in this many ticks. */
#define INPUT_DROP_WARN_INTERVAL_MS 1000u

enum {
    InputEventFlagActivity = 1, /**< a pin interrupt came */
};

typedef struct {
    const InputPin* pin;
    uint16_t debounce_count; /**< 0 (released) .. INPUT_DEBOUNCE_SETTLED (held) */
    bool level;              /**< the last reported state, true = active */
} InputKeyState;

struct Input {
    VornPubSub* event_pubsub; /**< record "input_events" */
    VornEventLoop* event_loop;
    VornMessageQueue* input_queue; /**< InputCommonEvent, from the service thread and the encoder interrupt */
    VornEventLoopTimer* debounce_timer;
    InputKeyState key_states[input_pins_count];
    VornState* absolute_state; /**< InputAbsoluteState */
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    uint8_t intercom_status; /**< IntercomStatus; one byte, read and written atomically */
    uint32_t dropped;        /**< events a full queue refused since the last warning; atomic */
    uint32_t drop_warned_at; /**< tick of the last warning; service thread only */
    bool drop_warned;        /**< a warning has been given; service thread only */
};

/* Start-up steps, in order (input_srv runs them, then the loop). */
/** The objects, with the key states and the state cell at rest. */
Input* input_alloc(void);
/** Each pin's level as it reads now, a Press queued for each active one and
 * its interrupt attached. */
void input_read_pins(Input* instance);
/** Records "input", then "input_events". */
void input_create_records(Input* instance);
/** Opens the link's channel Input (waits for the link), follows the link
 * status and queues a Press again for every active pin. */
void input_open_link(Input* instance);
/** The loop's callbacks and the encoder. */
void input_start_loop_sources(Input* instance);

/* Callbacks. */
void input_isr_key(void* context);
void input_custom_event_callback(uint32_t events, void* context);
void input_debounce_timer_callback(void* context);
void input_qei_callback(int16_t delta, void* context);
void input_queue_callback(void* object, void* context);
void input_intercom_state_callback(const void* value, void* context);

/** Reports a pin: the absolute state first, then the event is queued (a
 * switch position only when it is entered). */
void input_send(Input* instance, const InputPin* pin, InputAction action);
/** Queues an event without waiting; a full queue drops it and counts it.
 * Thread or interrupt. */
void input_queue_event(Input* instance, const InputCommonEvent* event);
/** The event to the host while the link is up; nothing when it is not. */
void input_send_to_intercom(Input* instance, const InputCommonEvent* event);

#ifdef __cplusplus
}
#endif
