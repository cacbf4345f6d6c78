// A triangle of brightness, 1 up to 128 and back to 0, a step each 10 ms
// (2560 ms a cycle). Each channel shows the level when its component is 128 or
// more and stays dark otherwise: the colour picks the channels, not their mix.
#include <stdlib.h>

#include "status_lights_preset_defs.h"

namespace {

constexpr uint32_t kRise = 128;

typedef struct {
    uint8_t tick;
    Color color;
} Fade;

void* fade_alloc(const Color* color) {
    Fade* instance = (Fade*)malloc(sizeof(Fade));
    instance->tick = 0;
    instance->color = *color;
    return instance;
}

void fade_free(void* instance) {
    free(instance);
}

void fade_run(void* instance, Color* out) {
    Fade* fade = (Fade*)instance;
    const uint32_t t = fade->tick;
    fade->tick = (uint8_t)(t + 1);
    const uint32_t level = t < kRise ? t + 1 : 255 - t;
    out->r = (uint8_t)((fade->color.r >> 7) * level);
    out->g = (uint8_t)((fade->color.g >> 7) * level);
    out->b = (uint8_t)((fade->color.b >> 7) * level);
}

}  // namespace

const StatusLightsPresetBase status_lights_preset_fade = {
    10,
    fade_alloc,
    fade_free,
    fade_run,
};
