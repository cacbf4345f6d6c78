// The front of the BLE service: the "BleSrv" thread's event loop, the receive checks of channel Ble, the
// mailbox of system frames and the status push.
//
// Lock order is the BLE lock, then the mailbox lock. The worker's connection callback takes neither: it
// queues the change and "BleSrv" sends the push under the BLE lock from a buffer of its own. So stopping
// the worker under the BLE lock never waits on a push, and a push never waits on a received frame that
// holds the mailbox.
#include <stdlib.h>
#include <string.h>

#include "ble_i.h"
#include "check.h"
#include "kernel.h"
#include "log.h"
#include "radio_tool_hand_over.h"
#include "record.h"
#include "service/ble_service_config.h"
#include "worker/ble_worker.h"

namespace {

// Shorthand for waking the event loop; the work itself runs later in ble_custom_event_callback on
// "BleSrv".
void ble_raise(Ble* ble, uint32_t events) {
    vorn_event_loop_set_custom_event(ble->event_loop, events);
}

// Runs once: a second Ok from the intercom finds the channel open and returns, keeping the service
// objects.
void ble_intercom_init(Ble* ble) {
    if (ble->intercom_ch != NULL) return;
    ble->intercom_ch =
        intercom_channel_open(ble->intercom, IntercomChannelIdBle, ble_backend_intercom_rx_callback, ble);
    // The channel is already open here, so frames may arrive while services[] is still filling.
    // The release store below pairs with the acquire load in ble_backend_intercom_rx_callback,
    // which drops service frames until the flag is seen.
    for (uint32_t i = 0; i < BleServiceIndexCount; ++i)
        ble->services[i] = ble_service_alloc(service_config[i], ble->message_queue, ble->intercom_ch);
    __atomic_store_n(&ble->services_published, true, __ATOMIC_RELEASE);
}

}  // namespace

Ble* ble_alloc(void) {
    Ble* ble = (Ble*)calloc(1, sizeof(Ble));
    vorn_check(ble != NULL);
    ble->status = BleServiceStatusReset;
    ble->event_loop = vorn_event_loop_alloc();
    // A semaphore and not a mutex: the receive thread takes it and "BleSrv" gives it back after
    // the frame has run.
    ble->mailbox_lock = vorn_semaphore_alloc(1, 1);
    ble->ble_lock = vorn_mutex_alloc(VornMutexTypeNormal);
    ble->change_lock = vorn_mutex_alloc(VornMutexTypeNormal);
    ble->message_queue = vorn_message_queue_alloc(BLE_MESSAGE_QUEUE_LENGTH, sizeof(BleServiceObject*));
    ble->engine = ble_command_engine_alloc(ble, ble_commands, BleCommandCount, ble_command_extract_frame);
    vorn_event_loop_set_custom_event_callback(ble->event_loop, ble_custom_event_callback, ble);
    vorn_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, VornEventLoopEventIn,
                                            ble_event_loop_msg_queue_handler, ble);
    ble->error = vorn_string_alloc();
    // Starts empty, so a tool's thread blocks in ble_radio_hand_over until the loop has finished
    // the step.
    ble->hand_over_done = vorn_semaphore_alloc(1, 0);
    ble->intercom = (Intercom*)vorn_record_open("intercom");
    // Subscribed after the event loop exists, because the callback raises events on it.
    vorn_state_subscribe(intercom_get_state(ble->intercom), ble_intercom_state_callback, ble);
    // After the Wi-Fi service, which starts the processor: released first, taken back after it.
    const RadioToolHolder holder = {"Ble", 1, ble_radio_release, ble_radio_retake, NULL, ble};
    radio_tool_guard_register_holder(&holder);
    vorn_record_create("ble", ble);
    return ble;
}

int32_t ble_srv(void* context) {
    (void)context;
    Ble* ble = ble_alloc();
    vorn_event_loop_run(ble->event_loop);
    return 0;
}

