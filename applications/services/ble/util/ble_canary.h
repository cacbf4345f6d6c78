#pragma once

// A debug canary: a test point that fires once until re-armed (HitOnce) or every time (HitAlways), so a
// noisy path can log its first occurrence per connection only.

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BleCanaryType;
enum {
    BleCanaryTypeHitOnce = 0,
    BleCanaryTypeHitAlways = 1,
};

typedef void (*BleDebugCanaryCallback)(void* context);

typedef struct BleDebugCanary BleDebugCanary;

BleDebugCanary* ble_debug_canary_alloc(BleCanaryType type);
void ble_debug_canary_set_hit_callback(BleDebugCanary* canary, BleDebugCanaryCallback callback);
/** Re-arms it: not fired, count 0. */
void ble_debug_canary_reset(BleDebugCanary* canary);
/** Calls the callback with context when it fires. */
void ble_debug_canary_test(BleDebugCanary* canary, void* context);
/** Logs the text as one Warn line with tag when it fires. */
void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
