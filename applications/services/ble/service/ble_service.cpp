// A service object: its characteristics, lock and error, and the service frames of channel Ble. Frames
// are copied on the link's receive thread and executed on "BleSrv" under the service lock, which the
// worker also takes around a phone's write.
#include "ble_service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ble_worker.h"
#include "check.h"
#include "kernel.h"
#include "log.h"

// Carries service frames between the host link and the characteristics. An incoming frame is
// copied into the single input buffer and the service's pointer is queued; processing then takes
// the service lock and executes the frame, or a Run command if no frame is stored. In the other
// direction, characteristic records are packed behind a frame header and sent from the output
// buffer. The input buffer stays locked from the copy until the frame is executed, so a second
// frame cannot overwrite the first. Objects are allocated here with their characteristics and keep
// the pointers passed in.
BleServiceObject* ble_service_alloc(const BleServiceDescriptor* descriptor, VornMessageQueue* message_queue,
                                    IntercomChannel* intercom_ch) {
    vorn_check(descriptor != NULL);
    vorn_check(message_queue != NULL);
    BleServiceObject* object = (BleServiceObject*)calloc(1, sizeof(BleServiceObject));
    vorn_check(object != NULL);
    object->config = descriptor;
    object->message_queue = message_queue;
    object->intercom_ch = intercom_ch;
    object->service_lock = vorn_mutex_alloc(VornMutexTypeNormal);
    object->input_frame = ble_service_frame_alloc();
    object->output_frame = ble_service_frame_alloc();
    object->error = vorn_string_alloc();
    object->chars =
        (BleCharacteristicObject**)calloc(descriptor->char_count, sizeof(BleCharacteristicObject*));
    vorn_check(object->chars != NULL);
    for (uint8_t i = 0; i < descriptor->char_count; ++i) {
        const BleCharacteristicDescriptor* char_descriptor = &descriptor->char_descriptors[i];
        // Each index must be below the count and used once: the assert checks the range, but a
        // duplicate would overwrite one slot and leave another NULL.
        vorn_assert(char_descriptor->intercom_index < descriptor->char_count);
        // Placed by intercom_index and not by table position, because the parser uses the index
        // from a host record directly as the subscript.
        object->chars[char_descriptor->intercom_index] = ble_characteristic_alloc(char_descriptor, object);
    }
    return object;
}

// A false return means that the lock is not held, so the caller must neither touch the service nor
// call ble_service_unlock.
bool ble_service_lock(BleServiceObject* object) {
    vorn_check(object != NULL);
    if (vorn_mutex_acquire(object->service_lock, vorn_ms_to_ticks(BLE_SERVICE_LOCK_MS)) != VornStatusOk) {
        VORN_LOG_W(BLE_SERVICE_BASE_TAG, "%s - service lock failed", object->config->name);
        return false;
    }
    // A disconnection that could not wait for this lock left its part to whoever takes it next.
    for (uint8_t i = 0; i < object->config->char_count; ++i)
        ble_characteristic_run_deferred_connection_end(object->chars[i]);
    return true;
}

void ble_service_unlock(BleServiceObject* object) {
    vorn_check(object != NULL);
    if (vorn_mutex_release(object->service_lock) != VornStatusOk)
        VORN_LOG_W(BLE_SERVICE_BASE_TAG, "%s - service unlock failed", object->config->name);
}

bool ble_service_is_ready(const BleServiceObject* object) {
    vorn_check(object != NULL);
    return object->ready;
}

// Recording an error also takes the service out of the ready state, so this is not for mere
// warnings.
void ble_service_set_error(BleServiceObject* object, const char* format, ...) {
    vorn_check(object != NULL);
    va_list args;
    va_start(args, format);
    vorn_string_vprintf(object->error, format, args);
    va_end(args);
    object->ready = false;
}

// The input frame's lock is taken here and released by ble_service_process_input_frame after
// execution, usually on another thread. If it cannot be taken, the frame is dropped and nothing is
// queued.
void ble_service_process_mailbox(BleServiceObject* object, const BleIntercomFrameGeneric* frame) {
    vorn_check(object != NULL);
    vorn_check(frame != NULL);
    if (!ble_service_frame_lock(object->input_frame)) return;
    ble_service_frame_append_data(object->input_frame, frame,
                                  BLE_FRAME_HEADER_SIZE + frame->header.data_size);
    // Set after the copy and before the message: a consumer that sees the flag also sees the whole
    // frame, and one woken by the message does not mistake it for a Run.
    __atomic_store_n(&object->input_queued, true, __ATOMIC_RELEASE);
    ble_service_enqueue_message(object);
}

bool ble_service_enqueue_message(BleServiceObject* object) {
    vorn_check(object != NULL);
    // The message is only the service's pointer. What there is to do is read from input_queued
    // when the message is processed.
    if (vorn_message_queue_put(object->message_queue, &object, vorn_ms_to_ticks(BLE_SERVICE_ENQUEUE_MS)) !=
        VornStatusOk) {
        VORN_LOG_W(BLE_SERVICE_BASE_TAG, "%s - unable to enqueue for processing", object->config->name);
        return false;
    }
    return true;
}

