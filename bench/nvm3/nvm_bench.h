// The object store as both object-store benchmarks start it: the simulator's flash in memory, the network
// processor running, the store's start-up hook in its thread and the "wifi" record it waits for.
#pragma once

#include "check.h"
#include "netproc/netproc.h"
#include "nvm.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"

inline int32_t nvm_bench_hook(void*) {
    nvm_on_system_start();
    return 0;
}

// Call inside vorn_test_run; netproc_stop() ends it.
inline Nvm* nvm_bench_start(void) {
    sim_flash_open_memory();
    vorn_record_init();
    VornThread* thread = vorn_thread_alloc_ex("Hook thread", 2048, nvm_bench_hook, nullptr);
    vorn_thread_start(thread);
    netproc_reset();
    vorn_check(netproc_start());
    static uint8_t wifi;
    vorn_record_create("wifi", &wifi);
    return static_cast<Nvm*>(vorn_record_open("nvm"));
}
