#pragma once

// Starts what the build-time tables hold: every service as a service thread,
// every start-up hook in a "Hook thread" of its own that frees itself once its
// hook has returned and the reaper has deleted its task. Run from "Init".

#include "applications.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Starts every service of the service table, in table order. */
void run_all_services(void);
/** Starts one service: a service thread of the row's name, application id and
 * stack, priority Normal. It must never return. */
void run_service(const MellraxInternalApplication* service);

/** Starts every hook of the hook table, in table order; waits for none. */
void run_all_startup_hooks(void);
/** Starts one hook in a new "Hook thread" with the row's stack size. */
void run_startup_hook(const MellraxInternalOnStartHook* hook);
/** Body of a "Hook thread": calls the row's hook; returns 0. */
int32_t startup_hook_thread_callback(void* context);
/** Frees a "Hook thread" once the reaper has stopped it. */
void startup_hook_thread_state_callback(VornThread* thread, VornThreadState state, void* context);

#ifdef __cplusplus
}
#endif