// Works by storing no frame: ble_service_process executes Run when it finds input_queued clear.
bool ble_service_enqueue_run(BleServiceObject* object) {
    return ble_service_enqueue_message(object);
}

bool ble_service_process(BleServiceObject* object) {
    vorn_check(object != NULL);
    if (!ble_service_lock(object)) return false;
    bool result;
    // Messages do not say what they were queued for. If a Run is queued and a frame arrives before
    // it is processed, the first message executes the frame and the second does the Run, so both
    // still happen.
    if (__atomic_load_n(&object->input_queued, __ATOMIC_ACQUIRE)) {
        result = ble_service_process_input_frame(object);
    } else {
        result =
            ble_service_target_execute(object, BleIntercomFrameTypeRequest, BleServiceCommandRun, 0, NULL);
    }
    ble_service_unlock(object);
    return result;
}

// Runs under the service lock taken by ble_service_process, with the input frame still locked
// since the mailbox stored it.
bool ble_service_process_input_frame(BleServiceObject* object) {
    vorn_check(object != NULL);
    BleIntercomFrameHeader header;
    memcpy(&header, ble_service_frame_get_data_ptr(object->input_frame), sizeof header);
    bool result = false;
    // A zero result is the other side's report of failure. Its type and command are kept in the
    // error text and the payload is not executed.
    if (header.result == 0) {
        ble_service_set_error(object, "Error, frame_type: %d, cmd: %d", header.frame_type, header.command);
    } else {
        result = ble_service_target_execute(
            object, header.frame_type, header.command, header.data_size,
            ble_service_frame_get_data_ptr(object->input_frame) + BLE_FRAME_HEADER_SIZE);
    }
    // The flag must be cleared before the frame is unlocked. In the other order, a new frame could
    // be stored and flagged in between, and clearing the flag would then hide it.
    __atomic_store_n(&object->input_queued, false, __ATOMIC_RELEASE);
    ble_service_frame_unlock(object->input_frame);
    return result;
}

// Sums current sizes, not limits. The filter must match the one used when packing, or the count
// written to the pack would not fit its records.
size_t ble_service_count_characteristics_and_size(const BleServiceObject* object, bool modified_only,
                                                  BleCharacteristicCountType* out_count) {
    vorn_check(object != NULL);
    vorn_check(out_count != NULL);
    BleCharacteristicCountType count = 0;
    size_t size = 0;
    for (uint8_t i = 0; i < object->config->char_count; ++i) {
        const BleCharacteristicObject* characteristic = object->chars[i];
        if (modified_only && !ble_characteristic_is_modified(characteristic)) continue;
        ++count;
        size += ble_characteristic_get_data_size(characteristic);
    }
    *out_count = count;
    return size;
}

// The caller frees the pack. Building it moves each included characteristic to its next state, so
// build it once per send and under the service lock.
BleIntercomServiceData* ble_service_create_intercom_service_data_pack(BleServiceObject* object,
                                                                      bool modified_only, size_t* out_size) {
    vorn_check(object != NULL);
    vorn_check(out_size != NULL);
    BleCharacteristicCountType count = 0;
    const size_t values = ble_service_count_characteristics_and_size(object, modified_only, &count);
    // Counted with every included value's size, whether or not its record carries it; the rest stays zero.
    const size_t size =
        sizeof(BleCharacteristicCountType) + BLE_CHARACTERISTIC_RECORD_HEADER_SIZE * count + values;
    BleIntercomServiceData* pack = (BleIntercomServiceData*)calloc(1, size);
    vorn_check(pack != NULL);
    pack->char_count = count;
    size_t offset = 0;
    for (uint8_t i = 0; i < object->config->char_count; ++i) {
        BleCharacteristicObject* characteristic = object->chars[i];
        if (modified_only && !ble_characteristic_is_modified(characteristic)) continue;
        // Each record starts right where the previous one ended, so the offset grows by the bytes
        // actually written and not by the value's size.
        offset += ble_characteristic_encode(characteristic, (BleCharacteristicData*)(pack->records + offset));
    }
    *out_size = size;
    return pack;
}

