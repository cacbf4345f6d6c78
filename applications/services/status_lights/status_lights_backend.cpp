// Thread body of "StatusLightsSrv": commands from the firmware and the host
// through one queue, the running preset's steps on the loop's timer, and the
// three PWM duties. All preset and PWM work happens in this thread.
//
// The host's channel opens only once the link is up, so local users can run
// presets before it; the status callback, which runs in the thread that
// writes the link status, only raises a bit on this loop.

#include "status_lights_i.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "log.h"
#include "record.h"
#include "status_lights_preset_defs.h"
#include "vorn_hal_pwm.h"

#define STATUS_LIGHTS_TAG "StatusLights"

namespace {

// The receive callback compares the size and copies raw bytes, so padding or a widened field would
// make it drop the host's commands.
static_assert(sizeof(StatusLightsCommand) == 6, "the channel's record is 6 bytes");

// The gamma of the brightness curve; the float nearest 2.08.
constexpr float kGamma = 2.08f;

// active_color is kept unscaled and brightness is applied afresh on each output, so dimming and
// brightening again loses no colour precision.
void output(StatusLights* instance) {
    const Color shown = status_lights_apply_brightness(instance->active_color, instance->brightness);
    vorn_hal_pwm_set_rgb(shown.r, shown.g, shown.b);
}

// A null preset_instance means no preset is running, which makes a second stop harmless. The state
// is freed through preset_api, so this must run before that pointer is changed to the next preset.
void stop_preset(StatusLights* instance) {
    if (instance->preset_instance == NULL) return;
    // The timer goes first, so that no step can come for freed state.
    vorn_event_loop_timer_stop(instance->timer);
    instance->preset_api->free(instance->preset_instance);
    instance->preset_instance = NULL;
}

}  // namespace

StatusLights* status_lights_alloc(void) {
    StatusLights* instance = (StatusLights*)malloc(sizeof(StatusLights));
    instance->preset_instance = NULL;
    instance->preset_api = NULL;
    instance->active_color = Color{0, 0, 0, 0};
    instance->brightness = 1.0f;
    instance->channel = NULL;
    instance->event_loop = vorn_event_loop_alloc();
    vorn_event_loop_set_custom_event_callback(instance->event_loop, status_lights_event_callback, instance);
    instance->command_queue =
        vorn_message_queue_alloc(STATUS_LIGHTS_QUEUE_DEPTH, sizeof(StatusLightsCommand));
    vorn_event_loop_subscribe_message_queue(instance->event_loop, instance->command_queue,
                                            VornEventLoopEventIn, status_lights_message_queue_callback,
                                            instance);
    instance->timer = vorn_event_loop_timer_alloc(instance->event_loop, status_lights_run_pattern,
                                                  VornEventLoopTimerTypePeriodic, instance);
    // The loop, queue and timer exist by now, because the status callback raises its event on the
    // loop and may do so as soon as it is subscribed.
    instance->intercom = (Intercom*)vorn_record_open("intercom");
    (void)vorn_state_subscribe(intercom_get_state(instance->intercom), status_lights_intercom_state_callback,
                               instance);
    // Published last, so that whoever opens the record finds a queue ready to take commands.
    vorn_record_create(STATUS_LIGHTS_RECORD, instance);
    return instance;
}

int32_t status_lights_srv(void* context) {
    (void)context;
    StatusLights* instance = status_lights_alloc();
    vorn_event_loop_run(instance->event_loop);
    // The loop is not expected to end; if it does, the system stops rather than run on without the
    // service.
    vorn_crash("Fatal Error");
}

void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
    // A bad preset from the firmware's own code is fatal here, while the same number from the host
    // is logged and dropped when the command is handled.
    vorn_check(instance != NULL && preset < StatusLightsPresetsCount);
    StatusLightsCommand command = {};
    command.id = StatusLightsCommandIdRunPreset;
    command.preset = preset;
    command.color = color;
    vorn_check(vorn_message_queue_put(instance->command_queue, &command, VornWaitForever) == VornStatusOk);
}

void status_lights_intercom_state_callback(const void* value, void* context) {
    StatusLights* instance = (StatusLights*)context;
    vorn_check(instance != NULL && value != NULL);
    if (*(const IntercomStatus*)value == IntercomStatusOk)
        vorn_event_loop_set_custom_event(instance->event_loop, StatusLightsEventSyncDone);
}

void status_lights_event_callback(uint32_t events, void* context) {
    StatusLights* instance = (StatusLights*)context;
    vorn_check(instance != NULL);
    // The status may be written Ok more than once; the channel opens once.
    if ((events & StatusLightsEventSyncDone) == 0 || instance->channel != NULL) return;
    // The channel field is set and tested only in the service thread, so the check above needs no
    // lock.
    instance->channel = intercom_channel_open(instance->intercom, IntercomChannelIdStatusLights,
                                              status_lights_intercom_rx_callback, instance);
}

