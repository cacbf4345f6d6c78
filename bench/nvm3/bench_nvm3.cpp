// Object store figures in simulated time: writes and reads per second for
// 16-byte and 1 KiB objects, and the longest single write (one that repacks
// a page). The store reaches flash through the simulated network
// processor's common-flash commands (a 1 ms round trip each) and its backend
// adds a sector erase's time, so the figures say how many commands each
// operation costs. Run by hand: build/sim/bench/nvm3/bench_nvm3.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "kernel.h"
#include "netproc/netproc.h"
#include "nvm.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "vorn_test.h"
#include "nvm_bench.h"

namespace {

struct Figures {
    double writes_per_s;
    double reads_per_s;
    uint32_t worst_write_ms;
    uint32_t writes;
};

Figures measure(Nvm* nvm, uint32_t size, uint32_t keys, uint32_t writes) {
    static uint8_t data[1024];
    Figures f = {};
    uint32_t start = vorn_get_tick();
    for (uint32_t i = 0; i < writes; ++i) {
        memset(data, int(i), size);
        const uint32_t before = vorn_get_tick();
        vorn_check(nvm_write(nvm, 0x10000 + i % keys, data, size));
        const uint32_t took = vorn_get_tick() - before;
        if (took > f.worst_write_ms) f.worst_write_ms = took;
    }
    f.writes_per_s = writes * 1000.0 / (vorn_get_tick() - start);
    start = vorn_get_tick();
    for (uint32_t i = 0; i < writes; ++i) vorn_check(nvm_read(nvm, 0x10000 + i % keys, data, size));
    f.reads_per_s = writes * 1000.0 / (vorn_get_tick() - start);
    f.writes = writes;
    vorn_check(nvm_erase_all(nvm));
    return f;
}

}  // namespace

int main() {
    vorn_test_run([] {
        Nvm* nvm = nvm_bench_start();
        const uint32_t commands = sim_flash_command_count();
        const Figures small = measure(nvm, 16, 20, 2000);
        const Figures large = measure(nvm, 1024, 20, 500);
        printf("object store, simulated time (1 ms per flash command, +30 ms per 4 KiB sector erase):\n");
        printf("  16-byte objects: %.0f writes/s, %.0f reads/s, worst write %u ms (%u writes over 20 keys)\n",
               small.writes_per_s, small.reads_per_s, small.worst_write_ms, small.writes);
        printf("  1 KiB objects:   %.0f writes/s, %.0f reads/s, worst write %u ms (%u writes over 20 keys)\n",
               large.writes_per_s, large.reads_per_s, large.worst_write_ms, large.writes);
        printf("  flash write and erase commands: %u\n", sim_flash_command_count() - commands);
        netproc_stop();
    });
    return 0;
}
