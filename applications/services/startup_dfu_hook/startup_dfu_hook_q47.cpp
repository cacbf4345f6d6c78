// The firmware-update indication at start-up. Everything runs in the hook's
// own thread; the two callbacks run in other threads (the input service's for
// events, the link status writer's for the status) and only set thread flags.
//
// Input events flow only once the input service's channel is open, that is
// after the link is up: a release of Start before then cannot end the
// warning, and in DfuEnter only the link does.

#include "startup_dfu_hook_i.h"

#include "check.h"
#include "record.h"
#include "thread.h"

namespace {

const Color kAmber = {0, 165, 255, 255};
const Color kRed = {0, 0, 255, 255};
const Color kOff = {0, 0, 0, 255};

}  // namespace

void startup_dfu_hook_on_system_start(void) {
    StartupDfuHook hook;
    startup_dfu_hook_construct(&hook);
    if (startup_dfu_hook_should_run(&hook)) startup_dfu_hook_run(&hook);
    startup_dfu_hook_teardown(&hook);
}

void startup_dfu_hook_construct(StartupDfuHook* hook) {
    vorn_check(hook != NULL);
    hook->input = (Input*)vorn_record_open(INPUT_RECORD);
    hook->intercom = (Intercom*)vorn_record_open("intercom");
    hook->status_lights = (StatusLights*)vorn_record_open(STATUS_LIGHTS_RECORD);
    hook->input_events = (VornPubSub*)vorn_record_open(INPUT_EVENTS_RECORD);
    void* self = (void*)vorn_thread_get_current_id();
    hook->input_events_subscription =
        vorn_pubsub_subscribe(hook->input_events, startup_dfu_hook_input_events_callback, self);
    hook->intercom_state_subscription = vorn_state_subscribe(intercom_get_state(hook->intercom),
                                                             startup_dfu_hook_intercom_state_callback, self);
}

bool startup_dfu_hook_should_run(StartupDfuHook* hook) {
    vorn_check(hook != NULL);
    return (input_get_absolute_state(hook->input).buttons & InputButtonMaskStart) != 0;
}

void startup_dfu_hook_run(StartupDfuHook* hook) {
    StartupDfuHookState state = StartupDfuHookStateDfuWarn;
    while (state != StartupDfuHookStateExit) state = startup_dfu_hook_step(hook, state);
}

StartupDfuHookState startup_dfu_hook_step(StartupDfuHook* hook, StartupDfuHookState state) {
    vorn_check(hook != NULL);
    switch (state) {
        case StartupDfuHookStateDfuWarn: {
            status_lights_run_preset(hook->status_lights, StatusLightsPresetBlink, kAmber);
            const uint32_t flags =
                vorn_thread_flags_wait(StartupDfuHookFlagAny, VornFlagWaitAny, STARTUP_DFU_HOOK_WARN_MS);
            return (flags & VornFlagError) != 0 ? StartupDfuHookStateDfuEnter : StartupDfuHookStateAbort;
        }
        case StartupDfuHookStateDfuEnter:
            status_lights_run_preset(hook->status_lights, StatusLightsPresetStaticColor, kRed);
            // By design without limit: red stays for as long as the link is not up.
            (void)vorn_thread_flags_wait(StartupDfuHookFlagIntercomSync, VornFlagWaitAny, VornWaitForever);
            return StartupDfuHookStateAbort;
        case StartupDfuHookStateAbort:
            status_lights_run_preset(hook->status_lights, StatusLightsPresetOff, kOff);
            return StartupDfuHookStateExit;
        default:
            vorn_crash("Invalid StartupDfuHookState value");
    }
}

void startup_dfu_hook_teardown(StartupDfuHook* hook) {
    vorn_check(hook != NULL);
    vorn_pubsub_unsubscribe(hook->input_events, hook->input_events_subscription);
    vorn_state_unsubscribe(hook->intercom_state_subscription);
    vorn_record_close(INPUT_RECORD);
    vorn_record_close(INPUT_EVENTS_RECORD);
    vorn_record_close("intercom");
    vorn_record_close(STATUS_LIGHTS_RECORD);
}

void startup_dfu_hook_input_events_callback(const void* message, void* context) {
    vorn_check(message != NULL && context != NULL);
    const InputCommonEvent* event = (const InputCommonEvent*)message;
    if (event->device == InputDeviceButton && event->button.button == InputButtonStart &&
        event->button.action == InputActionRelease)
        (void)vorn_thread_flags_set((VornThreadId)context, StartupDfuHookFlagStartRelease);
}

void startup_dfu_hook_intercom_state_callback(const void* value, void* context) {
    vorn_check(value != NULL && context != NULL);
    if (*(const IntercomStatus*)value == IntercomStatusOk)
        (void)vorn_thread_flags_set((VornThreadId)context, StartupDfuHookFlagIntercomSync);
}