// Only translates the state into an event, so opening the channel and the Deinit run on "BleSrv"
// under the BLE lock. The three error states all lead to the same Deinit.
void ble_intercom_state_callback(const void* value, void* context) {
    Ble* ble = (Ble*)context;
    vorn_assert(ble != NULL);
    vorn_assert(value != NULL);
    switch (*(const IntercomStatus*)value) {
        case IntercomStatusOk:
            ble_raise(ble, BleEventTypeIntercomInit);
            break;
        case IntercomStatusErrorSync:
        case IntercomStatusErrorFraming:
        case IntercomStatusErrorTimeout:
            ble_raise(ble, BleEventTypeIntercomDeinit);
            break;
        default:
            break;
    }
}

// Checks a frame in full before anything is stored or passed on. The upper limit of 1004 bytes
// stays below the 1019 bytes of the mailbox, so the copy at the end fits. A dropped frame gets a
// log line and no answer.
void ble_backend_intercom_rx_callback(const void* data, size_t size, void* context) {
    Ble* ble = (Ble*)context;
    vorn_assert(ble != NULL);
    if (size < BLE_FRAME_HEADER_SIZE || size > BLE_FRAME_MAX_SIZE) {
        VORN_LOG_W(BLE_TAG, "Frame dropped: size %u", (unsigned)size);
        return;
    }
    BleIntercomFrameHeader header;
    // For a 20-byte message 6 bytes are left after the header: a data_size of 6 passes, 7 is
    // dropped.
    memcpy(&header, data, sizeof header);
    // Compared against what is left, so that a data_size near 4 GiB cannot wrap the sum.
    if (header.data_size > size - BLE_FRAME_HEADER_SIZE) {
        VORN_LOG_W(BLE_TAG, "Frame dropped: size %u", (unsigned)size);
        return;
    }
    const bool known_source =
        header.source == BleIntercomFrameSourceSystem || header.source == BleIntercomFrameSourceService;
    const bool known_type =
        header.frame_type == BleIntercomFrameTypeRequest || header.frame_type == BleIntercomFrameTypeResponse;
    if (!known_source || !known_type) {
        VORN_LOG_W(BLE_TAG, "Frame dropped: source %u, type %u", (unsigned)header.source,
                   (unsigned)header.frame_type);
        return;
    }
    // Service frames bypass the mailbox and are handed over on the receive thread, so they do not
    // wait for a system command in progress.
    if (header.source == BleIntercomFrameSourceService) {
        if (header.service_index >= BleServiceIndexCount ||
            !__atomic_load_n(&ble->services_published, __ATOMIC_ACQUIRE)) {
            VORN_LOG_W(BLE_TAG, "Frame dropped: service %u", (unsigned)header.service_index);
            return;
        }
        ble_service_process_mailbox(ble->services[header.service_index],
                                    (const BleIntercomFrameGeneric*)data);
        return;
    }
    // The previous system frame may still be running. Waiting holds up the receive thread, so
    // after 100 ms the new frame is given up instead of overwriting the old one.
    if (vorn_semaphore_acquire(ble->mailbox_lock, vorn_ms_to_ticks(BLE_MAILBOX_LOCK_MS)) != VornStatusOk) {
        VORN_LOG_W(BLE_TAG, "Packet lost!");
        return;
    }
    // Held until the frame has been executed on "BleSrv".
    memcpy(&ble->mailbox, data, size);
    ble_raise(ble, BleEventTypeFrameReceived);
}

