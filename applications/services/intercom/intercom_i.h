#pragma once

// The link's own structures and steps, shared by its source files and tests.

#include "event_flag.h"
#include "event_loop.h"
#include "event_loop_timer.h"
#include "intercom.h"
#include "intercom_serial_port.h"
#include "thread.h"
#include "vorn_semaphore.h"
#include "vorn_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_BAUD_RATE 11250000u
#define INTERCOM_SYNC_WINDOW_MS 2000u
#define INTERCOM_PRESENCE_COUNT 10u
#define INTERCOM_CONTROL_STRING_SIZE 8u
#define INTERCOM_TX_TIMEOUT_MS 1000u
#define INTERCOM_HEARTBEAT_PERIOD_MS 5000u
#define INTERCOM_SERVICE_CHANNELS 11u

enum {
    IntercomCustomEventStatusChanged = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,
};

enum {
    IntercomChannelFlagReady = 1, /**< the host announced the channel; never cleared */
};

enum {
    IntercomRxThreadFlagFrameReceived = 1,
    IntercomRxThreadFlagErrorOccurred = 2,
};

typedef uint8_t IntercomMetaFrameType;
enum {
    IntercomMetaFrameTypeChannelReady = 0,
    IntercomMetaFrameTypeHeartbeat = 1,
    IntercomMetaFrameTypeMax = 2,
};

/** The payload of every frame on the meta channel. */
typedef struct __attribute__((packed)) {
    IntercomMetaFrameType type;
    uint8_t channel_id; /**< ChannelReady: 0..10; Heartbeat: 0 */
} IntercomMetaFrame;

struct IntercomChannel {
    Intercom* owner;
    VornEventFlag* flags;
    IntercomRxCallback rx_callback;
    void* rx_callback_context;
};

struct Intercom {
    VornEventLoop* event_loop;
    VornSemaphore* tx_semaphore; /**< the single transmit slot; taken until synchronised */
    VornEventLoopTimer* tx_timer;
    IntercomSerialHandle* serial;
    VornState* state;
    IntercomChannel channels[INTERCOM_SERVICE_CHANNELS];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
    const IntercomSerialPort* port;
    /** Copy of the cell's value for senders, which must not lock the cell
     * (they may run inside one of its subscribers). */
    volatile IntercomStatus status;
    VornThread* rx_thread;
};

/* Link service. */
/** Creates the object on port and publishes it as record "intercom". */
Intercom* intercom_alloc_with_port(const IntercomSerialPort* port);
/** intercom_alloc_with_port, then the event loop for ever ("Fatal Error" should it return). */
__attribute__((noreturn)) void intercom_run(const IntercomSerialPort* port);
void intercom_set_status(Intercom* intercom, IntercomStatus status);
void intercom_state_callback(const void* value, void* context);
void intercom_custom_event_callback(uint32_t events, void* context);
void intercom_tx_timer_callback(void* context);
void intercom_serial_tx_callback(IntercomSerialHandle* handle, uint32_t event, void* context);
void intercom_begin_operation(Intercom* intercom);
/** Logs the final line and suspends the calling thread for good. */
void intercom_unrecoverable_error(void);

/* Start-up synchronisation. */
/** Presence on CTS, then the handshake, in one 2000 ms window; true on success. */
bool intercom_sync_serial(const IntercomSerialPort* port, IntercomSerialHandle* handle);
/** The build's short git hash, 8 hex characters. */
const char* intercom_get_control_string(void);
/** Ticks left of a window of length ticks that began at start; 0 once over. */
uint32_t intercom_time_left(uint32_t start, uint32_t length, uint32_t now);

/* Transmit. */
size_t intercom_tx_internal(Intercom* intercom, uint8_t channel_id, const void* data, size_t size,
                            uint32_t wait_ticks);

/* Channels. */
void intercom_channel_init(IntercomChannel* channel, Intercom* intercom);
void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context);
void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t size);
/** The flag wait's result: the bits, or a VornFlagError value. */
uint32_t intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout);
void intercom_channel_mark_as_ready(IntercomChannel* channel);
bool intercom_channel_is_ready(IntercomChannel* channel);

/* Meta channel. */
void intercom_meta_send_frame(Intercom* intercom, const IntercomMetaFrame* meta);
void intercom_meta_activate_channel(Intercom* intercom, IntercomChannelId id);
void intercom_meta_send_heartbeat(Intercom* intercom);
/** Whether a valid frame that is not for a service channel keeps to the meta
 * format: channel 11, size 2, ChannelReady for 0..10 or a Heartbeat. */
bool intercom_meta_frame_is_good(const IntercomFrame* frame);
/** Acts on a meta frame; false (nothing done) when it is a bad frame. */
bool intercom_meta_process_frame(Intercom* intercom, const IntercomFrame* frame);

/* Link threads. */
void intercom_start_rx_thread(Intercom* intercom);
void intercom_start_heartbeat_thread(Intercom* intercom);
int32_t intercom_rx_thread(void* context);
int32_t intercom_heartbeat_thread(void* context);
void intercom_serial_rx_callback(IntercomSerialHandle* handle, uint32_t event, void* context);
void intercom_rx_state_callback(const void* value, void* context);

#ifdef __cplusplus
}
#endif
