// The firmware's formatting engine against the C library's snprintf on the
// same formats.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include "printf_tiny.h"

namespace {

// Both engines write here from the start on each call, so no result outlives the next; the longest
// case, text, gives 42 characters plus the terminator, so nothing is truncated.
char buffer[128];

// The first item is pasted into function names, so it must be a unique, bare identifier; the
// arguments must match their conversions, hence the ul suffixes for %lu and %08lx.
#define FORMAT_CASES(X)                                                     \
    X(text, "%s [%s] %s", "12345", "Wifi", "connected to the access point") \
    X(integers, "%lu %5d %08lx %u", 123456789ul, -42, 0xdeadbeeful, 7u)     \
    X(floats, "%f %.3f %e", 3.14159, -2.5, 12345.678)

// DoNotOptimize uses the returned length, so the compiler can't discard the call as unused.
#define DEFINE_CASE(name, ...)                                                       \
    void engine_##name(benchmark::State& state) {                                    \
        for (auto _ : state) {                                                       \
            benchmark::DoNotOptimize(snprintf_(buffer, sizeof buffer, __VA_ARGS__)); \
        }                                                                            \
    }                                                                                \
    void libc_##name(benchmark::State& state) {                                      \
        for (auto _ : state) {                                                       \
            benchmark::DoNotOptimize(snprintf(buffer, sizeof buffer, __VA_ARGS__));  \
        }                                                                            \
    }                                                                                \
    BENCHMARK(engine_##name);                                                        \
    BENCHMARK(libc_##name);

// The text entry, for example, becomes engine_text and libc_text, registered one after the other.
FORMAT_CASES(DEFINE_CASE)

}  // namespace

// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
