// "IntercomRxSrv": receives one frame at a time and hands it to its channel
// in place. The next reception is armed only after the callback returns;
// meanwhile RTS/CTS holds the host back.

#include "intercom_i.h"

#include "check.h"
#include "log.h"

#define INTERCOM_RX_STACK_SIZE 2048u

namespace {

__attribute__((noreturn)) void rx_stop(void) {
    for (;;) vorn_thread_suspend(vorn_thread_get_current_id());
}

// The dump goes out before the status changes, so the log reads dump, then
// the link service's error lines.
__attribute__((noreturn)) void rx_bad_frame(Intercom* intercom) {
    intercom_dump_frame(&intercom->rx_frame);
    intercom_set_status(intercom, IntercomStatusErrorFraming);
    rx_stop();
}

void rx_dispatch(Intercom* intercom) {
    const IntercomFrame* frame = &intercom->rx_frame;
    if (!intercom_frame_is_valid(frame)) rx_bad_frame(intercom);
    uint8_t id = frame->channel_id;
    if (id < INTERCOM_SERVICE_CHANNELS) {
        intercom_channel_call_callback(&intercom->channels[id], frame->data, frame->data_size);
    } else if (!intercom_meta_process_frame(intercom, frame)) {
        rx_bad_frame(intercom);
    }
}

}  // namespace

void intercom_serial_rx_callback(IntercomSerialHandle* handle, uint32_t event, void* context) {
    (void)handle;
    vorn_assert(context != NULL);
    if (event & IntercomSerialRxEventData) {
        vorn_thread_flags_set((VornThreadId)context, IntercomRxThreadFlagFrameReceived);
    }
}

void intercom_rx_state_callback(const void* value, void* context) {
    vorn_check(value != NULL && context != NULL);
    if (*(const IntercomStatus*)value != IntercomStatusOk) {
        vorn_thread_flags_set(vorn_thread_get_id((VornThread*)context), IntercomRxThreadFlagErrorOccurred);
    }
}

int32_t intercom_rx_thread(void* context) {
    vorn_assert(context != NULL);
    Intercom* intercom = (Intercom*)context;
    const IntercomSerialPort* port = intercom->port;
    port->set_rx_callback(intercom->serial, intercom_serial_rx_callback, vorn_thread_get_current_id());
    for (;;) {
        port->dma_rx_start(intercom->serial, (uint8_t*)&intercom->rx_frame, INTERCOM_FRAME_SIZE);
        uint32_t flags =
            vorn_thread_flags_wait(IntercomRxThreadFlagFrameReceived | IntercomRxThreadFlagErrorOccurred,
                                   VornFlagWaitAny, VornWaitForever);
        vorn_check((flags & VornFlagError) == 0);
        if (flags & IntercomRxThreadFlagErrorOccurred) rx_stop();
        rx_dispatch(intercom);
    }
}

void intercom_start_rx_thread(Intercom* intercom) {
    vorn_check(intercom != NULL);
    VornThread* thread =
        vorn_thread_alloc_service("IntercomRxSrv", INTERCOM_RX_STACK_SIZE, intercom_rx_thread, intercom);
    intercom->rx_thread = thread;
    vorn_state_subscribe(intercom->state, intercom_rx_state_callback, thread);
    vorn_thread_start(thread);
}