// Runs all event work under the BLE lock. Several bits may be set at once, and the order of the
// tests matters: for 128 + 256 = 384 the waiting connection changes are pushed before the radio
// release throws away what is left of them.
void ble_custom_event_callback(uint32_t events, void* context) {
    Ble* ble = (Ble*)context;
    vorn_assert(ble != NULL);
    if (vorn_mutex_acquire(ble->ble_lock, vorn_ms_to_ticks(BLE_LOCK_MS)) != VornStatusOk) {
        VORN_LOG_W(BLE_TAG, "Unable to lock BLE");
        // The whole mask is raised again, so no event is lost; a FrameReceived among them still
        // has the mailbox held for it.
        ble_raise(ble, events);
        return;
    }
    if ((events & BleEventTypeIntercomInit) != 0) ble_intercom_init(ble);
    // If FrameReceived is set too (64 + 8 = 72), the mailbox belongs to that frame: the wait runs
    // out, the Deinit is raised again, and the frame runs and frees the mailbox further down.
    // Otherwise the Deinit runs on a later pass, as events is a local copy.
    if ((events & BleEventTypeIntercomDeinit) != 0)
        ble_invoke_retry_command_on_internal_event(ble, BleCommandDeinit, BleEventTypeIntercomDeinit,
                                                   BLE_MAILBOX_LOCK_MS);
    if ((events & BleEventTypeConnectionChanged) != 0) ble_status_push_process(ble);
    if ((events & BleEventTypeRadioRelease) != 0) {
        // The handler may return early, but the semaphore is given in any case, or the tool's
        // thread would wait forever.
        ble_radio_release_handler(ble);
        vorn_semaphore_release(ble->hand_over_done);
    }
    if ((events & BleEventTypeRadioRetake) != 0) {
        ble_radio_retake_handler(ble);
        vorn_semaphore_release(ble->hand_over_done);
    }
    if ((events & BleEventTypeFrameReceived) != 0) {
        // The result is ignored: the mailbox must be given back for a dropped command too, or
        // later system frames would time out.
        ble_command_engine_run(ble->engine, BleCommandEngineExtractFrameSourceIntercomBuffer);
        vorn_semaphore_release(ble->mailbox_lock);
    }
    vorn_mutex_release(ble->ble_lock);
}

// Takes one service object per call without waiting, lets it process its work and passes the
// result to the post-process callback, if one is set.
void ble_event_loop_msg_queue_handler(void* queue, void* context) {
    Ble* ble = (Ble*)context;
    vorn_assert(ble != NULL);
    BleServiceObject* service = NULL;
    if (vorn_message_queue_get((VornMessageQueue*)queue, &service, 0) != VornStatusOk || service == NULL) {
        VORN_LOG_W(BLE_TAG, "Unable to get message from queue!");
        return;
    }
    const bool result = ble_service_process(service);
    ble_check_invoke_service_process_result(ble, service, result);
}

// There is one slot: a new callback replaces the old one, and NULL switches it off.
void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback) {
    vorn_assert(ble != NULL);
    ble->service_post_process_callback = callback;
}

void ble_check_invoke_service_process_result(Ble* ble, BleServiceObject* service, bool result) {
    vorn_assert(ble != NULL);
    if (ble->service_post_process_callback != NULL) ble->service_post_process_callback(service, result, ble);
}

// Sends the frame in place. The caller must have set data_size, as it decides the length: a status
// push with 19 bytes of data goes out as 33. True means that every byte was taken; without an open
// channel the answer is false.
bool ble_command_common_process(BleIntercomFrameGeneric* frame, Ble* ble, BleIntercomFrameType frame_type) {
    vorn_assert(ble != NULL);
    vorn_assert(frame != NULL);
    frame->header.source = BleIntercomFrameSourceSystem;
    frame->header.frame_type = frame_type;
    const size_t size = BLE_FRAME_HEADER_SIZE + frame->header.data_size;
    if (ble->intercom_ch == NULL) return false;
    return intercom_tx(ble->intercom_ch, frame, size, BLE_TX_TIMEOUT_MS) == size;
}

bool ble_command_request_process(BleIntercomFrameGeneric* frame, Ble* ble) {
    return ble_command_common_process(frame, ble, BleIntercomFrameTypeRequest);
}

bool ble_command_response_process(BleIntercomFrameGeneric* frame, Ble* ble) {
    return ble_command_common_process(frame, ble, BleIntercomFrameTypeResponse);
}

