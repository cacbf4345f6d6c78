// Services of the black-box test image. They give the tests channel traffic
// before the real services exist, and use the link as those services must.

#include "test_services.h"

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "intercom.h"
#include "kernel.h"
#include "log.h"
#include "message_queue.h"
#include "record.h"
#include "thread.h"
#include "vorn_hal_pwm.h"

#define TEST_ECHO_TAG "TestEcho"
#define TEST_LIGHTS_TAG "TestLights"

// Frames the echo holds between the receive thread and its own: enough to
// keep the link busy in both directions while one echo waits for the slot.
#define TEST_ECHO_QUEUE_DEPTH 4u
// A bounded send, so that the echo notices a stopped link instead of waiting
// for a slot that never comes back.
#define TEST_ECHO_TX_TIMEOUT_MS 1000u
// A frame handed to the link goes out within the link's transmit watchdog, or
// the watchdog stops the link: a stop later than this (plus a frame's time on
// the line) after an echo was handed over did not lose it.
#define TEST_ECHO_IN_FLIGHT_MS 1100u

namespace {

typedef struct {
    uint16_t size;
    uint8_t data[INTERCOM_FRAME_DATA_MAX];
} TestEchoFrame;

typedef struct {
    Intercom* intercom;
    IntercomChannel* channel;
    VornMessageQueue* queue;
    TestEchoFrame inbound;  /**< staging of the receive callback, on "IntercomRxSrv" only */
    TestEchoFrame outbound; /**< the frame being echoed, on the echo's thread only */
    uint16_t handed_size;   /**< the echo handed over last, 0 once it is known to be out or told of */
    uint32_t handed_at;     /**< its tick */
    volatile bool stopped;  /**< the link has stopped; set by the status cell's observer */
    volatile uint32_t stopped_at;
} TestEcho;

typedef struct {
    bool pwm_started;
} TestLights;

// Runs on "IntercomRxSrv": it only copies into the queue and never sends, so
// the receive thread never waits on the transmit side, which a slow host can
// hold up for a whole watchdog period. A full queue waits for room (nothing
// is dropped); flow control meanwhile holds the host's writes back.
void test_echo_rx_callback(const void* data, size_t size, void* context) {
    TestEcho* echo = (TestEcho*)context;
    vorn_check(echo != NULL && size <= INTERCOM_FRAME_DATA_MAX);
    echo->inbound.size = (uint16_t)size;
    if (size > 0) memcpy(echo->inbound.data, data, size);
    vorn_check(vorn_message_queue_put(echo->queue, &echo->inbound, VornWaitForever) == VornStatusOk);
}

bool test_echo_link_stopped(TestEcho* echo) {
    IntercomStatus status;
    vorn_state_get(intercom_get_state(echo->intercom), &status);
    return status != IntercomStatusOk && status != IntercomStatusUnknown;
}

// The link loses a frame that it took but had not put on the line when it
// stopped: the echo handed over last says so, unless the stop came too late
// to have caught it.
void test_echo_tell_stop(TestEcho* echo) {
    if (!echo->stopped || echo->handed_size == 0) return;
    uint32_t since = echo->stopped_at - echo->handed_at;
    if ((int32_t)since < 0) since = 0;  // handed over as the link stopped
    if (since <= vorn_ms_to_ticks(TEST_ECHO_IN_FLIGHT_MS)) {
        VORN_LOG_W(TEST_ECHO_TAG,
                   "Link stopped %lu ms after the echo of %u bytes was handed over: it may be lost",
                   (unsigned long)since, (unsigned)echo->handed_size);
    }
    echo->handed_size = 0;
}

// Observer of the link's status, on the thread that writes it with the
// cell's lock held: it only notes the stop and wakes the echo's thread with
// an empty frame (or finds the queue busy, and then a send finds the stop).
void test_echo_status_callback(const void* value, void* context) {
    TestEcho* echo = (TestEcho*)context;
    vorn_check(value != NULL && echo != NULL);
    IntercomStatus status = *(const IntercomStatus*)value;
    if (echo->stopped || status == IntercomStatusOk || status == IntercomStatusUnknown) return;
    echo->stopped_at = vorn_get_tick();
    echo->stopped = true;
    static const TestEchoFrame kWake = {0, {0}};
    (void)vorn_message_queue_put(echo->queue, &kWake, 0);
}

// One received frame back as one frame: its payload fits, so a send either
// hands over all of it or nothing.
void test_echo_send(TestEcho* echo) {
    const TestEchoFrame* frame = &echo->outbound;
    while (intercom_tx(echo->channel, frame->data, frame->size, TEST_ECHO_TX_TIMEOUT_MS) != frame->size) {
        if (test_echo_link_stopped(echo)) {
            test_echo_tell_stop(echo);
            VORN_LOG_W(TEST_ECHO_TAG, "Link stopped, echo of %u bytes dropped", (unsigned)frame->size);
            return;
        }
    }
    echo->handed_size = frame->size;
    echo->handed_at = vorn_get_tick();
}

void test_lights_rx_callback(const void* data, size_t size, void* context) {
    TestLights* lights = (TestLights*)context;
    vorn_check(lights != NULL);
    if (size != 3) {
        VORN_LOG_W(TEST_LIGHTS_TAG, "Colour message of %u bytes ignored, 3 expected", (unsigned)size);
        return;
    }
    if (!lights->pwm_started) {
        vorn_hal_pwm_start();
        lights->pwm_started = true;
    }
    const uint8_t* rgb = (const uint8_t*)data;
    vorn_hal_pwm_set_rgb(rgb[0], rgb[1], rgb[2]);
}

}  // namespace

int32_t test_echo_srv(void* context) {
    (void)context;
    TestEcho* echo = (TestEcho*)calloc(1, sizeof(TestEcho));
    echo->queue = vorn_message_queue_alloc(TEST_ECHO_QUEUE_DEPTH, sizeof(TestEchoFrame));
    echo->intercom = (Intercom*)vorn_record_open("intercom");
    echo->channel =
        intercom_channel_open(echo->intercom, IntercomChannelIdDebug, test_echo_rx_callback, echo);
    (void)vorn_state_subscribe(intercom_get_state(echo->intercom), test_echo_status_callback, echo);
    for (;;) {
        vorn_check(vorn_message_queue_get(echo->queue, &echo->outbound, VornWaitForever) == VornStatusOk);
        // An empty frame has nothing to give back: a send takes no empty message.
        if (echo->outbound.size > 0) {
            test_echo_send(echo);
        } else {
            test_echo_tell_stop(echo);
        }
    }
}

int32_t test_lights_srv(void* context) {
    (void)context;
    TestLights* lights = (TestLights*)calloc(1, sizeof(TestLights));
    Intercom* intercom = (Intercom*)vorn_record_open("intercom");
    (void)intercom_channel_open(intercom, IntercomChannelIdStatusLights, test_lights_rx_callback, lights);
    // Everything happens in the callback; the thread has nothing more to do.
    for (;;) (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
}
