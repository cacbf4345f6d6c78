#include "test_services.h"

#include "thread.h"

// Placeholders until the services are written: they idle.
int32_t test_echo_srv(void* context) {
    (void)context;
    for (;;) (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
}

int32_t test_lights_srv(void* context) {
    (void)context;
    for (;;) (void)vorn_thread_flags_wait(1, VornFlagWaitAny, VornWaitForever);
}
