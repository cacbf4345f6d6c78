// The firmware's entry: the runtime before the scheduler, the early hardware
// sequence, the "Init" thread, the scheduler. "Init" runs the second hardware
// sequence and the system start-up, then stays as the thread reaper.
#include <stdint.h>

#include "check.h"
#include "log.h"
#include "mellrax.h"
#include "thread.h"
#include "vorn.h"
#include "vorn_hal.h"

namespace {

constexpr uint32_t kInitStackBytes = 1024;

int32_t init_task(void* context) {
    (void)context;
    vorn_hal_init();
    mellrax_init();
    vorn_background();
    return 0;
}

}  // namespace

int main() {
    vorn_init();
    vorn_log_set_level(VornLogLevelDebug);
    vorn_hal_init_early();
    VornThread* init = vorn_thread_alloc_ex("Init", kInitStackBytes, init_task, nullptr);
    vorn_thread_start(init);
    vorn_run();
    vorn_crash("Kernel is Dead");
}

// abort() is the runtime's on the chip (check.cpp) and the simulator's on the
// host: either way a library that gives up crashes with "AbortHandler".
