// The link service: object, status cell, event loop and the transmit path.

#include "intercom_i.h"

#include <stddef.h>
#include <stdlib.h>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "record.h"

// Runs the serial link from one event loop and sends data one frame at a time. Each status stored
// in the state cell comes back to the loop as a custom event, whose handler syncs, starts
// operation or suspends the service thread. A sender takes the single transmit slot, fills the
// shared frame and raises DataAvailable. The loop then starts the DMA transfer, and its completion
// raises FrameSent, which gives the slot back. No frame can leave until synchronisation has
// succeeded and the first slot has been released.
#define TAG "Intercom"

namespace {

// Acts on the status now in the cell, not on one carried by the event. On the good path Unknown
// leads to a sync, whose result is stored and raises StatusChanged again, so Ok is handled in a
// later pass of the loop.
void intercom_handle_status(Intercom* intercom) {
    IntercomStatus status;
    vorn_state_get(intercom->state, &status);
    switch (status) {
        case IntercomStatusUnknown:
            intercom_set_status(intercom, intercom_sync_serial(intercom->port, intercom->serial)
                                              ? IntercomStatusOk
                                              : IntercomStatusErrorSync);
            break;
        case IntercomStatusOk:
            intercom_begin_operation(intercom);
            break;
        case IntercomStatusErrorSync:
            VORN_LOG_E(TAG, "Failed to sync with the other side");
            intercom_unrecoverable_error();
            break;
        case IntercomStatusErrorFraming:
            VORN_LOG_E(TAG, "Corrupt frame received");
            intercom_unrecoverable_error();
            break;
        case IntercomStatusErrorTimeout:
            VORN_LOG_E(TAG, "Other side is not responding");
            intercom_unrecoverable_error();
            break;
        default:
            vorn_crash("Invalid IntercomStatus value");
    }
}

// Unknown does not count as failed, so a send made during start-up still waits for the link.
bool intercom_link_failed(const Intercom* intercom) {
    IntercomStatus status = intercom->status;
    return status != IntercomStatusOk && status != IntercomStatusUnknown;
}

// Only the receive thread marks channels ready, so a wait for readiness there
// could never end: it would stop every channel for good without an error.
bool intercom_on_rx_thread(const Intercom* intercom) {
    return intercom->rx_thread != NULL && vorn_thread_get_current() == intercom->rx_thread;
}

}  // namespace

Intercom* intercom_alloc_with_port(const IntercomSerialPort* port) {
    vorn_check(port != NULL);
    Intercom* intercom = (Intercom*)calloc(1, sizeof(Intercom));
    intercom->port = port;
    intercom->status = IntercomStatusUnknown;
    intercom->event_loop = vorn_event_loop_alloc();
    // Starts empty with a maximum of one: senders block until intercom_begin_operation releases
    // the slot, and later only one of them at a time may touch tx_frame.
    intercom->tx_semaphore = vorn_semaphore_alloc(1, 0);
    intercom->tx_timer = vorn_event_loop_timer_alloc(intercom->event_loop, intercom_tx_timer_callback,
                                                     VornEventLoopTimerTypeOnce, intercom);
    intercom->serial = port->acquire_usart0();
    vorn_check(intercom->serial != NULL);
    intercom->state = vorn_state_alloc(sizeof(IntercomStatus));
    vorn_event_loop_set_custom_event_callback(intercom->event_loop, intercom_custom_event_callback, intercom);
    port->init(intercom->serial, INTERCOM_BAUD_RATE);
    port->set_hw_flow_control(intercom->serial, IntercomSerialHwFlowControlRtsCts);
    for (size_t i = 0; i < INTERCOM_SERVICE_CHANNELS; i++) {
        intercom_channel_init(&intercom->channels[i], intercom);
    }
    intercom_set_status(intercom, IntercomStatusUnknown);
    // Called at once: StatusChanged is pending before the loop first runs.
    vorn_state_subscribe(intercom->state, intercom_state_callback, intercom);
    // Published last, so whoever opens the record finds the state cell and the channels
    // initialised, though the link is not yet synchronised.
    vorn_record_create("intercom", intercom);
    return intercom;
}

void intercom_run(const IntercomSerialPort* port) {
    Intercom* intercom = intercom_alloc_with_port(port);
    vorn_event_loop_run(intercom->event_loop);
    vorn_crash(NULL);
}

VornState* intercom_get_state(Intercom* intercom) {
    vorn_check(intercom != NULL);
    return intercom->state;
}

// The cell and the plain copy change together while the cell is held. The copy lets
// intercom_link_failed look at the status without acquiring the cell.
void intercom_set_status(Intercom* intercom, IntercomStatus status) {
    vorn_check(intercom != NULL);
    IntercomStatus* value = (IntercomStatus*)vorn_state_acquire(intercom->state);
    *value = status;
    intercom->status = status;
    vorn_state_release(intercom->state);
}

// Only raises a bit, so the sync or start-up work runs in the loop's thread whichever thread set
// the status.
void intercom_state_callback(const void* value, void* context) {
    (void)value;
    vorn_check(context != NULL);
    Intercom* intercom = (Intercom*)context;
    vorn_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventStatusChanged);
}

