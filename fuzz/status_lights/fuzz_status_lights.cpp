// Fuzz target "status_lights": the StatusLights channel's messages, through the service's own receive
// callback and queue callback, on the virtual CPU in the thread that owns the service (fuzz_service_thread.h;
// its loop is not run: the harness calls the loop's callback for each message it queued, as the loop would).
//
// The PWM calls are wrapped at link time and recorded. Checked for each message: one of another size than
// the 6-byte command, an unknown command, a preset above the last or a brightness above 100 is refused and
// changes nothing (the preset, its state, the colour, the brightness, the light); an accepted one does what
// it says: SetBrightness sets brightness/100 and shows the colour again if a preset runs, RunPreset starts
// that preset (its first colour shown through the brightness curve) or, for Off, stops the light.
// Each input ends with Off, so a preset's state is freed (LeakSanitizer sees one left).
//
// Input: messages as fuzz/support/fuzz_frames.h describes.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_frames.h"
#include "fuzz_service_thread.h"
#include "intercom_i.h"
#include "message_queue.h"
#include "record.h"
#include "vorn_state.h"
#include "status_lights_i.h"
#include "status_lights_preset_defs.h"

namespace {

enum PwmCallKind { PwmStart, PwmStop, PwmRgb };
struct PwmCall {
    PwmCallKind kind;
    uint8_t r, g, b;
    bool operator==(const PwmCall& o) const {
        return kind == o.kind && (kind != PwmRgb || (r == o.r && g == o.g && b == o.b));
    }
};

Intercom g_intercom;
StatusLights* g_lights;
FuzzServiceThread* g_service;
std::vector<PwmCall> g_pwm;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_status_lights: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

struct Snapshot {
    const StatusLightsPresetBase* preset_api;
    bool running;
    Color colour;
    float brightness;
};

Snapshot snapshot() {
    return Snapshot{g_lights->preset_api, g_lights->preset_instance != nullptr, g_lights->active_color,
                    g_lights->brightness};
}

bool same(const Snapshot& a, const Snapshot& b) {
    return a.preset_api == b.preset_api && a.running == b.running &&
           memcmp(&a.colour, &b.colour, sizeof a.colour) == 0 &&
           (a.brightness == b.brightness || (isnan(a.brightness) && isnan(b.brightness)));
}

PwmCall rgb_of(Color colour, float brightness) {
    const Color shown = status_lights_apply_brightness(colour, brightness);
    return PwmCall{PwmRgb, shown.r, shown.g, shown.b};
}

// One message, as the link hands it over, then the loop's turn if it was queued.
void deliver(const FuzzFrame& frame) {
    const Snapshot before = snapshot();
    g_pwm.clear();
    status_lights_intercom_rx_callback(frame.data, frame.size, g_lights);
    const uint32_t queued = vorn_message_queue_get_count(g_lights->command_queue);
    if (queued > 1) fail("more than one command queued for one message", queued);
    if (queued == 1) status_lights_message_queue_callback(nullptr, g_lights);
    const Snapshot after = snapshot();

    StatusLightsCommand command;
    const bool sized = frame.size == sizeof command;
    if (sized) memcpy(&command, frame.data, sizeof command);
    if (queued != (sized ? 1u : 0u)) fail("a message of that size queued or not", frame.size);
    const bool run =
        sized && command.id == StatusLightsCommandIdRunPreset && command.preset < StatusLightsPresetsCount;
    const bool dim = sized && command.id == StatusLightsCommandIdSetBrightness &&
                     command.brightness <= STATUS_LIGHTS_BRIGHTNESS_MAX;
    if (!run && !dim) {
        if (!same(before, after) || !g_pwm.empty()) fail("a refused message changed the light", frame.size);
        return;
    }
    std::vector<PwmCall> expected;
    if (dim) {
        if (after.preset_api != before.preset_api || after.running != before.running ||
            memcmp(&after.colour, &before.colour, sizeof after.colour) != 0)
            fail("brightness changed the preset");
        if (after.brightness != float(command.brightness) * 0.01f) fail("brightness", command.brightness);
        if (after.preset_api != nullptr) expected.push_back(rgb_of(after.colour, after.brightness));
    } else {
        const StatusLightsPresetBase* api = status_lights_preset_list[command.preset];
        if (after.preset_api != api || after.running != (api != nullptr) ||
            after.brightness != before.brightness)
            fail("preset not started as asked", command.preset);
        if (api == nullptr) {
            expected.push_back(PwmCall{PwmStop, 0, 0, 0});
        } else {
            expected.push_back(PwmCall{PwmStart, 0, 0, 0});
            expected.push_back(rgb_of(after.colour, after.brightness));
        }
    }
    if (!(g_pwm == expected)) fail("the light's calls", g_pwm.size());
}

}  // namespace

extern "C" {

void __wrap_vorn_hal_pwm_start(void) {
    g_pwm.push_back(PwmCall{PwmStart, 0, 0, 0});
}

void __wrap_vorn_hal_pwm_stop(void) {
    g_pwm.push_back(PwmCall{PwmStop, 0, 0, 0});
}

void __wrap_vorn_hal_pwm_set_rgb(uint8_t r, uint8_t g, uint8_t b) {
    g_pwm.push_back(PwmCall{PwmRgb, r, g, b});
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_lights->active_color = Color{0, 0, 0, 0};  // what the last input's preset left
    g_service->run([&] {
        for (const FuzzFrame& frame : fuzz_frames_split(data, size, 256)) deliver(frame);
        const uint8_t off[sizeof(StatusLightsCommand)] = {StatusLightsCommandIdRunPreset,
                                                          StatusLightsPresetOff};
        deliver(FuzzFrame{off, sizeof off});
        const uint8_t full[sizeof(StatusLightsCommand)] = {StatusLightsCommandIdSetBrightness, 100};
        deliver(FuzzFrame{full, sizeof full});
    });
    return 0;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    // The link's record, as the service finds it; its status never turns Ok here, so the service opens no
    // channel and the harness stands in for the link's receive thread.
    vorn_record_init();
    g_intercom.state = vorn_state_alloc(sizeof(IntercomStatus));
    vorn_record_create("intercom", &g_intercom);
    g_service = new FuzzServiceThread("StatusLightsSrv", 4096);
    g_service->run([] { g_lights = status_lights_alloc(); });
    return 0;
}

}  // extern "C"
