// The colour and darkness in turn, 500 ms each, starting with the colour.
#include <stdlib.h>

#include "status_lights_preset_defs.h"

namespace {

typedef struct {
    Color color;
    // True after a step that wrote the colour, so the next one writes dark. Starting at false
    // makes the first step show the colour.
    bool is_on;
} Blink;

void* blink_alloc(const Color* color) {
    Blink* instance = (Blink*)malloc(sizeof(Blink));
    // Copied, because the pointer leads into a command that lives only for the service's callback.
    instance->color = *color;
    instance->is_on = false;
    return instance;
}

void blink_free(void* instance) {
    free(instance);
}

void blink_run(void* instance, Color* out) {
    Blink* blink = (Blink*)instance;
    *out = blink->is_on ? Color{0, 0, 0, 255} : blink->color;
    blink->is_on = !blink->is_on;
}

}  // namespace

const StatusLightsPresetBase status_lights_preset_blink = {
    500,
    blink_alloc,
    blink_free,
    blink_run,
};
