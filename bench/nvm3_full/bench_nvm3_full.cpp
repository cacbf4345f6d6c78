// 16-byte writes over 20 keys, in simulated time, with the store empty and then with live data filling
// 87 % of the room for records: each repack of the oldest page then copies the live records it holds to
// the head, so a fuller store repacks more often and copies more each time. Run by hand:
// build/sim/bench/nvm3_full/bench_nvm3_full.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "kernel.h"
#include "netproc/netproc.h"
#include "nvm.h"
#include "nvm3/nvm3.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "vorn_test.h"
#include "nvm_bench.h"

namespace {

// Records are a 16-byte header and the data; four of the five 8 KiB pages hold records (one is the
// reserve), each after a 16-byte page header.
constexpr uint32_t kRecordHeader = 16;
constexpr uint32_t kRoom = 4 * (NVM3_PAGE_SIZE - 16);
constexpr uint32_t kSmall = 16;
constexpr uint32_t kLarge = 1024;
constexpr uint32_t kKeys = 20;
constexpr uint32_t kWrites = 2000;
constexpr uint32_t kFillKeys = 0x20000;

// Writes objects that stay live until the live records (the working keys' included) fill the given
// share of the room: 1 KiB objects first, 16-byte ones for the rest. Returns the bytes of live records.
uint32_t fill(Nvm* nvm, uint32_t percent) {
    static uint8_t data[kLarge];
    uint32_t live = kKeys * (kRecordHeader + kSmall);
    const uint32_t goal = kRoom / 100 * percent;
    uint32_t key = kFillKeys;
    for (uint32_t size : {kLarge, kSmall}) {
        while (live + kRecordHeader + size <= goal) {
            memset(data, int(key), size);
            vorn_check(nvm_write(nvm, key++, data, size));
            live += kRecordHeader + size;
        }
    }
    return live;
}

// 16-byte writes per second over kKeys keys, in simulated time.
double small_writes_per_s(Nvm* nvm) {
    uint8_t data[kSmall];
    for (uint32_t k = 0; k < kKeys; ++k) vorn_check(nvm_write(nvm, 0x10000 + k, data, sizeof data));
    const uint32_t start = vorn_get_tick();
    for (uint32_t i = 0; i < kWrites; ++i) {
        memset(data, int(i), sizeof data);
        vorn_check(nvm_write(nvm, 0x10000 + i % kKeys, data, sizeof data));
    }
    return kWrites * 1000.0 / (vorn_get_tick() - start);
}

}  // namespace

int main() {
    vorn_test_run([] {
        Nvm* nvm = nvm_bench_start();
        printf(
            "object store, 16-byte writes over %u keys, simulated time (1 ms per flash command, +30 ms "
            "per 4 KiB sector erase):\n",
            kKeys);
        for (uint32_t percent : {0u, 87u}) {
            const uint32_t live = percent == 0 ? kKeys * (kRecordHeader + kSmall) : fill(nvm, percent);
            const double rate = small_writes_per_s(nvm);
            printf("  live records %5u of %u bytes (%4.1f %%): %.0f writes/s\n", live, kRoom,
                   live * 100.0 / kRoom, rate);
            vorn_check(nvm_erase_all(nvm));
        }
        netproc_stop();
    });
    return 0;
}
