// The hue circle at a low, fixed value, one hue step each 16 ms (4096 ms a
// cycle). The colour it is started with is not used.
#include <stdlib.h>

#include "status_lights_preset_defs.h"

namespace {

typedef struct {
    ColorHsv color;
} RainbowGradient;

void* rainbow_gradient_alloc(const Color* color) {
    (void)color;
    RainbowGradient* instance = (RainbowGradient*)malloc(sizeof(RainbowGradient));
    instance->color = ColorHsv{0, 255, 16, 0};
    return instance;
}

void rainbow_gradient_free(void* instance) {
    free(instance);
}

void rainbow_gradient_run(void* instance, Color* out) {
    RainbowGradient* rainbow = (RainbowGradient*)instance;
    rainbow->color.h = (uint8_t)(rainbow->color.h + 1);
    *out = color_hsv_to_rgb(rainbow->color);
}

}  // namespace

const StatusLightsPresetBase status_lights_preset_rainbow_gradient = {
    16,
    rainbow_gradient_alloc,
    rainbow_gradient_free,
    rainbow_gradient_run,
};