// Records are applied one by one as they are read. When a bad record stops the loop, those before
// it remain applied although the result is false.
bool ble_service_parse_intercom_service_data(BleServiceObject* object, const uint8_t* pack,
                                             size_t pack_size) {
    vorn_check(object != NULL);
    if (pack == NULL || pack_size < sizeof(BleCharacteristicCountType)) return false;
    BleCharacteristicCountType count;
    memcpy(&count, pack, sizeof count);
    size_t offset = sizeof count;
    for (BleCharacteristicCountType i = 0; i < count; ++i) {
        // The offset never passes pack_size, so this subtraction cannot wrap. The next check
        // relies on it in turn: with 11 bytes left, 2 remain after the header and a data_size of 3
        // is refused.
        if (pack_size - offset < BLE_CHARACTERISTIC_RECORD_HEADER_SIZE) return false;
        BleCharacteristicDataHeader header;
        memcpy(&header, pack + offset, sizeof header);
        if (pack_size - offset - BLE_CHARACTERISTIC_RECORD_HEADER_SIZE < header.data_size) return false;
        // The index comes from the other side and must be checked before it selects an entry of
        // chars.
        if (header.index >= object->config->char_count) {
            VORN_LOG_W(BLE_CHAR_TAG, "%s - DECODE_ERROR!", object->config->name);
            return false;
        }
        const BleCharacteristicData* record = (const BleCharacteristicData*)(pack + offset);
        if (!ble_characteristic_decode(object->chars[header.index], record)) return false;
        offset += BLE_CHARACTERISTIC_RECORD_HEADER_SIZE + header.data_size;
    }
    // Bytes after the last record are ignored, and a pack with count 0 is accepted.
    return true;
}

// Sends one frame, a header followed directly by data_size bytes of payload. If the output frame
// cannot be locked, it returns false without recording an error.
bool ble_service_prepare_send_intercom_frame(BleServiceObject* object, BleIntercomFrameType frame_type,
                                             BleServiceCommandEnum command, bool result, size_t data_size,
                                             const void* data) {
    vorn_check(object != NULL);
    BleIntercomFrameHeader header;
    header.result = result ? 1 : 0;
    header.command = command;
    header.service_index = object->config->index;
    header.num = object->sequence_num;
    header.source = BleIntercomFrameSourceService;
    header.frame_type = frame_type;
    header.data_size = (uint32_t)data_size;
    if (!ble_service_frame_lock(object->output_frame)) return false;
    ble_service_frame_append_data(object->output_frame, &header, sizeof header);
    ble_service_frame_append_data(object->output_frame, data, data_size);
    const size_t size = ble_service_frame_get_data_size(object->output_frame);
    // A missing channel or a partial transfer counts as a failure; only the full size is a
    // success.
    bool sent = object->intercom_ch != NULL &&
                intercom_tx(object->intercom_ch, ble_service_frame_get_data_ptr(object->output_frame), size,
                            BLE_SERVICE_TX_TIMEOUT_MS) == size;
    if (sent) {
        // The number advances only after a successful send, so a frame that failed leaves its
        // number to the next one.
        ++object->sequence_num;
    } else {
        ble_service_set_error(object, "Unable to send data via intercom");
    }
    ble_service_frame_unlock(object->output_frame);
    return sent;
}

// The frame type given here belongs to the frame as a whole; each record inside takes its own type
// from its characteristic's state. One pack can thus hold both new phone values and
// acknowledgements.
bool ble_service_send_data(BleServiceObject* object, BleServiceCommandEnum command,
                           BleIntercomFrameType frame_type, bool modified_only) {
    vorn_check(object != NULL);
    BleCharacteristicCountType count = 0;
    ble_service_count_characteristics_and_size(object, modified_only, &count);
    // Counted before packing, so that with nothing to report no empty frame is sent; the caller
    // gets false, as for a failed send.
    if (count == 0) return false;
    size_t size = 0;
    BleIntercomServiceData* pack =
        ble_service_create_intercom_service_data_pack(object, modified_only, &size);
    const bool sent = ble_service_prepare_send_intercom_frame(object, frame_type, command, true, size, pack);
    free(pack);
    return sent;
}

void ble_service_deinit(BleServiceObject* object) {
    if (object == NULL) return;
    if (!ble_service_lock(object)) return;
    // The target handles the command first, while the characteristics and both frames are still as
    // the last command left them.
    ble_service_target_execute(object, BleIntercomFrameTypeRequest, BleServiceCommandDeinit, 0, NULL);
    // Discards a frame that was stored but not executed. As in normal processing, the flag goes
    // down before the frame is unlocked.
    __atomic_store_n(&object->input_queued, false, __ATOMIC_RELEASE);
    ble_service_frame_unlock(object->input_frame);
    ble_service_frame_unlock(object->output_frame);
    for (uint8_t i = 0; i < object->config->char_count; ++i) ble_characteristic_reset(object->chars[i]);
    object->ready = false;
    ble_service_unlock(object);
}

// The context must be the characteristic itself. Its handle and CCCD value go along with the data,
// so the worker need not look them up.
void ble_characteristic_update_callback(uint8_t size, const uint8_t* data, void* characteristic) {
    BleCharacteristicObject* object = (BleCharacteristicObject*)characteristic;
    vorn_check(object != NULL);
    ble_worker_send(ble_characteristic_get_handle(object), size, data,
                    ble_characteristic_get_cccd_value(object));
}

// Reports the host's acceptance of a phone's write. Decode calls the registered callback before it
// releases the characteristic's lock.
void ble_char_tx_done_cb(void* characteristic) {
    BleCharacteristicObject* object = (BleCharacteristicObject*)characteristic;
    vorn_check(object != NULL);
    ble_worker_receive_confirm(ble_characteristic_get_handle(object),
                               ble_characteristic_get_cccd_value(object));
}
