#pragma once

// A built-in GATT service's mirror: its characteristics, its two frame buffers and the service frames of
// channel Ble that carry their values between the host and the device.

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble_characteristic.h"
#include "ble_frame.h"
#include "ble_service_config_types.h"
#include "ble_service_frame.h"
#include "intercom.h"
#include "message_queue.h"
#include "mutex.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_SERVICE_BASE_TAG "BleServiceBase"
#define BLE_SERVICE_917_TAG "BleService917"
#define BLE_SERVICE_LOCK_MS 5000u
#define BLE_SERVICE_ENQUEUE_MS 100u
#define BLE_SERVICE_TX_TIMEOUT_MS 1000u

typedef uint8_t BleServiceCommandEnum;
enum {
    BleServiceCommandUnknown = 0,
    BleServiceCommandInit = 1,
    BleServiceCommandDeinit = 2,
    BleServiceCommandRun = 3,
    BleServiceCommandUpdate = 4,
    BleServiceCommandCount = 5,
};

typedef uint32_t BleCharacteristicCountType;

/** The pack a service frame carries: a count, then that many characteristic records. */
typedef struct __attribute__((packed)) {
    BleCharacteristicCountType char_count;
    uint8_t records[];
} BleIntercomServiceData;

struct BleServiceObject {
    volatile bool ready;
    const BleServiceDescriptor* config;
    BleCharacteristicObject** chars; /**< char_count entries, by intercom_index */
    VornMessageQueue* message_queue; /**< the BLE service's queue of services to process */
    VornMutex* service_lock;
    IntercomChannel* intercom_ch;
    BleServiceFrame* input_frame;
    BleServiceFrame* output_frame;
    volatile bool input_queued; /**< input_frame is filled and queued (set after the copy ends) */
    VornString* error;
    void* context;
    uint32_t sequence_num; /**< frames this service has sent */
    void* service_handler; /**< the radio's handle of the registered service; null until registered */
    uint16_t handle;       /**< first attribute handle */
};

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* descriptor, VornMessageQueue* message_queue,
                                    IntercomChannel* intercom_ch);
bool ble_service_lock(BleServiceObject* object);
void ble_service_unlock(BleServiceObject* object);
bool ble_service_is_ready(const BleServiceObject* object);
void ble_service_set_error(BleServiceObject* object, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/** On the link's receive thread: copies a checked frame into the input frame and queues the service. */
void ble_service_process_mailbox(BleServiceObject* object, const BleIntercomFrameGeneric* frame);
bool ble_service_enqueue_message(BleServiceObject* object);
bool ble_service_enqueue_run(BleServiceObject* object);
/** On "BleSrv", once per queue entry: the pending input frame, else a Run. */
bool ble_service_process(BleServiceObject* object);
bool ble_service_process_input_frame(BleServiceObject* object);
bool ble_service_send_data(BleServiceObject* object, BleServiceCommandEnum command,
                           BleIntercomFrameType frame_type, bool modified_only);
/** A heap block the caller frees; *out_size its counted size. */
BleIntercomServiceData* ble_service_create_intercom_service_data_pack(BleServiceObject* object,
                                                                      bool modified_only, size_t* out_size);
size_t ble_service_count_characteristics_and_size(const BleServiceObject* object, bool modified_only,
                                                  BleCharacteristicCountType* out_count);
bool ble_service_parse_intercom_service_data(BleServiceObject* object, const uint8_t* pack, size_t pack_size);
bool ble_service_prepare_send_intercom_frame(BleServiceObject* object, BleIntercomFrameType frame_type,
                                             BleServiceCommandEnum command, bool result, size_t data_size,
                                             const void* data);
void ble_service_deinit(BleServiceObject* object);

void ble_characteristic_update_callback(uint8_t size, const uint8_t* data, void* characteristic);
void ble_char_tx_done_cb(void* characteristic);

bool ble_service_target_execute(BleServiceObject* object, BleIntercomFrameType frame_type,
                                BleServiceCommandEnum command, size_t data_size, const uint8_t* data);
bool ble_service_command_handler_init(BleServiceObject* object, BleIntercomFrameType frame_type,
                                      size_t data_size, const uint8_t* data);
bool ble_service_command_handler_update(BleServiceObject* object, BleIntercomFrameType frame_type,
                                        size_t data_size, const uint8_t* data);
bool ble_service_command_handler_run(BleServiceObject* object, BleIntercomFrameType frame_type,
                                     size_t data_size, const uint8_t* data);
bool ble_service_command_handler_deinit(BleServiceObject* object, BleIntercomFrameType frame_type,
                                        size_t data_size, const uint8_t* data);

#ifdef __cplusplus
}
#endif
