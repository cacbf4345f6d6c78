#pragma once

// The status-lights service "StatusLightsSrv": one light pattern (a preset)
// at a time on the RGB status light, animated by a timer, every colour scaled
// by a global brightness on a gamma curve. The host drives it on channel
// StatusLights once the link is up; the firmware's own users call
// status_lights_run_preset at any time, with the object of record
// "status_lights".

#include <stdint.h>

#include "color.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_LIGHTS_RECORD "status_lights"

typedef uint8_t StatusLightsPreset;
enum {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetsCount = 5,
};

typedef struct StatusLights StatusLights;

/** Thread body of "StatusLightsSrv" (1024-byte stack); never returns. */
int32_t status_lights_srv(void* context);

/** Queues a RunPreset for the service, waiting without limit for room in its
 * queue; the preset starts (or restarts, when it already runs) from its first
 * step with the colour. Off stops the outputs. Any thread.
 * Fatal: a null instance, a preset above StatusLightsPresetBlink. */
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color);

#ifdef __cplusplus
}
#endif
