#include "test_applications.h"

#include "FreeRTOS.h"
#include "task.h"

#include "kernel.h"
#include "log.h"
#include "record.h"
#include "thread.h"

namespace {

// Set by the releasing hook, polled by the waiting one: the two meet only
// when they run at the same time.
bool g_peer_released = false;

int32_t test_service_run(void) {
    VornThreadId self = vorn_thread_get_current_id();
    VORN_LOG_I("TestSrv", "%s running as %s", pcTaskGetName(self), vorn_thread_get_appid(self));
    for (;;) {
        (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
    }
}

}  // namespace

int32_t test_service_first(void* context) {
    (void)context;
    return test_service_run();
}

int32_t test_service_second(void* context) {
    // The releasing hook waits for this record, so the hooks meet only once
    // the start-up has set up the records and this service runs.
    static int ready = 1;
    vorn_record_create("test_second", &ready);
    (void)context;
    return test_service_run();
}

int32_t test_service_third(void* context) {
    (void)context;
    return test_service_run();
}

void test_hook_wait_for_peer(void) {
    VornThreadId self = vorn_thread_get_current_id();
    VORN_LOG_I("TestHook", "%s %s %lu", pcTaskGetName(self), vorn_thread_get_appid(self),
               (unsigned long)vorn_thread_get_stack_size(vorn_thread_get_current()));
    for (uint32_t waited = 0; waited < 1000; waited++) {
        if (__atomic_load_n(&g_peer_released, __ATOMIC_ACQUIRE)) {
            VORN_LOG_I("TestHook", "Peer released");
            return;
        }
        vorn_delay_tick(1);
    }
    VORN_LOG_I("TestHook", "Peer missing");
}

void test_hook_release_peer(void) {
    (void)vorn_record_open("test_second");
    __atomic_store_n(&g_peer_released, true, __ATOMIC_RELEASE);
}

void test_command_echo(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)context;
    vorn_thread_stdout_write(vorn_string_get_cstr(args), vorn_string_size(args));
    vorn_thread_stdout_write("\r\n", 2);
}
