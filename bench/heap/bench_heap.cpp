// The firmware heap against the host's malloc on the same sequences: pairs of
// allocate and free, and a fragmentation run of mixed sizes with frees out of
// order. The firmware heap zeroes on both allocation and release, so it does
// more work per byte by design.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <random>
#include <vector>

#include "memmgr.h"

namespace {

using AllocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);

void* host_malloc(size_t size) {
    return malloc(size);
}
void host_free(void* p) {
    free(p);
}

template <AllocFn A, FreeFn F>
void pairs(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = A(size);
        benchmark::DoNotOptimize(p);
        F(p);
    }
}

// A fixed pseudo-random plan: sizes 8..512, a live set of 256 blocks, each
// step frees a random live block and allocates a new one in its place.
template <AllocFn A, FreeFn F>
void fragmentation(benchmark::State& state) {
    std::mt19937 rng(1234);
    std::vector<size_t> sizes(4096);
    std::vector<size_t> victims(4096);
    for (size_t i = 0; i < sizes.size(); i++) {
        sizes[i] = 8 + rng() % 505;
        victims[i] = rng() % 256;
    }
    std::vector<void*> live(256);
    for (size_t i = 0; i < live.size(); i++) live[i] = A(sizes[i]);
    size_t step = 0;
    for (auto _ : state) {
        size_t v = victims[step % victims.size()];
        F(live[v]);
        live[v] = A(sizes[step % sizes.size()]);
        step++;
    }
    for (void* p : live) F(p);
    state.counters["largest_free_after"] = static_cast<double>(memmgr_heap_get_max_free_block());
}

}  // namespace

BENCHMARK_TEMPLATE(pairs, pvPortMalloc, vPortFree)->Arg(16)->Arg(256)->Arg(1500);
BENCHMARK_TEMPLATE(pairs, host_malloc, host_free)->Arg(16)->Arg(256)->Arg(1500);
BENCHMARK_TEMPLATE(fragmentation, pvPortMalloc, vPortFree);
BENCHMARK_TEMPLATE(fragmentation, host_malloc, host_free);

BENCHMARK_MAIN();
