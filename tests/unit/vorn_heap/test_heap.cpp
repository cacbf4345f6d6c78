// The heap: block sizes, splitting and merging, statistics, the C entry
// points and the failures that stop the system. Scenarios that need a fresh
// heap run in a child process, each with its own region.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>
#include <thread>

#include "FreeRTOS.h"
#include "task.h"

#include "memmgr.h"
#include "sim_bus/bus.h"
#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_memory.h"
#include "vorn_test.h"

namespace {

// The chip's region: 205,172 bytes whose start is only 4-byte aligned.
alignas(8) uint8_t chip_region[205172 + 4];

#define SCENARIO_CHECK(condition)                                          \
    do {                                                                   \
        if (!(condition)) {                                                \
            printf("check failed at line %d: %s\n", __LINE__, #condition); \
            fflush(stdout);                                                \
            _exit(1);                                                      \
        }                                                                  \
    } while (0)

// Runs body on a fresh heap over the chip's region, before any scheduler:
// the heap works there too.
void run_fresh_heap(const std::function<void()>& body) {
    SimChildResult r = sim_child_run([&]() {
        VcpuConfig config;
        vcpu_config_default(&config);
        config.clock_mode = VcpuClockStepped;
        vcpu_init(&config);
        vorn_hal_memory_sim_set_region(chip_region + 4, 205172);
        body();
    });
    EXPECT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_status, 0) << r.output;
}

uint32_t block_size_of(void* pointer) {
    return reinterpret_cast<uint32_t*>(pointer)[-1] & 0x7FFFFFFFu;
}

bool all_zero(const void* pointer, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    for (size_t i = 0; i < size; i++) {
        if (p[i] != 0) return false;
    }
    return true;
}

}  // namespace

TEST(Heap, SetUpGivesTheChipsFigures) {
    run_fresh_heap([]() {
        void* p = pvPortMalloc(1);
        vPortFree(p);
        SCENARIO_CHECK(memmgr_get_total_heap() == 205172);
        SCENARIO_CHECK(memmgr_get_free_heap() == 205160);
        SCENARIO_CHECK(memmgr_heap_get_max_free_block() == 205160);
        SCENARIO_CHECK(memmgr_get_minimum_free_heap() == 205160 - 16);
        SCENARIO_CHECK(memmgr_pool_get_free() == 0 && memmgr_pool_get_max_block() == 0);
    });
}

