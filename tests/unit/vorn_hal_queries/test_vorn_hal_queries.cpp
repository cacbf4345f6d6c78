// The board's answers to the runtime: the heap region and the empty pool, the heap-tracking mode, the
// boot mode, the kernel tick from the system tick, and the crash path's debug enable.
#include <gtest/gtest.h>

#include <string>

#include "FreeRTOS.h"
#include "task.h"

#include "memmgr.h"
#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_debug.h"
#include "vorn_hal_memory.h"
#include "vorn_hal_nvm.h"
#include "vorn_hal_os.h"
#include "vorn_test.h"

TEST(HalMemory, OneHeapRegionAndNoPool) {
    vorn_test_run([] {
        vorn_hal_memory_init();
        const VornHalMemoryRegion* heap = vorn_hal_memory_get_region(VornHalMemoryRegionIdHeap);
        ASSERT_NE(heap, nullptr);
        // The chip's 205,172 bytes, scaled for host code; like the chip's, the start is 4-aligned only.
        EXPECT_EQ(heap->size_bytes, 205172u * 8u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(heap->start) % 8u, 4u);
        EXPECT_EQ(vorn_hal_memory_get_region(0), heap);  // the same table entry each time
        EXPECT_EQ(vorn_hal_memory_alloc(16), nullptr);
        EXPECT_EQ(vorn_hal_memory_get_free(), 0u);
        EXPECT_EQ(vorn_hal_memory_max_pool_block(), 0u);
        EXPECT_EQ(vorn_hal_memory_get_heap_track_mode(), VornHalMemoryHeapTrackModeNone);
        // With no pool, the pool's users get heap blocks.
        void* object = memmgr_alloc_from_pool(64);
        EXPECT_TRUE(memmgr_heap_owns(object));
        EXPECT_EQ(memmgr_pool_get_free(), 0u);
        EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
        vPortFree(object);
    });
}

TEST(HalMemory, AnyOtherRegionIsFatal) {
    for (uint32_t index : {1u, 2u, 0xFFFFFFFFu}) {
        VornTestDeath death = vorn_test_run_death([&] { vorn_hal_memory_get_region(index); });
        EXPECT_EQ(death.status, 3) << index;
        EXPECT_NE(death.log.find("[CRASH][Test] vorn_check failed"), std::string::npos) << index << death.log;
    }
}

TEST(HalNvm, OneBootMode) {
    EXPECT_EQ(vorn_hal_nvm_get_boot_mode(), VornHalRtcBootModeDummy);
    EXPECT_EQ(static_cast<int>(VornHalRtcBootModeDummy), 0);
}

TEST(HalOs, InitLogsAndTheTickReachesTheKernelOnlyOnceItRuns) {
    // Before the scheduler: a tick changes nothing (and does not fault).
    SimChildResult before = sim_child_run([] {
        VcpuConfig config;
        vcpu_config_default(&config);
        config.clock_mode = VcpuClockStepped;
        vcpu_init(&config);
        const TickType_t start = xTaskGetTickCount();
        for (int i = 0; i < 5; i++) vorn_hal_os_tick();
        _exit(xTaskGetTickCount() == start && xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED ? 0 : 1);
    });
    EXPECT_TRUE(before.exited) << before.output;
    EXPECT_EQ(before.exit_status, 0) << before.output;

    static TickType_t suspended_count, resumed_count, start_count;
    vorn_test_run([] {
        vorn_hal_os_init();
        // While the scheduler is suspended the ticks are held and counted when it resumes.
        vTaskSuspendAll();
        start_count = xTaskGetTickCount();
        vorn_test_run_in_interrupt([] {
            for (int i = 0; i < 5; i++) vorn_hal_os_tick();
        });
        suspended_count = xTaskGetTickCount();
        (void)xTaskResumeAll();
        resumed_count = xTaskGetTickCount();
    });
    EXPECT_EQ(suspended_count, start_count);
    EXPECT_GE(resumed_count, start_count + 5);
    EXPECT_NE(vorn_test_log().find("[I][VornHalOs] \x1b[0mInit OK\r\n"), std::string::npos)
        << vorn_test_log();
}

TEST(HalDebug, EnableDoesNothing) {
    vorn_test_run([] {
        const uint32_t tick = xTaskGetTickCount();
        vorn_hal_debug_enable();
        EXPECT_EQ(xTaskGetTickCount(), tick);
        EXPECT_FALSE(vcpu_is_halted());
    });
}
