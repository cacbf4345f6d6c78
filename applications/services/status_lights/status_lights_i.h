#pragma once

// The status-lights service's own structures and steps, shared with its tests.

#include <stdbool.h>
#include <stdint.h>

#include "event_loop.h"
#include "event_loop_timer.h"
#include "intercom.h"
#include "message_queue.h"
#include "status_lights.h"
#include "status_lights_preset.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_LIGHTS_QUEUE_DEPTH 8u
#define STATUS_LIGHTS_BRIGHTNESS_MAX 100u

enum {
    StatusLightsEventSyncDone = 1, /**< the link status is Ok */
};

typedef uint8_t StatusLightsCommandId;
enum {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
    StatusLightsCommandIdMax = 2,
};

/** One command, as the host sends it on channel StatusLights and as the
 * service queues it. */
typedef struct __attribute__((packed)) {
    StatusLightsCommandId id;
    union {
        StatusLightsPreset preset; /**< RunPreset */
        uint8_t brightness;        /**< SetBrightness: percent, 0..100 */
    };
    Color color; /**< RunPreset: b, g, r, a; ignored by SetBrightness */
} StatusLightsCommand;

struct StatusLights {
    VornEventLoop* event_loop;
    VornMessageQueue* command_queue; /**< StatusLightsCommand */
    VornEventLoopTimer* timer;       /**< the running preset's steps */
    Intercom* intercom;
    IntercomChannel* channel;                 /**< null until the link is up */
    void* preset_instance;                    /**< the running preset's state; null when none */
    const StatusLightsPresetBase* preset_api; /**< null for Off */
    Color active_color;                       /**< the last colour a preset produced, before brightness */
    float brightness;                         /**< 0.0 .. 1.0 */
};

/** The objects with no preset and full brightness, the loop's callbacks, the
 * link status followed, and record "status_lights" created. In the service
 * thread, which then runs the loop. */
StatusLights* status_lights_alloc(void);

void status_lights_event_callback(uint32_t events, void* context);
void status_lights_message_queue_callback(void* object, void* context);
void status_lights_intercom_rx_callback(const void* data, size_t size, void* context);
void status_lights_intercom_state_callback(const void* value, void* context);

void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command);
void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command);
/** One step of the running preset: the timer's callback, and the first step. */
void status_lights_run_pattern(void* context);

/** A component through the brightness curve: component x brightness^2.08,
 * rounded, within 0..255. */
uint8_t status_lights_scale_component(uint8_t component, float brightness);
Color status_lights_apply_brightness(Color color, float brightness);

#ifdef __cplusplus
}
#endif
