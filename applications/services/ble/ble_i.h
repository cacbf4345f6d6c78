#pragma once

// The BLE service's own structures and calls, shared by its source files and tests.

#include <stdbool.h>
#include <stdint.h>

#include "ble.h"
#include "ble_command_engine.h"
#include "event_loop.h"
#include "intercom.h"
#include "message_queue.h"
#include "mutex.h"
#include "service/ble_service.h"
#include "vorn_semaphore.h"
#include "vorn_state.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_TAG "BLE"
#define BLE_917_TAG "BLE_917"
#define BLE_MESSAGE_QUEUE_LENGTH 5u
#define BLE_MAILBOX_LOCK_MS 100u
#define BLE_LOCK_MS 100u
#define BLE_TX_TIMEOUT_MS 1000u
#define BLE_STATUS_PUSH_QUEUE_LENGTH 4u

typedef uint32_t BleEventType;
enum {
    BleEventTypeInitOnStart = 1,
    BleEventTypeEnableOnStart = 2,
    BleEventTypeApiCommand = 4,
    BleEventTypeFrameReceived = 8,
    BleEventTypeDeviceNameChanged = 16,
    BleEventTypeIntercomInit = 32,
    BleEventTypeIntercomDeinit = 64,
    BleEventTypeConnectionChanged = 128, /**< the worker reported connection changes */
    BleEventTypeRadioRelease = 256,      /**< a radio tool takes the processor */
    BleEventTypeRadioRetake = 512,       /**< the tool gave it back */
};

typedef void (*BleServicePostProcessCallback)(BleServiceObject* service, bool result, Ble* ble);

/** A connection change as the worker reported it, waiting for "BleSrv". */
typedef struct {
    bool connected;
    char address[BLE_ADDRESS_TEXT_SIZE];
} BleConnectionChange;

/** The SetStatus push, built apart from the mailbox so that it never waits on a received frame. */
typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    BleState state;
} BleStatusPushFrame;

struct Ble {
    volatile BleServiceStatus status;
    VornMutex* ble_lock;
    VornSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    BleCommandEngine* engine;
    VornMessageQueue* message_queue; /**< BleServiceObject* entries */
    VornEventLoop* event_loop;
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    VornString* error;
    BleServiceObject* services[BleServiceIndexCount];
    bool services_published; /**< services[] complete; read with acquire on the receive thread */
    char remote_device_address[BLE_ADDRESS_TEXT_SIZE];
    BleServicePostProcessCallback service_post_process_callback;
    // Connection changes from the worker thread, drained on "BleSrv".
    VornMutex* change_lock;
    BleConnectionChange changes[BLE_STATUS_PUSH_QUEUE_LENGTH];
    uint32_t change_count;
    BleStatusPushFrame push_frame;
    char device_name[BLE_FRAME_MAX_DATA_SIZE + 1];
    /** A radio tool holds the processor: commands that need the radio are refused. */
    bool radio_lent;
    /** The worker advertised (or was connected) when the radio was lent: it advertises again after. */
    bool resume_advertising;
    /** Given by "BleSrv" when a hand-over step is done. */
    VornSemaphore* hand_over_done;
};

Ble* ble_alloc(void);
void ble_intercom_state_callback(const void* value, void* context);
void ble_backend_intercom_rx_callback(const void* data, size_t size, void* context);
void ble_custom_event_callback(uint32_t events, void* context);
void ble_event_loop_msg_queue_handler(void* queue, void* context);
void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback);
void ble_check_invoke_service_process_result(Ble* ble, BleServiceObject* service, bool result);
bool ble_command_request_process(BleIntercomFrameGeneric* frame, Ble* ble);
bool ble_command_response_process(BleIntercomFrameGeneric* frame, Ble* ble);
bool ble_command_common_process(BleIntercomFrameGeneric* frame, Ble* ble, BleIntercomFrameType frame_type);
void ble_invoke_retry_command_on_internal_event(Ble* ble, BleSystemCommand command, uint32_t retry_events,
                                                uint32_t timeout_ms);
void ble_connection_changed_callback(void* context, bool connected, const char* address);
void ble_service_init_wait_callback(BleServiceObject* service, bool result, Ble* ble);
BleIntercomFrameGeneric* ble_command_extract_frame(Ble* ble, BleCommandEngineExtractFrameSource source);
/** On "BleSrv" under the BLE lock: sends the SetStatus push of every reported connection change. */
void ble_status_push_process(Ble* ble);
/** Sends the SetStatus push of the current status and peer address. */
void ble_status_push_send(Ble* ble);
/** On "BleSrv" under the BLE lock: the worker stops for a radio tool, status Ready. */
void ble_radio_release_handler(Ble* ble);
/** On "BleSrv" under the BLE lock: the radio's set-up again and, if it did, advertising. */
void ble_radio_retake_handler(Ble* ble);
/** The service's holder of the radio (radio_tool_hand_over.h), on the tool's thread. */
void ble_radio_release(void* context);
void ble_radio_retake(void* context);

extern const BleCommandItem ble_commands[BleCommandCount];

bool ble_command_init_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_deinit_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_enable_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_disable_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_get_status_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_forget_pairing_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_set_device_name_request(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_init_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_enable_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_disable_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_get_status_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_forget_pairing_response(BleIntercomFrameGeneric* frame, void* context);
bool ble_command_set_device_name_response(BleIntercomFrameGeneric* frame, void* context);

#ifdef __cplusplus
}
#endif
