// A characteristic's value, its radio handles and the state machine that pairs each value change with
// one acknowledgement. Callers hold the owning service's lock; the characteristic's own lock is a binary
// semaphore because the thread that stores a value is not the one that sees it acknowledged.
#include "ble_characteristic.h"

#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "kernel.h"
#include "log.h"

namespace {

// Common part of both setters. The lock stays taken while the value is in flight. A value that cannot be
// stored leaves the state alone: the earlier value is still in flight, and moving its state would refuse
// the acknowledgement that releases the lock, wedging the characteristic.
bool ble_characteristic_store(BleCharacteristicObject* object, const uint8_t* data, uint8_t size) {
    // Decode turns away a host record without value bytes before it gets here, because an empty
    // value would trip this check.
    vorn_check(size > 0);
    // Taken before the buffer is touched, so a timeout after 250 ms leaves the bytes and size of
    // the value in flight intact.
    if (vorn_semaphore_acquire(object->lock, vorn_ms_to_ticks(BLE_CHARACTERISTIC_SET_LOCK_MS)) !=
        VornStatusOk) {
        VORN_LOG_W(BLE_CHAR_TAG, "%s - Unable to set, char is locked!", object->descriptor->name);
        return false;
    }
    // Without an initial size, the first value creates the buffer and its length becomes the
    // limit: a first value of 3 bytes makes 3 the largest size accepted later.
    if (object->data == NULL) {
        object->data = (uint8_t*)calloc(size, 1);
        vorn_check(object->data != NULL);
        object->max_data_size = size;
    }
    // Oversized values are refused before this point (the record decoder, the worker's write handling).
    vorn_assert(size <= object->max_data_size);
    memcpy(object->data, data, size);
    // A shorter value leaves old bytes behind it in the buffer, so readers must go by data_size
    // and not by max_data_size.
    object->data_size = size;
    return true;
}

// The host's Response carries the number of the Request it answers.
bool ble_characteristic_is_stale_answer(const BleCharacteristicObject* object,
                                        const BleCharacteristicDataHeader* header) {
    if (!object->stale_pending) return false;
    // Unsigned differences from stale_first keep the window right when the counter wraps. With
    // stale_first 5 and sequence_num 7, answers 5 and 6 give 0 and 1, both below 2, so they are
    // stale. Answer 7 gives 2 and answer 4 gives a huge number, so neither is.
    return header->seq_num - object->stale_first < object->sequence_num - object->stale_first;
}

}  // namespace

// The descriptor is kept by pointer and must outlive the object. Zeroed memory means no handles,
// no callbacks and no stale writes, and the semaphore starts free so that the first store need not
// wait.
BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* descriptor,
                                                  BleServiceObject* service) {
    vorn_check(descriptor != NULL);
    vorn_check(service != NULL);
    BleCharacteristicObject* object = (BleCharacteristicObject*)calloc(1, sizeof(BleCharacteristicObject));
    vorn_check(object != NULL);
    object->lock = vorn_semaphore_alloc(1, 1);
    object->state = BleCharacteristicStateInit;
    object->descriptor = descriptor;
    object->service = service;
    // A descriptor with an initial size starts with that many zero bytes, which is also the limit
    // for later values. Otherwise data stays NULL until the first store.
    if (descriptor->initial_data_size != 0) {
        object->data = (uint8_t*)calloc(descriptor->initial_data_size, 1);
        vorn_check(object->data != NULL);
        object->max_data_size = descriptor->initial_data_size;
        object->data_size = descriptor->initial_data_size;
    }
    return object;
}

// On success the lock stays taken past the return. It is released when decode sees the host's
// Response, or by ble_characteristic_abandon_write if the phone leaves first.
bool ble_characteristic_set_data(BleCharacteristicObject* object, const uint8_t* data, uint8_t size) {
    vorn_check(object != NULL);
    vorn_check(data != NULL);
    if (!ble_characteristic_store(object, data, size)) return false;
    object->state = BleCharacteristicStateModifiedLocal;
    return true;
}

void ble_characteristic_set_data_from_remote(BleCharacteristicObject* object, const uint8_t* data,
                                             uint8_t size) {
    vorn_check(object != NULL);
    vorn_check(data != NULL);
    if (!ble_characteristic_store(object, data, size)) return;
    object->state = BleCharacteristicStateModifiedRemote;
    // The callback runs with the lock still taken, since only encoding the Response releases it. A
    // callback that stored a value here would wait out the 250 ms and fail.
    if (object->update_cb != NULL) object->update_cb(object->data_size, object->data, object->update_ctx);
}

