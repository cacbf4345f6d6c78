// Service frame buffers. The input frame is locked on the link's receive thread and released on
// "BleSrv" once executed, hence a semaphore rather than a mutex.
#include "ble_service_frame.h"

#include <stdlib.h>
#include <string.h>

#include "ble_frame.h"
#include "check.h"
#include "kernel.h"
#include "log.h"

BleServiceFrame* ble_service_frame_alloc(void) {
    BleServiceFrame* frame = (BleServiceFrame*)calloc(1, sizeof(BleServiceFrame));
    vorn_check(frame != NULL);
    frame->lock = vorn_semaphore_alloc(1, 1);
    return frame;
}

bool ble_service_frame_lock(BleServiceFrame* frame) {
    vorn_check(frame != NULL);
    if (vorn_semaphore_acquire(frame->lock, vorn_ms_to_ticks(BLE_SERVICE_FRAME_LOCK_MS)) != VornStatusOk) {
        VORN_LOG_W(BLE_SERVICE_FRAME_TAG, "Failed to lock frame");
        return false;
    }
    frame->pending = true;
    return true;
}

void ble_service_frame_unlock(BleServiceFrame* frame) {
    vorn_check(frame != NULL);
    if (!frame->pending) return;
    if (frame->buf != NULL) memset(frame->buf, 0, frame->size);
    frame->free_offset = 0;
    frame->pending = false;
    vorn_semaphore_release(frame->lock);
}

void ble_service_frame_append_data(BleServiceFrame* frame, const void* data, size_t size) {
    vorn_check(frame != NULL);
    vorn_check(data != NULL || size == 0);
    vorn_check(size <= BLE_FRAME_MAX_SIZE && frame->free_offset + size <= BLE_FRAME_MAX_SIZE);
    const size_t needed = frame->free_offset + size;
    if (needed > frame->size) {
        uint8_t* grown = (uint8_t*)realloc(frame->buf, needed);
        vorn_check(grown != NULL);
        memset(grown + frame->size, 0, needed - frame->size);
        frame->buf = grown;
        frame->size = needed;
    }
    if (size != 0) memcpy(frame->buf + frame->free_offset, data, size);
    frame->free_offset = needed;
}

bool ble_service_frame_pending(const BleServiceFrame* frame) {
    vorn_check(frame != NULL);
    return frame->pending;
}

size_t ble_service_frame_get_data_size(const BleServiceFrame* frame) {
    vorn_check(frame != NULL);
    return frame->free_offset;
}

uint8_t* ble_service_frame_get_data_ptr(BleServiceFrame* frame) {
    vorn_check(frame != NULL);
    return frame->buf;
}
