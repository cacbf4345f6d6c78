// "IntercomHeartbeatSrv": a heartbeat, then 5000 ms, for ever. The period is
// that plus the wait for the transmit slot. Heartbeats from the host are not
// watched: the transmit watchdog is the link's only liveness check.

#include "intercom_i.h"

#include "check.h"
#include "kernel.h"

#define INTERCOM_HEARTBEAT_STACK_SIZE 768u

int32_t intercom_heartbeat_thread(void* context) {
    vorn_check(context != NULL);
    Intercom* intercom = (Intercom*)context;
    for (;;) {
        intercom_meta_send_heartbeat(intercom);
        vorn_delay_ms(INTERCOM_HEARTBEAT_PERIOD_MS);
    }
}

void intercom_start_heartbeat_thread(Intercom* intercom) {
    vorn_check(intercom != NULL);
    VornThread* thread = vorn_thread_alloc_service("IntercomHeartbeatSrv", INTERCOM_HEARTBEAT_STACK_SIZE,
                                                   intercom_heartbeat_thread, intercom);
    vorn_thread_start(thread);
}