// A value from the phone goes out as a Request, while a value from the host is only acknowledged.
// WaitResponse has no encoding because its Request is already out, so callers must not encode in
// that state.
BleIntercomFrameType ble_characteristic_encode_get_frame_type_by_state(BleCharacteristicState state) {
    switch (state) {
        case BleCharacteristicStateModifiedLocal:
            return BleIntercomFrameTypeRequest;
        case BleCharacteristicStateModifiedRemote:
        case BleCharacteristicStateInit:
        // Only the Init answer encodes an Idle characteristic: one whose host value an Update before the
        // service's Init already acknowledged.
        case BleCharacteristicStateIdle:
            return BleIntercomFrameTypeResponse;
        default:
            vorn_crash("Wrong encode state");
    }
}

// Encoding also advances the state machine, so it must run once per record that is sent. A Request
// keeps the lock and the number until the host answers; a Response ends the exchange here.
size_t ble_characteristic_encode(BleCharacteristicObject* object, BleCharacteristicData* output) {
    vorn_check(object != NULL);
    vorn_check(output != NULL);
    const BleIntercomFrameType frame_type = ble_characteristic_encode_get_frame_type_by_state(object->state);
    BleCharacteristicDataHeader header;
    header.index = object->descriptor->intercom_index;
    header.frame_type = frame_type;
    header.seq_num = object->sequence_num;
    if (frame_type == BleIntercomFrameTypeRequest) {
        header.data_size = object->data_size;
        memcpy(output, &header, sizeof header);
        // A characteristic that has no value yet has a NULL buffer and size 0, so the copy is
        // skipped.
        if (object->data_size != 0) memcpy(output->data, object->data, object->data_size);
        object->state = BleCharacteristicStateWaitResponse;
        // A 3-byte value gives a record of 9 + 3 = 12 bytes.
        return sizeof header + object->data_size;
    }
    // An acknowledgement carries no value, so the record is the 9-byte header alone, whatever
    // data_size the characteristic holds.
    header.data_size = 0;
    memcpy(output, &header, sizeof header);
    object->state = BleCharacteristicStateIdle;
    ++object->sequence_num;
    vorn_semaphore_release(object->lock);
    return sizeof header;
}

// A host value is accepted only while no other value is in flight, and a Response only while one
// is due. Decode asks this before storing, so a Request that arrives in WaitResponse is refused at
// once instead of waiting for a lock that is still taken.
bool ble_characteristic_decode_validate(BleCharacteristicState state, BleIntercomFrameType frame_type) {
    if (frame_type == BleIntercomFrameTypeRequest)
        return state == BleCharacteristicStateInit || state == BleCharacteristicStateIdle;
    if (frame_type == BleIntercomFrameTypeResponse) return state == BleCharacteristicStateWaitResponse;
    return false;
}

// Late answers are sorted out first, then the state and size are checked, and only then is
// anything changed. A refused record therefore leaves the characteristic as it was.
bool ble_characteristic_decode(BleCharacteristicObject* object, const BleCharacteristicData* input) {
    vorn_check(object != NULL);
    vorn_check(input != NULL);
    BleCharacteristicDataHeader header;
    memcpy(&header, input, sizeof header);
    if (header.frame_type == BleIntercomFrameTypeResponse &&
        ble_characteristic_is_stale_answer(object, &header)) {
        // The answer to a write whose phone has gone: it must not answer the write now in flight.
        VORN_LOG_W(BLE_CHAR_TAG, "No pending write for %04X", (unsigned)object->handle);
        // The newest abandoned write has the number just below sequence_num. Once its answer is
        // in, no older one can follow, as the host answers in order.
        if (header.seq_num == object->sequence_num - 1) object->stale_pending = false;
        return true;
    }
    bool valid = ble_characteristic_decode_validate(object->state, header.frame_type);
    if (valid && header.frame_type == BleIntercomFrameTypeRequest) {
        // The upper bound protects the cast to uint8_t below, where 257 would become 1. The buffer
        // limit applies only once a buffer exists, since the first value sets it.
        valid = header.data_size != 0 && header.data_size <= UINT8_MAX &&
                (object->data == NULL || header.data_size <= object->max_data_size);
    }
    if (!valid) {
        VORN_LOG_W(BLE_CHAR_TAG, "%s - DECODE_ERROR!", object->descriptor->name);
        return false;
    }
    if (header.frame_type == BleIntercomFrameTypeResponse) {
        object->stale_pending = false;  // the host answers in order: the late answers are all in
        object->state = BleCharacteristicStateIdle;
        ++object->sequence_num;
        // Called before the lock is released, so the confirmation goes out while the finished
        // write still owns the characteristic.
        ble_characteristic_tx_done(object);
        vorn_semaphore_release(object->lock);
        return true;
    }
    // A differing number is only logged and the value is still taken. The Response will carry this
    // side's number, not the one received.
    if (header.seq_num != object->sequence_num) {
        VORN_LOG_W(BLE_CHAR_TAG, "%s - sequence mismatch %ld != %ld", object->descriptor->name,
                   (long)header.seq_num, (long)object->sequence_num);
    }
    ble_characteristic_set_data_from_remote(object, input->data, (uint8_t)header.data_size);
    return true;
}

