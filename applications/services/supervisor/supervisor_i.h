#pragma once

// The service "Supervisor": polled health checks once a second; more than
// ten failures with no 10 s quiet spell between them stop the system.

#include <stdbool.h>
#include <stdint.h>

#include "event_loop.h"
#include "event_loop_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SUPERVISOR_TAG "Supervisor"
#define SUPERVISOR_POLL_INTERVAL_MS 1000u
#define SUPERVISOR_COOLDOWN_MS 10000u
#define SUPERVISOR_ERROR_THRESHOLD 10u
#define SUPERVISOR_SIGN_INPUT_SIZE 256u

typedef struct {
    VornEventLoop* event_loop;
    VornEventLoopTimer* poll_timer;
    VornEventLoopTimer* cooldown_timer;
    uint32_t error_count;
} Supervisor;

typedef struct {
    const char* name;
    bool (*handler)(void);
} SupervisorPolledHealthCheck;

int32_t supervisor_srv(void* context);
/** Waits for record "wifi" (the network processor's owner) and starts the poll. */
Supervisor* supervisor_alloc(void);
void supervisor_poll_timer_callback(void* context);
void supervisor_cooldown_timer_callback(void* context);
/** The device key signs: healthy, or no device key at all. */
bool supervisor_is_tls_crypto_healthy(void);

#ifdef __cplusplus
}
#endif
