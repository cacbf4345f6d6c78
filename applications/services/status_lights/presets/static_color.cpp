// One colour, written again every second.
#include <stdlib.h>

#include "status_lights_preset_defs.h"

namespace {

typedef struct {
    Color color;
} StaticColor;

void* static_color_alloc(const Color* color) {
    StaticColor* instance = (StaticColor*)malloc(sizeof(StaticColor));
    instance->color = *color;
    return instance;
}

void static_color_free(void* instance) {
    free(instance);
}

void static_color_run(void* instance, Color* out) {
    *out = ((StaticColor*)instance)->color;
}

}  // namespace

// Steps only repeat the stored colour. A new brightness need not wait up to a second for one,
// since the service puts the active colour out again itself.
const StatusLightsPresetBase status_lights_preset_static_color = {
    1000,
    static_color_alloc,
    static_color_free,
    static_color_run,
};
