/*
 * Turns the rows of the build-time tables into running threads, one thread per row, and returns
 * without waiting for them. No thread handle is kept: services are meant to run for good, while a
 * hook's thread is released by its own state callback once it has stopped.
 */
#include "svc_startup.h"

#include "check.h"
#include "log.h"

#define TAG "SvcStartup"

void run_service(const MellraxInternalApplication* service) {
    vorn_check(service != nullptr && service->app != nullptr);
    VORN_LOG_D(TAG, "Starting service %s", service->name);
    VornThread* thread = vorn_thread_alloc_service(service->name, service->stack_size, service->app, nullptr);
    // Set before the start, so the service's code runs under its application id from its first
    // instruction.
    vorn_thread_set_appid(thread, service->appid);
    vorn_thread_start(thread);
}

void run_all_services(void) {
    VORN_LOG_I(TAG, "Starting %d services", (int)MELLRAX_SERVICES_COUNT);
    for (size_t i = 0; i < MELLRAX_SERVICES_COUNT; i++) {
        run_service(&MELLRAX_SERVICES[i]);
    }
}

int32_t startup_hook_thread_callback(void* context) {
    const MellraxInternalOnStartHook* hook = static_cast<const MellraxInternalOnStartHook*>(context);
    // The context is the table row itself, passed with its const cast away; it is only read here.
    hook->callback();
    return 0;
}

// Runs in the reaper: after Stopped nobody touches the thread any more, so it
// is the one safe moment to free it.
void startup_hook_thread_state_callback(VornThread* thread, VornThreadState state, void* context) {
    (void)context;
    if (state == VornThreadStateStopped) vorn_thread_free(thread);
}

void run_startup_hook(const MellraxInternalOnStartHook* hook) {
    vorn_check(hook != nullptr && hook->callback != nullptr);
    // The table is constant data, so the row outlives the thread.
    VornThread* thread = vorn_thread_alloc_ex("Hook thread", hook->stack_size, startup_hook_thread_callback,
                                              const_cast<MellraxInternalOnStartHook*>(hook));
    // Must come before the start: a short hook could otherwise finish before the callback is in
    // place, and its thread would not be freed.
    vorn_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    vorn_thread_start(thread);
}

void run_all_startup_hooks(void) {
    VORN_LOG_I(TAG, "Running %d startup hooks", (int)MELLRAX_ON_SYSTEM_START_COUNT);
    for (size_t i = 0; i < MELLRAX_ON_SYSTEM_START_COUNT; i++) {
        run_startup_hook(&MELLRAX_ON_SYSTEM_START[i]);
    }
}