bool ble_characteristic_is_modified(const BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    return object->state == BleCharacteristicStateModifiedLocal ||
           object->state == BleCharacteristicStateModifiedRemote;
}

// Doing nothing without a callback lets decode call this after every accepted Response.
void ble_characteristic_tx_done(BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    if (object->tx_done_cb != NULL) object->tx_done_cb(object->tx_done_ctx);
}

void ble_characteristic_reset(BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    if (object->state == BleCharacteristicStateModifiedRemote ||
        object->state == BleCharacteristicStateWaitResponse)
        vorn_semaphore_release(object->lock);
}

// Only a write by the phone is given up. In ModifiedRemote the host still waits for its
// acknowledgement, so that exchange keeps its lock; in Init and Idle there is nothing to release.
void ble_characteristic_abandon_write(BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    if (object->state == BleCharacteristicStateWaitResponse) {
        // Only the first abandoned write sets the start of the window. If write 5 is abandoned,
        // stale_first is 5 and sequence_num 6; if write 6 is then abandoned too, the start stays 5
        // and sequence_num becomes 7.
        if (!object->stale_pending) object->stale_first = object->sequence_num;
        object->stale_pending = true;
        ++object->sequence_num;
    } else if (object->state != BleCharacteristicStateModifiedLocal) {
        return;
    }
    // A value not yet sent (ModifiedLocal) is simply forgotten: the host never saw its number.
    object->state = BleCharacteristicStateIdle;
    vorn_semaphore_release(object->lock);
}

// Clearing the CCCD value keeps the next phone from inheriting a subscription it did not make.
void ble_characteristic_end_connection(BleCharacteristicObject* object) {
    ble_characteristic_abandon_write(object);
    ble_characteristic_set_cccd_value(object, 0);
}

// Only sets a flag, because the state and the lock's release belong to the holder of the service
// lock. Repeated calls before the flag is taken count as one.
void ble_characteristic_defer_connection_end(BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    __atomic_store_n(&object->connection_end_pending, true, __ATOMIC_RELEASE);
}

void ble_characteristic_run_deferred_connection_end(BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    // Reading and clearing in one step means that a flag set just afterwards stays set for the
    // next holder instead of being wiped.
    if (__atomic_exchange_n(&object->connection_end_pending, false, __ATOMIC_ACQ_REL))
        ble_characteristic_end_connection(object);
}

// Passing NULL unregisters, and the context is dropped with it so that no stale pointer remains.
void ble_characteristic_register_update_callback(BleCharacteristicObject* object,
                                                 BleDataUpdatedCallback callback, void* context) {
    vorn_check(object != NULL);
    object->update_cb = callback;
    object->update_ctx = callback != NULL ? context : NULL;
}

void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* object,
                                                  BleDataTransmitDoneCallback callback, void* context) {
    vorn_check(object != NULL);
    object->tx_done_cb = callback;
    object->tx_done_ctx = callback != NULL ? context : NULL;
}

// This is the live buffer, not a copy: the next store overwrites it in place. It is NULL while the
// characteristic has neither an initial size nor a first value.
const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    return object->data;
}

uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    return object->data_size;
}

const BleCharacteristicDescriptor* ble_characteristic_get_config(const BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    return object->descriptor;
}

// A handle may be set only while it is 0, so ble_characteristic_clear_handles must come before a
// second registration.
void ble_characteristic_set_handle(BleCharacteristicObject* object, uint16_t handle) {
    vorn_check(object != NULL);
    vorn_assert(object->handle == 0);
    object->handle = handle;
}

uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    return object->handle;
}

void ble_characteristic_set_cccd_handle(BleCharacteristicObject* object, uint16_t handle) {
    vorn_check(object != NULL);
    vorn_assert(object->cccd_handle == 0);
    object->cccd_handle = handle;
}

void ble_characteristic_clear_handles(BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    object->handle = 0;
    object->cccd_handle = 0;
    ble_characteristic_set_cccd_value(object, 0);
}

// Zero stands for no CCCD; without the first test, handle 0 would match every characteristic that
// lacks one.
bool ble_characteristic_is_cccd_handle(const BleCharacteristicObject* object, uint16_t handle) {
    vorn_check(object != NULL);
    return object->cccd_handle != 0 && object->cccd_handle == handle;
}

void ble_characteristic_set_cccd_value(BleCharacteristicObject* object, uint8_t value) {
    vorn_check(object != NULL);
    object->cccd_value = value;
}

uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* object) {
    vorn_check(object != NULL);
    return object->cccd_value;
}
