// Host buffers anywhere in the simulator's address space reach the uDMA model: below 4 GiB a buffer is its
// own bus address, above it the bus hands out an alias that the model resolves back.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "dma_test_completion.h"
#include "hal_board.h"
#include "sim_bus/bus.h"
#include "sim_models/udma.h"
#include "vorn_hal_dma.h"
#include "vorn_test.h"

namespace {

constexpr uint32_t kWindow = SimBusDmaAliasWindow;
constexpr uint64_t kAliasEnd = uint64_t(SimBusDmaAliasBase) + uint64_t(kWindow) * SimBusDmaAliasWindows;
constexpr unsigned kChannel = 5;
constexpr uint8_t kGuard = 0xEE;
constexpr size_t kGuardBytes = 16;

// Host memory above 4 GiB holding three whole aligned 16 MiB host windows. Never unmapped, so no later
// mapping takes over host addresses the alias table already knows.
struct HighMemory {
    uint8_t* window[3];
};

void map_high_memory(HighMemory* memory) {
    void* p = mmap(nullptr, size_t(4) * kWindow, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const uintptr_t first = (uintptr_t(p) + kWindow - 1) & ~uintptr_t(kWindow - 1);
    ASSERT_GT(first, uintptr_t(0xFFFFFFFFu)) << "the test needs host memory above 4 GiB";
    for (int i = 0; i < 3; ++i) memory->window[i] = reinterpret_cast<uint8_t*>(first + i * kWindow);
}

bool in_alias_range(uint32_t address) {
    return address >= SimBusDmaAliasBase && address < kAliasEnd;
}

// Copies count elements of 1 << width bytes from memory to memory on one channel, its request always on.
void dma_copy(const void* src, void* dst, uint32_t count, VornHalDmaDataWidth width) {
    DmaTestCompletion done;
    vorn_hal_dma_set_callback(kChannel, dma_test_count_completion, &done);
    const VornHalDmaAddressIncrement increment = VornHalDmaAddressIncrement(width);
    const VornHalDmaTransfer transfer = {vorn_hal_dma_bus_address(src),
                                         vorn_hal_dma_bus_address(dst),
                                         count,
                                         VornHalDmaTransferTypeSimple,
                                         width,
                                         increment,
                                         width,
                                         increment};
    vorn_hal_dma_init_channel(kChannel, &transfer);
    sim_udma_request(kChannel, true);
    dma_test_wait_for(done, 1);
    sim_udma_request(kChannel, false);
    vorn_hal_dma_set_callback(kChannel, nullptr, nullptr);
    EXPECT_EQ(done.calls, 1);
}

// Fills src with a pattern and the destination and its guard bytes with kGuard, copies by DMA, and checks
// that exactly the destination changed, to the pattern.
void check_copy(uint8_t* src, uint8_t* dst, uint32_t count, VornHalDmaDataWidth width) {
    const size_t bytes = size_t(count) << width;
    for (size_t i = 0; i < bytes; ++i) src[i] = uint8_t(i * 13 + 7);
    memset(dst - kGuardBytes, kGuard, bytes + 2 * kGuardBytes);
    dma_copy(src, dst, count, width);
    EXPECT_EQ(memcmp(dst, src, bytes), 0);
    for (size_t i = 0; i < kGuardBytes; ++i) {
        EXPECT_EQ(dst[-1 - ptrdiff_t(i)], kGuard) << "before the destination, byte " << i;
        EXPECT_EQ(dst[bytes + i], kGuard) << "after the destination, byte " << i;
    }
}

alignas(4) uint8_t g_low[3][64 + 2 * kGuardBytes];  // static data: below 4 GiB in the non-PIE build

uint8_t* low_buffer(int i) {
    return g_low[i] + kGuardBytes;
}

TEST(VornHalDmaAlias, PointersRoundTripThroughTheirBusAddresses) {
    HighMemory high;
    ASSERT_NO_FATAL_FAILURE(map_high_memory(&high));
    uint8_t stack_buffer[16];  // a host thread's stack
    struct Case {
        const char* what;
        const uint8_t* pointer;
    };
    const Case cases[] = {
        {"static buffer", low_buffer(0)},
        {"start of a host window", high.window[0]},
        {"last byte of a host window", high.window[0] + kWindow - 1},
        {"host window that follows an aliased one", high.window[1] + 3},
        {"middle of a host window", high.window[2] + kWindow / 2},
        {"stack buffer", stack_buffer},
        {"descriptor table", reinterpret_cast<const uint8_t*>(vorn_hal_dma_descriptor)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uintptr_t host = uintptr_t(c.pointer);
        const uint32_t bus = vorn_hal_dma_bus_address(c.pointer);
        if (host <= 0xFFFFFFFFu) {
            EXPECT_EQ(bus, host);
        } else {
            EXPECT_TRUE(in_alias_range(bus)) << std::hex << bus;
        }
        EXPECT_EQ(sim_bus_dma_memory(bus, 1), c.pointer);
        // A buffer's later bytes follow on the bus, also into the next host window.
        EXPECT_EQ(uintptr_t(sim_bus_dma_memory(bus + 4096, 4)), host + 4096);
        EXPECT_EQ(vorn_hal_dma_bus_address(c.pointer), bus) << "the alias is kept";
    }
    // Buffers in one host window share its alias window, as far apart on the bus as in host memory.
    const uint32_t first = vorn_hal_dma_bus_address(high.window[0] + 100);
    const uint32_t second = vorn_hal_dma_bus_address(high.window[0] + 5000);
    EXPECT_EQ(second - first, 4900u);
}

TEST(VornHalDmaAlias, TransfersReachHostMemoryAnywhere) {
    HighMemory high;
    HighMemory fresh;  // windows no alias has been made for yet
    ASSERT_NO_FATAL_FAILURE(map_high_memory(&high));
    ASSERT_NO_FATAL_FAILURE(map_high_memory(&fresh));
    struct Case {
        const char* what;
        uint8_t* src;
        uint8_t* dst;
        uint32_t count;
        VornHalDmaDataWidth width;
        const void* aliased_first;  // a pointer given a bus address before the transfer's own, or null
    };
    const Case cases[] = {
        {"static buffer into high memory", low_buffer(0), high.window[0] + 0x100, 64, VornHalDmaDataWidth8,
         nullptr},
        {"high memory into a static buffer", high.window[0] + 0x200, low_buffer(1), 64, VornHalDmaDataWidth8,
         nullptr},
        {"words across a host window boundary", low_buffer(2), high.window[1] - 8, 4, VornHalDmaDataWidth32,
         nullptr},
        {"both sides across host window boundaries", high.window[1] - 5, high.window[2] - 3, 16,
         VornHalDmaDataWidth8, nullptr},
        {"across a boundary whose upper window was aliased first", low_buffer(0), fresh.window[1] - 8, 32,
         VornHalDmaDataWidth8, fresh.window[1] + 64},
        {"halfwords between two high buffers", fresh.window[2] + 0x40, high.window[2] + 0x1000, 20,
         VornHalDmaDataWidth16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn_test_run([&] {
            hal_board_reset();
            vorn_hal_dma_init_early();
            if (c.aliased_first != nullptr) (void)vorn_hal_dma_bus_address(c.aliased_first);
            check_copy(c.src, c.dst, c.count, c.width);
        });
    }
}

// The link service receives by DMA into a frame inside its heap object: with the sanitizer's allocator
// above 4 GiB that once failed the driver's bus address check as soon as a host connected.
TEST(VornHalDmaAlias, FirmwareHeapBlockTakesPartInTransfers) {
    vorn_test_run([] {
        hal_board_reset();
        vorn_hal_dma_init_early();
        const size_t size = 200 + 2 * kGuardBytes;
        uint8_t* block = static_cast<uint8_t*>(malloc(size));
        ASSERT_NE(block, nullptr);
        check_copy(low_buffer(0), block + kGuardBytes, 50, VornHalDmaDataWidth32);
        check_copy(block + kGuardBytes, low_buffer(1), 64, VornHalDmaDataWidth8);
        free(block);
    });
}

TEST(VornHalDmaAlias, AccessesThatWouldMissTheirBufferAreBusFaults) {
    static HighMemory high;
    ASSERT_NO_FATAL_FAILURE(map_high_memory(&high));
    struct Case {
        const char* what;
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {"a transfer running past the successor window",
         [] {
             static uint8_t source[16];
             const VornHalDmaTransfer t = {vorn_hal_dma_bus_address(source),
                                           vorn_hal_dma_bus_address(high.window[0]) + 2 * kWindow - 8,
                                           16,
                                           VornHalDmaTransferTypeSimple,
                                           VornHalDmaDataWidth8,
                                           VornHalDmaAddressIncrement8,
                                           VornHalDmaDataWidth8,
                                           VornHalDmaAddressIncrement8};
             vorn_hal_dma_init_channel(kChannel, &t);
         },
         "runs past the end of alias window"},
        {"an element across the end of the successor window",
         [] { (void)sim_bus_dma_read(vorn_hal_dma_bus_address(high.window[0]) + 2 * kWindow - 2, 4); },
         "runs past the end of alias window"},
        {"an alias window not in use",
         [] { sim_bus_dma_write(SimBusDmaAliasBase + (SimBusDmaAliasWindows - 1) * kWindow, 0, 4); },
         "not in use"},
        {"a low run into the alias range", [] { (void)sim_bus_dma_memory(SimBusDmaAliasBase - 4, 8); },
         "runs into the DMA alias range"},
        {"host memory inside the alias range",
         [] { (void)vorn_hal_dma_bus_address(reinterpret_cast<void*>(uintptr_t(SimBusDmaAliasBase + 16))); },
         "inside the DMA alias range"},
        {"a model window over the alias range",
         [] {
             const SimBusRegion region = {"stray", 0xB0000000u, 0x100,  SimBusWidth32,
                                          nullptr, nullptr,     nullptr};
             sim_bus_map(&region);
         },
         "overlaps the DMA alias range"},
        {"more host windows than alias windows",
         [] {
             // Addresses only: no memory is touched before the table runs out.
             for (uintptr_t i = 0; i <= SimBusDmaAliasWindows / 2; ++i)
                 (void)vorn_hal_dma_bus_address(
                     reinterpret_cast<void*>(uintptr_t(0x500000000000u) + i * kWindow));
         },
         "no DMA alias window left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VornTestDeath death = vorn_test_run_death([&] {
            hal_board_reset();
            vorn_hal_dma_init_early();
            c.body();
        });
        EXPECT_NE(death.status, 0);
        EXPECT_NE(death.log.find(c.message), std::string::npos) << death.log;
    }
}

}  // namespace