// Puts a command of the device's own into the mailbox as if the host had sent it. If the mailbox
// stays busy for timeout_ms, retry_events is raised and the caller's event comes round again.
void ble_invoke_retry_command_on_internal_event(Ble* ble, BleSystemCommand command, uint32_t retry_events,
                                                uint32_t timeout_ms) {
    vorn_assert(ble != NULL);
    if (vorn_semaphore_acquire(ble->mailbox_lock, vorn_ms_to_ticks(timeout_ms)) != VornStatusOk) {
        VORN_LOG_W(BLE_917_TAG, "Invoke retry");
        ble_raise(ble, retry_events);
        return;
    }
    // The other header fields keep the earlier frame's values, so a command sent this way must not
    // depend on them; the Deinit handler does not read its frame.
    ble->mailbox.header.source = BleIntercomFrameSourceSystem;
    ble->mailbox.header.command = command;
    ble->mailbox.header.frame_type = BleIntercomFrameTypeRequest;
    ble->mailbox.header.data_size = 0;
    // The mailbox stays taken; ble_custom_event_callback gives it back once the command has run.
    ble_raise(ble, BleEventTypeFrameReceived);
}

// Hands out the mailbox itself, not a copy: request handlers build their answer in it, so it must
// stay held until they return.
BleIntercomFrameGeneric* ble_command_extract_frame(Ble* ble, BleCommandEngineExtractFrameSource source) {
    vorn_assert(ble != NULL);
    if (source != BleCommandEngineExtractFrameSourceIntercomBuffer) return NULL;
    return &ble->mailbox;
}

void ble_connection_changed_callback(void* context, bool connected, const char* address) {
    Ble* ble = (Ble*)context;
    vorn_assert(ble != NULL);
    BleConnectionChange change;
    // Zeroed first because the whole address field is later sent to the host: a short or absent
    // address leaves no stray bytes, and a long one is cut to 17 characters and its NUL.
    memset(&change, 0, sizeof change);
    change.connected = connected;
    if (address != NULL) strncpy(change.address, address, sizeof change.address - 1);
    vorn_mutex_acquire(ble->change_lock, VornWaitForever);
    // A full queue keeps the newest change in its last slot: the host must at least learn the outcome.
    if (ble->change_count == BLE_STATUS_PUSH_QUEUE_LENGTH) --ble->change_count;
    // With A, B, C and D waiting, the count drops from 4 to 3 and E takes the last slot, leaving
    // A, B, C, E.
    ble->changes[ble->change_count++] = change;
    vorn_mutex_release(ble->change_lock);
    ble_raise(ble, BleEventTypeConnectionChanged);
}

// Drains until the queue is empty, since one event may stand for several changes; an event that
// finds nothing left returns at once.
void ble_status_push_process(Ble* ble) {
    vorn_assert(ble != NULL);
    for (;;) {
        BleConnectionChange change;
        vorn_mutex_acquire(ble->change_lock, VornWaitForever);
        const bool any = ble->change_count != 0;
        if (any) {
            change = ble->changes[0];
            --ble->change_count;
            // Closes the gap in arrival order: of three entries two move down, of one none.
            memmove(&ble->changes[0], &ble->changes[1], ble->change_count * sizeof ble->changes[0]);
        }
        // Released before the send, which may take up to a second, so the worker can report
        // further changes meanwhile.
        vorn_mutex_release(ble->change_lock);
        if (!any) return;
        ble->status = change.connected              ? BleServiceStatusConnected
                      : ble_worker_pairing_exists() ? BleServiceStatusConnectable
                                                    : BleServiceStatusAdvertising;
        memcpy(ble->remote_device_address, change.address, sizeof ble->remote_device_address);
        ble_status_push_send(ble);
    }
}

void ble_status_push_send(Ble* ble) {
    vorn_assert(ble != NULL);
    BleStatusPushFrame* push = &ble->push_frame;
    // Clears num and service_index as well; source and frame type are filled in by
    // ble_command_common_process.
    memset(push, 0, sizeof *push);
    push->header.result = 1;
    push->header.command = BleCommandSetStatus;
    push->header.data_size = sizeof push->state;
    push->state.status = ble->status;
    memcpy(push->state.remote_device_address, ble->remote_device_address,
           sizeof push->state.remote_device_address);
    // The cast holds because both structures begin with the same packed header. A failed send is
    // not repeated, but GetStatus reports the same status and address.
    ble_command_request_process((BleIntercomFrameGeneric*)push, ble);
}

