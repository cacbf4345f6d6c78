#pragma once

// The indication hook's own structures and steps, shared with its tests.

#include <stdbool.h>
#include <stdint.h>

#include "input.h"
#include "intercom.h"
#include "pubsub.h"
#include "startup_dfu_hook.h"
#include "status_lights.h"
#include "vorn_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/** How long the warning shows before the update is entered. */
#define STARTUP_DFU_HOOK_WARN_MS 3000u

/** Thread flags of the hook thread. */
enum {
    StartupDfuHookFlagStartRelease = 1, /**< Start was released */
    StartupDfuHookFlagIntercomSync = 2, /**< the link status is Ok */
    StartupDfuHookFlagAny = 3,
};

typedef uint8_t StartupDfuHookState;
enum {
    StartupDfuHookStateDfuWarn = 0,
    StartupDfuHookStateDfuEnter = 1,
    StartupDfuHookStateAbort = 2,
    StartupDfuHookStateExit = 3,
};

/** On the hook thread's stack. */
typedef struct {
    Input* input;
    Intercom* intercom;
    StatusLights* status_lights;
    VornPubSub* input_events;
    VornPubSubSubscription* input_events_subscription;
    VornStateSub* intercom_state_subscription;
} StartupDfuHook;

/** Opens the four records (each waits for its owner) and subscribes to the
 * input events and the link status, for the calling thread. */
void startup_dfu_hook_construct(StartupDfuHook* hook);
/** Whether Start is held. */
bool startup_dfu_hook_should_run(StartupDfuHook* hook);
/** The indication, from the warning to the lights off. */
void startup_dfu_hook_run(StartupDfuHook* hook);
/** One state's action; the state after it. Fatal: a state outside the table. */
StartupDfuHookState startup_dfu_hook_step(StartupDfuHook* hook, StartupDfuHookState state);
/** Both subscriptions ended, the four records closed. */
void startup_dfu_hook_teardown(StartupDfuHook* hook);

void startup_dfu_hook_input_events_callback(const void* message, void* context);
void startup_dfu_hook_intercom_state_callback(const void* value, void* context);

#ifdef __cplusplus
}
#endif
