#pragma once

// One GATT characteristic's mirror between the host, which owns its value, and the phone. A small state
// machine with a sequence number pairs every value change with exactly one acknowledgement from the
// other side; the records exchanged with the host are built and parsed here.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble_frame.h"
#include "ble_service_config_types.h"
#include "vorn_semaphore.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_CHAR_TAG "BleChar"
#define BLE_CHARACTERISTIC_SET_LOCK_MS 250u
#define BLE_CHARACTERISTIC_RECORD_HEADER_SIZE 9u

typedef struct BleServiceObject BleServiceObject;

typedef uint8_t BleCharacteristicState;
enum {
    BleCharacteristicStateInit = 0,
    BleCharacteristicStateIdle = 1,
    BleCharacteristicStateModifiedLocal = 2,  /**< the phone wrote a value not yet sent to the host */
    BleCharacteristicStateModifiedRemote = 3, /**< the host sent a value not yet acknowledged to it */
    BleCharacteristicStateWaitResponse = 4,   /**< the phone's value went to the host; its Response is due */
};

/** The record of one characteristic inside a service data pack. */
typedef struct __attribute__((packed)) {
    uint16_t index;
    uint16_t data_size;
    BleIntercomFrameType frame_type;
    uint32_t seq_num;
} BleCharacteristicDataHeader;

typedef struct __attribute__((packed)) {
    BleCharacteristicDataHeader header;
    uint8_t data[];
} BleCharacteristicData;

typedef void (*BleDataUpdatedCallback)(uint8_t size, const uint8_t* data, void* context);
typedef void (*BleDataTransmitDoneCallback)(void* context);

typedef struct BleCharacteristicObject {
    VornSemaphore* lock; /**< binary; taken by the setter, released by the acknowledgement's coder */
    BleCharacteristicState state;
    uint32_t sequence_num;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t cccd_value;
    uint16_t cccd_handle;
    uint16_t handle;
    /** Phone writes whose Request went to the host but whose phone left before the host answered: their
     * numbers run from stale_first up to (not including) sequence_num, and their late answers are
     * dropped. */
    bool stale_pending;
    uint32_t stale_first;
    /** The phone left while another thread held the service lock past the worker's wait: the next
     * holder of the lock ends the connection's part here (set without the lock, taken under it). */
    bool connection_end_pending;
    uint8_t* data;
    BleDataUpdatedCallback update_cb;
    void* update_ctx;
    BleDataTransmitDoneCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicDescriptor* descriptor;
    BleServiceObject* service;
} BleCharacteristicObject;

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* descriptor,
                                                  BleServiceObject* service);
/** A value written by the phone: stored, state ModifiedLocal; false when it could not be stored (the
 * state is then unchanged). */
bool ble_characteristic_set_data(BleCharacteristicObject* object, const uint8_t* data, uint8_t size);
/** A value sent by the host: stored, state ModifiedRemote, then the update callback. */
void ble_characteristic_set_data_from_remote(BleCharacteristicObject* object, const uint8_t* data,
                                             uint8_t size);
/** Writes the record of the current state to output; returns 9 + the value bytes written. */
size_t ble_characteristic_encode(BleCharacteristicObject* object, BleCharacteristicData* output);
/** Applies a host record whose value (header.data_size bytes) follows it in memory. */
bool ble_characteristic_decode(BleCharacteristicObject* object, const BleCharacteristicData* input);
bool ble_characteristic_decode_validate(BleCharacteristicState state, BleIntercomFrameType frame_type);
BleIntercomFrameType ble_characteristic_encode_get_frame_type_by_state(BleCharacteristicState state);
bool ble_characteristic_is_modified(const BleCharacteristicObject* object);
void ble_characteristic_tx_done(BleCharacteristicObject* object);
void ble_characteristic_reset(BleCharacteristicObject* object);
/** The phone that wrote the value went away before the host answered: the characteristic goes back to
 * Idle with its lock released. A value already sent to the host closes its exchange here (the number
 * advances), so the host's late answer to it can be told from the answer to a later write. */
void ble_characteristic_abandon_write(BleCharacteristicObject* object);
/** The end of the phone's connection, under the service lock: its write is abandoned
 * (ble_characteristic_abandon_write) and its subscription ends. */
void ble_characteristic_end_connection(BleCharacteristicObject* object);
/** The end of the connection for the next holder of the service lock, when the caller could not take
 * it; callable without the lock. */
void ble_characteristic_defer_connection_end(BleCharacteristicObject* object);
/** Under the service lock: a connection end deferred to this holder is done now. */
void ble_characteristic_run_deferred_connection_end(BleCharacteristicObject* object);
void ble_characteristic_register_update_callback(BleCharacteristicObject* object,
                                                 BleDataUpdatedCallback callback, void* context);
void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* object,
                                                  BleDataTransmitDoneCallback callback, void* context);
const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* object);
uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* object);
const BleCharacteristicDescriptor* ble_characteristic_get_config(const BleCharacteristicObject* object);
void ble_characteristic_set_handle(BleCharacteristicObject* object, uint16_t handle);
uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* object);
/** Forgets the radio's handles (and the peer's CCCD value), before the characteristic is added to a
 * restarted radio's database again. */
void ble_characteristic_clear_handles(BleCharacteristicObject* object);
void ble_characteristic_set_cccd_handle(BleCharacteristicObject* object, uint16_t handle);
bool ble_characteristic_is_cccd_handle(const BleCharacteristicObject* object, uint16_t handle);
void ble_characteristic_set_cccd_value(BleCharacteristicObject* object, uint8_t value);
uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* object);

#ifdef __cplusplus
static_assert(sizeof(BleCharacteristicDataHeader) == BLE_CHARACTERISTIC_RECORD_HEADER_SIZE, "record layout");
}
#endif