void status_lights_intercom_rx_callback(const void* data, size_t size, void* context) {
    StatusLights* instance = (StatusLights*)context;
    vorn_check(instance != NULL);
    if (size != sizeof(StatusLightsCommand)) {
        VORN_LOG_E(STATUS_LIGHTS_TAG, "Bad command size %u, dropped", (unsigned)size);
        return;
    }
    // Copied into a typed local, since data is plain bytes with no stated alignment.
    StatusLightsCommand command;
    memcpy(&command, data, sizeof command);
    vorn_check(vorn_message_queue_put(instance->command_queue, &command, VornWaitForever) == VornStatusOk);
}

void status_lights_message_queue_callback(void* object, void* context) {
    (void)object;
    StatusLights* instance = (StatusLights*)context;
    vorn_check(instance != NULL);
    StatusLightsCommand command;
    // No waiting: the loop calls this when the queue has a message, and this is its only reader,
    // so an empty queue here is fatal.
    vorn_check(vorn_message_queue_get(instance->command_queue, &command, 0) == VornStatusOk);
    switch (command.id) {
        case StatusLightsCommandIdRunPreset:
            status_lights_do_run_preset(instance, &command);
            break;
        case StatusLightsCommandIdSetBrightness:
            status_lights_do_set_brightness(instance, &command);
            break;
        default:
            VORN_LOG_E(STATUS_LIGHTS_TAG, "Unknown command %u, dropped", (unsigned)command.id);
            break;
    }
}

void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command) {
    vorn_check(instance != NULL && command != NULL);
    // Host commands reach the queue with only their size checked, so the number is tested before
    // it indexes the table. A bad one leaves the running preset untouched.
    if (command->preset >= StatusLightsPresetsCount) {
        VORN_LOG_E(STATUS_LIGHTS_TAG, "Bad preset %u, dropped", (unsigned)command->preset);
        return;
    }
    stop_preset(instance);
    instance->preset_api = status_lights_preset_list[command->preset];
    // Off has a null entry. preset_api then stays null, which tells the brightness command to
    // store its value without driving the outputs.
    if (instance->preset_api == NULL) {
        vorn_hal_pwm_stop();
        return;
    }
    vorn_hal_pwm_start();
    instance->preset_instance = instance->preset_api->alloc(&command->color);
    vorn_event_loop_timer_start(instance->timer, (uint32_t)instance->preset_api->period_ms);
    // The periodic timer first fires after a whole period, so the first step is made by hand;
    // blink would otherwise show its colour 500 ms late. The state must exist by now, as the step
    // checks for it.
    status_lights_run_pattern(instance);
}

void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command) {
    vorn_check(instance != NULL && command != NULL);
    if (command->brightness > STATUS_LIGHTS_BRIGHTNESS_MAX) {
        VORN_LOG_E(STATUS_LIGHTS_TAG, "Bad brightness %u, dropped", (unsigned)command->brightness);
        return;
    }
    instance->brightness = (float)command->brightness * 0.01f;
    // Shows the new level at once instead of at the preset's next step. The preset itself does not
    // advance.
    if (instance->preset_api != NULL) output(instance);
}

void status_lights_run_pattern(void* context) {
    StatusLights* instance = (StatusLights*)context;
    vorn_check(instance != NULL && instance->preset_instance != NULL);
    // Begins with the previous colour, so a field the preset does not write, such as alpha in
    // fade, keeps a defined value.
    Color next = instance->active_color;
    instance->preset_api->run(instance->preset_instance, &next);
    instance->active_color = next;
    output(instance);
}

uint8_t status_lights_scale_component(uint8_t component, float brightness) {
    if (component == 0) return 0;
    // Not above 0 (NaN included) is dark; above 1 is full.
    float b = brightness > 0.0f ? brightness : 0.0f;
    if (b > 1.0f) b = 1.0f;
    // The added half rounds to the nearest whole number. Component 255 at brightness 0.5 gives
    // about 60.3, plus 0.5, cut to 60; component 16 at 0.1 gives about 0.13 and ends at 0, so dim
    // colours can go fully dark.
    const float v = (float)component * powf(b, kGamma) + 0.5f;
    // Both limits come before the cast, because converting a float outside the range of uint8_t is
    // undefined. The negated test would also catch NaN.
    if (!(v > 0.0f)) return 0;
    if (v > 255.0f) return 255;
    return (uint8_t)v;
}

// Works on its own copy of the colour; alpha passes through unscaled, and the outputs do not use
// it.
Color status_lights_apply_brightness(Color color, float brightness) {
    color.r = status_lights_scale_component(color.r, brightness);
    color.g = status_lights_scale_component(color.g, brightness);
    color.b = status_lights_scale_component(color.b, brightness);
    return color;
}