// Several bits may arrive in one call. Status goes first: an error suspends this thread inside the
// handler, so the bits after it are not served.
void intercom_custom_event_callback(uint32_t events, void* context) {
    vorn_check(context != NULL);
    Intercom* intercom = (Intercom*)context;
    if (events & IntercomCustomEventStatusChanged) intercom_handle_status(intercom);
    if (events & IntercomCustomEventFrameSent) {
        vorn_event_loop_timer_stop(intercom->tx_timer);
        vorn_check(vorn_semaphore_release(intercom->tx_semaphore) == VornStatusOk);
    }
    if (events & IntercomCustomEventDataAvailable) {
        // Armed before the transfer starts, so a frame whose completion never comes ends in
        // ErrorTimeout.
        vorn_event_loop_timer_start(intercom->tx_timer, vorn_ms_to_ticks(INTERCOM_TX_TIMEOUT_MS));
        intercom->port->dma_tx(intercom->serial, (const uint8_t*)&intercom->tx_frame, INTERCOM_FRAME_SIZE);
    }
}

// The slot stays taken, so no sender can overwrite tx_frame while the stalled transfer may still
// be reading it.
void intercom_tx_timer_callback(void* context) {
    vorn_check(context != NULL);
    intercom_set_status((Intercom*)context, IntercomStatusErrorTimeout);
}

void intercom_serial_tx_callback(IntercomSerialHandle* handle, uint32_t event, void* context) {
    (void)handle;
    vorn_assert(context != NULL);
    if (event == IntercomSerialTxEventComplete) {
        vorn_event_loop_set_custom_event(((Intercom*)context)->event_loop, IntercomCustomEventFrameSent);
    }
}

// The slot is released last: a waiting sender gets it only once the completion callback, DMA and
// both threads are set up.
void intercom_begin_operation(Intercom* intercom) {
    const IntercomSerialPort* port = intercom->port;
    port->set_tx_callback(intercom->serial, intercom_serial_tx_callback, intercom);
    port->dma_init(intercom->serial);
    intercom_start_rx_thread(intercom);
    intercom_start_heartbeat_thread(intercom);
    vorn_check(vorn_semaphore_release(intercom->tx_semaphore) == VornStatusOk);
}

void intercom_unrecoverable_error(void) {
    VORN_LOG_E(TAG, "Unrecoverable error encountered. Suspending service...");
    vorn_thread_suspend(vorn_thread_get_current_id());
}

// With start 0xFFFFFFF0, now 0x10 and length 100, elapsed is 32 and 68 ticks are left. Once the
// length has passed the result is 0, never a wrapped large number.
uint32_t intercom_time_left(uint32_t start, uint32_t length, uint32_t now) {
    uint32_t elapsed = now - start;  // unsigned: right across the tick's wrap
    return elapsed < length ? length - elapsed : 0;
}

// Returns how many bytes went into this one frame, or 0 if no slot came in time. Success means the
// frame was handed to the loop, not that it was sent; the slot is given back by the FrameSent
// handling.
size_t intercom_tx_internal(Intercom* intercom, uint8_t channel_id, const void* data, size_t size,
                            uint32_t wait_ticks) {
    vorn_check(intercom != NULL);
    vorn_check(channel_id <= IntercomChannelIdMax);
    VornStatus status = vorn_semaphore_acquire(intercom->tx_semaphore, wait_ticks);
    if (status != VornStatusOk) {
        vorn_check(status == VornStatusErrorTimeout || status == VornStatusErrorResource);
        return 0;
    }
    size_t count = intercom_build_frame(&intercom->tx_frame, channel_id, data, size);
    vorn_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventDataAvailable);
    return count;
}

IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId id, IntercomRxCallback callback,
                                       void* context) {
    vorn_check(intercom != NULL);
    vorn_check(id < INTERCOM_SERVICE_CHANNELS);
    IntercomChannel* channel = &intercom->channels[id];
    // Set before activation, so the handler is in place when the channel goes live.
    intercom_channel_set_callback(channel, callback, context);
    intercom_meta_activate_channel(intercom, id);
    return channel;
}

// Splits the data into frames under one deadline: with 100 ticks allowed and 30 spent waiting for
// readiness, 70 remain for the frames. Returns the bytes handed over, which may be fewer than
// data_size, so callers must compare. The slot is taken anew for each frame, so other senders'
// frames may come in between.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout_ms) {
    vorn_check(channel != NULL && data != NULL && data_size > 0);
    Intercom* intercom = channel->owner;
    bool forever = timeout_ms == VornWaitForever;
    // After a link error the slot never comes back: a bounded send learns
    // nothing by waiting its time-out out.
    if (!forever && intercom_link_failed(intercom)) return 0;
    uint32_t timeout = forever ? VornWaitForever : vorn_ms_to_ticks(timeout_ms);
    uint32_t start = vorn_get_tick();
    uint32_t ready_wait = timeout;
    if (intercom_on_rx_thread(intercom) && !intercom_channel_is_ready(channel)) {
        VORN_LOG_W("IntercomChannel", "Send on %s before the other side is ready, from the receive thread",
                   intercom_channel_get_name((IntercomChannelId)(channel - intercom->channels)));
        ready_wait = 0;
    }
    uint32_t result = intercom_channel_wait_until_ready(channel, ready_wait);
    if (result & VornFlagError) {
        vorn_check(result == VornFlagErrorTimeout || result == VornFlagErrorResource);
        return 0;
    }
    // The id is the channel's index in the owner's array, so the pointer must be one of its
    // elements.
    uint8_t id = (uint8_t)(channel - intercom->channels);
    const uint8_t* bytes = (const uint8_t*)data;
    size_t sent = 0;
    while (sent < data_size) {
        uint32_t wait = forever ? VornWaitForever : intercom_time_left(start, timeout, vorn_get_tick());
        size_t count = intercom_tx_internal(intercom, id, bytes + sent, data_size - sent, wait);
        if (count == 0) break;
        sent += count;
    }
    return sent;
}