void ble_radio_release_handler(Ble* ble) {
    vorn_assert(ble != NULL);
    // A second release must not run: it would overwrite resume_advertising with the state of a
    // worker already stopped.
    if (ble->radio_lent) return;
    ble->radio_lent = true;
    ble->resume_advertising = ble_worker_release_radio();
    // Changes the worker reported before it stopped are history now.
    vorn_mutex_acquire(ble->change_lock, VornWaitForever);
    // Emptied only after the worker has stopped, or an old Connected would later replace the Ready
    // set below.
    ble->change_count = 0;
    vorn_mutex_release(ble->change_lock);
    VORN_LOG_I(BLE_TAG, "Radio lent");
    // Reset and Error outlive the loan: neither is turned into Ready, and no push is sent.
    if (ble->status == BleServiceStatusReset || ble->status == BleServiceStatusError) return;
    ble->status = BleServiceStatusReady;
    memset(ble->remote_device_address, 0, sizeof ble->remote_device_address);
    ble_status_push_send(ble);
}

void ble_radio_retake_handler(Ble* ble) {
    vorn_assert(ble != NULL);
    if (!ble->radio_lent) return;
    // Cleared before the set-up is tried, so commands are no longer refused as lent even if it
    // fails.
    ble->radio_lent = false;
    if (!ble_worker_retake_radio()) {
        VORN_LOG_W(BLE_TAG, "Radio set-up after the tool failed");
        vorn_string_set_str(ble->error, "Radio set-up failed");
        ble->status = BleServiceStatusError;
        ble_status_push_send(ble);
        return;
    }
    // The processor forgot the host's name too.
    if (ble->device_name[0] != 0 && ble_worker_exists()) (void)ble_worker_set_name(ble->device_name);
    VORN_LOG_I(BLE_TAG, "Radio taken back");
    if (!ble->resume_advertising) return;
    ble->resume_advertising = false;
    ble_worker_start();
    // The status follows what the worker reached; if it does not advertise, the status stays as it
    // was and no push goes out.
    if (ble_worker_get_state() != BleWorkerStateAdvertising) return;
    ble->status = ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
    ble_status_push_send(ble);
}

namespace {

// Raises the event and blocks until "BleSrv" has handled it. It must not be called on "BleSrv",
// which would then wait for itself.
void ble_radio_hand_over(Ble* ble, uint32_t event) {
    vorn_check(ble != NULL);
    ble_raise(ble, event);
    vorn_check(vorn_semaphore_acquire(ble->hand_over_done, VornWaitForever) == VornStatusOk);
}

}  // namespace

void ble_radio_release(void* context) {
    ble_radio_hand_over((Ble*)context, BleEventTypeRadioRelease);
}

void ble_radio_retake(void* context) {
    ble_radio_hand_over((Ble*)context, BleEventTypeRadioRetake);
}

// Called after each processed service message while installed. It ignores the single result and
// asks every service object, so the order in which they become ready does not matter.
void ble_service_init_wait_callback(BleServiceObject* service, bool result, Ble* ble) {
    (void)service;
    (void)result;
    vorn_assert(ble != NULL);
    for (uint32_t i = 0; i < BleServiceIndexCount; ++i) {
        if (ble->services[i] == NULL || !ble_service_is_ready(ble->services[i])) return;
    }
    // An Enable or a connection since the Init has moved on: Ready would hide the live status.
    if (ble->status == BleServiceStatusReset) ble->status = BleServiceStatusReady;
    // Removes itself once all are ready; the next system Init installs it again only if the status
    // is still Reset.
    ble_set_service_post_process_callback(ble, NULL);
}
