/*
 * Maps a preset's number to its period and functions; the entries must follow StatusLightsPreset's
 * order.
 */
#include "status_lights_preset_defs.h"

#include <stddef.h>

const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount] = {
    NULL,
    &status_lights_preset_static_color,
    &status_lights_preset_fade,
    &status_lights_preset_rainbow_gradient,
    &status_lights_preset_blink,
};
