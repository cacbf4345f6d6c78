/*
 * Declares the preset descriptions and the table that finds them by number.
 */
#pragma once

// The presets by StatusLightsPreset; Off has no entry (null).

#include "status_lights.h"
#include "status_lights_preset.h"

#ifdef __cplusplus
extern "C" {
#endif

// Namespace-scope const objects are internal to their source in C++ unless declared extern first,
// so the defining sources must include these lines.
extern const StatusLightsPresetBase status_lights_preset_static_color;
extern const StatusLightsPresetBase status_lights_preset_fade;
extern const StatusLightsPresetBase status_lights_preset_rainbow_gradient;
extern const StatusLightsPresetBase status_lights_preset_blink;

extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];

#ifdef __cplusplus
}
#endif
