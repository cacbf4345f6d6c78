#pragma once

// A service's frame buffer: locked by whoever fills it, grown on demand, zeroed when released.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vorn_semaphore.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_SERVICE_FRAME_TAG "BleSrvFrame"
#define BLE_SERVICE_FRAME_LOCK_MS 500u

typedef struct {
    volatile bool pending;
    VornSemaphore* lock;
    size_t size;
    uint8_t* buf;
    size_t free_offset;
} BleServiceFrame;

BleServiceFrame* ble_service_frame_alloc(void);
/** Takes the frame within 500 ms and marks it pending; false (logged) on time-out. */
bool ble_service_frame_lock(BleServiceFrame* frame);
/** When pending: zeroes the bytes, rewinds, clears pending and releases the lock. */
void ble_service_frame_unlock(BleServiceFrame* frame);
/** Appends; more than 1004 bytes in all is firmware misuse. */
void ble_service_frame_append_data(BleServiceFrame* frame, const void* data, size_t size);
bool ble_service_frame_pending(const BleServiceFrame* frame);
size_t ble_service_frame_get_data_size(const BleServiceFrame* frame);
uint8_t* ble_service_frame_get_data_ptr(BleServiceFrame* frame);

#ifdef __cplusplus
}
#endif