TEST(Heap, BlockSizesAlignmentAndZeroing) {
    run_fresh_heap([]() {
        struct {
            size_t request;
            uint32_t block;
        } cases[] = {{1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {1000, 1008}};
        vPortFree(pvPortMalloc(8));  // set the heap up
        for (const auto& c : cases) {
            size_t before = memmgr_get_free_heap();
            uint8_t* p = static_cast<uint8_t*>(pvPortMalloc(c.request));
            SCENARIO_CHECK((reinterpret_cast<uintptr_t>(p) & 7) == 0);
            SCENARIO_CHECK(block_size_of(p) == c.block);
            SCENARIO_CHECK(before - memmgr_get_free_heap() == c.block);
            SCENARIO_CHECK(all_zero(p, c.request));
            memset(p, 0xA5, c.request);
            vPortFree(p);
            SCENARIO_CHECK(memmgr_get_free_heap() == before);
            // Given back zeroed: the next block of the same size is clean.
            uint8_t* q = static_cast<uint8_t*>(pvPortMalloc(c.request));
            SCENARIO_CHECK(q == p && all_zero(q, c.request));
            vPortFree(q);
        }
    });
}

TEST(Heap, SplitsOnlyWhenMoreThanTwoHeadersRemain) {
    run_fresh_heap([]() {
        struct {
            size_t hole_payload;   // makes a free hole of payload + 8 bytes
            uint32_t taken_block;  // block an 8-byte request gets from it
            uint32_t free_drop;    // what the free bytes drop by
        } cases[] = {{32, 16, 16}, {24, 32, 32}};
        for (const auto& c : cases) {
            void* hole = pvPortMalloc(c.hole_payload);
            void* guard = pvPortMalloc(8);
            vPortFree(hole);
            size_t before = memmgr_get_free_heap();
            void* p = pvPortMalloc(8);
            SCENARIO_CHECK(p == hole);
            SCENARIO_CHECK(block_size_of(p) == c.taken_block);
            SCENARIO_CHECK(before - memmgr_get_free_heap() == c.free_drop);
            vPortFree(p);
            vPortFree(guard);
            SCENARIO_CHECK(memmgr_get_free_heap() == 205160);
        }
    });
}

// A block split in the middle of the free list leaves its tail in the block's place, in address order
// between the holes below and above it: first fit finds the tail before the higher hole, and every hole
// merges back when its neighbours are freed.
TEST(Heap, SplitTailKeepsTheBlocksPlaceInTheFreeList) {
    run_fresh_heap([]() {
        // Free holes of 24, 200 and 400 bytes, low to high, kept apart by guards.
        uint8_t* low = static_cast<uint8_t*>(pvPortMalloc(16));
        void* guard_low = pvPortMalloc(8);
        uint8_t* mid = static_cast<uint8_t*>(pvPortMalloc(192));
        void* guard_mid = pvPortMalloc(8);
        uint8_t* high = static_cast<uint8_t*>(pvPortMalloc(392));
        void* guard_high = pvPortMalloc(8);
        vPortFree(low);
        vPortFree(mid);
        vPortFree(high);
        const size_t free_holes = memmgr_get_free_heap();

        struct {
            size_t request;
            uint8_t* expected;  // where first fit must place it
        } cases[] = {
            {64, mid},        // skips the low hole, splits the middle one: a 128-byte tail is left
            {56, mid + 72},   // the tail, below the high hole; splits it again (64-byte tail)
            {40, mid + 136},  // the tail's tail, whole (a 48-byte block leaves 16 bytes: no split)
            {8, low},         // the low hole is still first
            {200, high},      // nothing below the high hole fits any more
        };
        void* taken[5];
        size_t i = 0;
        for (const auto& c : cases) {
            taken[i] = pvPortMalloc(c.request);
            SCENARIO_CHECK(taken[i] == c.expected);
            i++;
        }
        SCENARIO_CHECK(block_size_of(taken[2]) == 64);
        for (void* p : taken) vPortFree(p);
        SCENARIO_CHECK(memmgr_get_free_heap() == free_holes);
        vPortFree(guard_low);
        vPortFree(guard_high);
        vPortFree(guard_mid);
        SCENARIO_CHECK(memmgr_get_free_heap() == 205160);
        SCENARIO_CHECK(memmgr_heap_get_max_free_block() == 205160);
    });
}

TEST(Heap, NeighboursMergeInEitherOrder) {
    run_fresh_heap([]() {
        for (int order = 0; order < 2; order++) {
            void* a = pvPortMalloc(64);
            void* b = pvPortMalloc(64);
            void* guard = pvPortMalloc(8);
            size_t largest = memmgr_heap_get_max_free_block();
            vPortFree(order == 0 ? a : b);
            vPortFree(order == 0 ? b : a);
            // The two merged blocks come back as one 144-byte allocation.
            void* both = pvPortMalloc(136);
            SCENARIO_CHECK(both == a);
            vPortFree(both);
            vPortFree(guard);
            SCENARIO_CHECK(memmgr_heap_get_max_free_block() > largest);
            SCENARIO_CHECK(memmgr_heap_get_max_free_block() == 205160);
        }
    });
}

TEST(Heap, CEntryPoints) {
    run_fresh_heap([]() {
        memmgr_free(nullptr);

        char* p = static_cast<char*>(memmgr_realloc(nullptr, 10));
        SCENARIO_CHECK(p != nullptr && block_size_of(p) == 24);
        memcpy(p, "0123456789", 10);
        char* grown = static_cast<char*>(memmgr_realloc(p, 100));
        SCENARIO_CHECK(grown != p);  // the block always moves
        SCENARIO_CHECK(memcmp(grown, "0123456789", 10) == 0);
        SCENARIO_CHECK(all_zero(grown + 10, 90));
        char* shrunk = static_cast<char*>(memmgr_realloc(grown, 4));
        SCENARIO_CHECK(memcmp(shrunk, "0123", 4) == 0);
        SCENARIO_CHECK(memmgr_realloc(shrunk, 0) == nullptr);
        SCENARIO_CHECK(memmgr_get_free_heap() == 205160);

        uint32_t* words = static_cast<uint32_t*>(memmgr_calloc(4, sizeof(uint32_t)));
        SCENARIO_CHECK(block_size_of(words) == 24 && all_zero(words, 16));
        memmgr_free(words);

        char* copy = memmgr_strdup("kelu");
        SCENARIO_CHECK(strcmp(copy, "kelu") == 0 && block_size_of(copy) == 16);
        memmgr_free(copy);
        SCENARIO_CHECK(memmgr_get_free_heap() == 205160);
    });
}

TEST(Heap, FailuresStopTheSystem) {
    struct {
        const char* name;
        std::function<void()> action;
        const char* message;
    } cases[] = {
        {"zero bytes", [] { pvPortMalloc(0); }, "malloc(0)"},
        {"bit 31", [] { pvPortMalloc(0x80000000u); }, "out of memory"},
        {"more than free", [] { pvPortMalloc(0x7FFFFFF0u); }, "out of memory"},
        {"calloc over 32 bits", [] { memmgr_calloc(0x10000, 0x10001); }, "out of memory"},
        {"double free",
         [] {
             void* p = pvPortMalloc(8);
             vPortFree(p);
             vPortFree(p);
         },
         "FreeRTOS Assert"},
        {"block outside the region",
         [] {
             alignas(8) static uint32_t fake[4] = {0, 0x80000010u, 0, 0};
             vPortFree(&fake[2]);
         },
         "vorn_assert failed"},
        {"strdup of null", [] { memmgr_strdup(nullptr); }, "vorn_check failed"},
    };
    for (const auto& c : cases) {
        VornTestDeath death = vorn_test_run_death([&]() { c.action(); });
        EXPECT_EQ(death.status, 3) << c.name << "\n" << death.log;
        EXPECT_NE(death.log.find(std::string("[CRASH][Test] ") + c.message), std::string::npos)
            << c.name << "\n"
            << death.log;
    }
}

// Over-aligned objects (beyond the default new alignment: 8 on the chip, 16
// on the host) come from the firmware heap too, aligned as asked, and every
// form gives its block back whole.
#if !defined(KELU_SANITIZE)  // the sanitizers' allocator owns every allocation there
TEST(Heap, AlignedNewAndDeleteUseTheHeap) {
    struct alignas(128) A128 {
        uint8_t b[3];
    };
    struct alignas(32) A32 {
        uint8_t b[40];
    };
    struct alignas(64) A64 {
        uint8_t b[1];
    };
    struct alignas(256) A256 {
        uint8_t b[300];
    };
    bool routed = false;
    vorn_test_run([&]() {
        char* probe = new char;
        routed = memmgr_heap_owns(probe);
        delete probe;
    });
    ASSERT_TRUE(routed) << "new does not reach the firmware heap";
    vorn_test_run([]() {
        vPortFree(pvPortMalloc(8));
        const size_t baseline = memmgr_get_free_heap();
        auto check = [&](void* p, size_t align, const char* what) {
            EXPECT_TRUE(memmgr_heap_owns(p)) << what;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << what;
            EXPECT_LT(memmgr_get_free_heap(), baseline) << what;
        };
        A128* a128 = new A128;
        check(a128, 128, "alignas(128)");
        delete a128;
        A32* a32 = new A32[5];
        check(a32, 32, "alignas(32)[]");
        delete[] a32;
        A64* a64 = new (std::nothrow) A64;
        check(a64, 64, "alignas(64) nothrow");
        delete a64;
        A256* a256 = new (std::nothrow) A256[2];
        check(a256, 256, "alignas(256)[] nothrow");
        delete[] a256;
        void* raw = operator new(10, std::align_val_t(128));
        check(raw, 128, "operator new(10, 128)");
#if defined(__cpp_sized_deallocation)  // clang declares the sized forms only with -fsized-deallocation
        operator delete(raw, 10, std::align_val_t(128));
#else
        operator delete(raw, std::align_val_t(128));
#endif
        raw = operator new(10, std::align_val_t(8));  // the heap's own alignment
        check(raw, 8, "operator new(10, 8)");
        operator delete(raw, std::align_val_t(8));
        EXPECT_EQ(memmgr_get_free_heap(), baseline);
    });
}
#endif  // !KELU_SANITIZE

TEST(Heap, AllocationInAnInterruptStopsTheSystem) {
    VornTestDeath death = vorn_test_run_death([]() {
        vcpu_set_vector(4, []() { pvPortMalloc(8); });
        vcpu_nvic_set_priority(4, 6 << 2);
        vcpu_nvic_enable(4);
        vcpu_nvic_set_pending(4);
    });
    EXPECT_EQ(death.status, 3) << death.log;
    EXPECT_NE(death.log.find("[CRASH][ISR TIMER2] memmgt in ISR"), std::string::npos) << death.log;
}

// A std::thread started by firmware code frees its state block on its own host thread when it ends. The
// firmware heap's code must not run there (it would race the virtual CPU's scheduler lock and interrupt
// mask): the block waits and returns to the heap at the firmware's next allocator call.
TEST(Heap, BlockFreedByAHostThreadReturnsAtTheFirmwaresNextCall) {
    vorn_test_run([]() {
        void* block = calloc(1, 100);  // a 112-byte block
        if (!memmgr_heap_owns(block)) {
            free(block);
            printf("the sanitizer's allocator owns every block here\n");
            return;
        }
        std::thread host(free, block);
        const size_t started = memmgr_get_free_heap();
        host.join();
        EXPECT_EQ(memmgr_get_free_heap(), started);
        void* volatile next = malloc(8);  // a 16-byte block (volatile: the pair is not elided)
        EXPECT_GE(memmgr_get_free_heap(), started + 112 - 16);
        free(next);
    });
}

// A peripheral model behind a register: each write keeps a host block, as the PWM model's colour history
// does.
void* g_model_block = nullptr;
uint32_t model_read(void*, uint32_t, uint32_t) {
    return 0;
}
void model_write(void*, uint32_t, uint32_t, uint32_t) {
    g_model_block = malloc(4096);
}

TEST(Heap, ModelsBehindRegisterAccessesAllocateFromTheHostsHeap) {
    vorn_test_run([]() {
        void* probe = calloc(1, 8);  // zeroed: the owner check reads through a const pointer
        const bool routed = memmgr_heap_owns(probe);
        free(probe);
        if (!routed) {
            printf("the sanitizer's allocator owns every block here\n");
            return;
        }
        static const SimBusRegion region = {"alloc-model", 0x4FFF0000u, 0x100,  SimBusWidth32,
                                            model_read,    model_write, nullptr};
        sim_bus_map(&region);
        const size_t before = memmgr_get_free_heap();
        sim_bus_write(0x4FFF0000u, 1, 4);
        EXPECT_EQ(memmgr_get_free_heap(), before);
        ASSERT_NE(g_model_block, nullptr);
        EXPECT_FALSE(memmgr_heap_owns(g_model_block));
        free(g_model_block);
    });
}

TEST(Heap, ThreadTraceCountsBlocksStillHeld) {
    vorn_test_run([]() {
        VornThreadId self = xTaskGetCurrentTaskHandle();
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), SIZE_MAX);

        memmgr_heap_enable_thread_trace(self);
        void* a = pvPortMalloc(8);    // 16
        void* b = pvPortMalloc(100);  // 112
        void* c = pvPortMalloc(1);    // 16
        vPortFree(b);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 32u);
        vPortFree(a);
        vPortFree(c);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        memmgr_heap_disable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), SIZE_MAX);
    });
}

TEST(Heap, TraceMisuseStopsTheSystem) {
    VornTestDeath twice = vorn_test_run_death([]() {
        memmgr_heap_enable_thread_trace(xTaskGetCurrentTaskHandle());
        memmgr_heap_enable_thread_trace(xTaskGetCurrentTaskHandle());
    });
    EXPECT_NE(twice.log.find("vorn_check failed"), std::string::npos) << twice.log;
    VornTestDeath untraced =
        vorn_test_run_death([]() { memmgr_heap_disable_thread_trace(xTaskGetCurrentTaskHandle()); });
    EXPECT_NE(untraced.log.find("vorn_check failed"), std::string::npos) << untraced.log;
}
