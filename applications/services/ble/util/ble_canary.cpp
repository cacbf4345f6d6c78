// Debug canaries (ble_canary.h).
#include "ble_canary.h"

#include <stdio.h>
#include <stdlib.h>

#include "check.h"
#include "log.h"
#include "mutex.h"

struct BleDebugCanary {
    bool state;
    BleCanaryType type;
    uint32_t hit_count;
    VornMutex* lock;
    BleDebugCanaryCallback callback;
};

namespace {

// Under the lock: whether this test fires, counting it when it does.
bool ble_debug_canary_fires(BleDebugCanary* canary) {
    const bool fires = canary->type == BleCanaryTypeHitAlways || !canary->state;
    if (fires) {
        canary->state = true;
        ++canary->hit_count;
    }
    return fires;
}

}  // namespace

BleDebugCanary* ble_debug_canary_alloc(BleCanaryType type) {
    BleDebugCanary* canary = (BleDebugCanary*)calloc(1, sizeof(BleDebugCanary));
    vorn_check(canary != NULL);
    canary->state = false;
    canary->type = type;
    canary->hit_count = 0;
    canary->lock = vorn_mutex_alloc(VornMutexTypeNormal);
    canary->callback = NULL;
    return canary;
}

void ble_debug_canary_set_hit_callback(BleDebugCanary* canary, BleDebugCanaryCallback callback) {
    vorn_check(canary != NULL);
    canary->callback = callback;
}

void ble_debug_canary_reset(BleDebugCanary* canary) {
    vorn_check(canary != NULL);
    vorn_mutex_acquire(canary->lock, VornWaitForever);
    canary->state = false;
    canary->hit_count = 0;
    vorn_mutex_release(canary->lock);
}

void ble_debug_canary_test(BleDebugCanary* canary, void* context) {
    vorn_check(canary != NULL);
    vorn_mutex_acquire(canary->lock, VornWaitForever);
    if (ble_debug_canary_fires(canary) && canary->callback != NULL) canary->callback(context);
    vorn_mutex_release(canary->lock);
}

void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...) {
    vorn_check(canary != NULL);
    vorn_mutex_acquire(canary->lock, VornWaitForever);
    if (ble_debug_canary_fires(canary)) {
        char text[96];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        VORN_LOG_W(tag, "%s", text);
    }
    vorn_mutex_release(canary->lock);
}
