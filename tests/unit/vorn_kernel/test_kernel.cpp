// The runtime's layer over the scheduler: delays, the scheduler lock, the
// interrupt-context test and the critical section, in stepped time.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <signal.h>

#include <thread>
#include <vector>

#include "FreeRTOS.h"
#include "semphr.h"
#include "task.h"

#include "critical.h"
#include "kernel.h"
#include "memmgr.h"
#include "thread.h"
#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_cortex.h"
#include "vorn_test.h"

namespace {

constexpr uint64_t kCyclesPerMs = 180000;

// Runs handler in interrupt line `line` at the given level, taken at once.
void run_in_interrupt(int32_t line, uint32_t level, VcpuHandler handler) {
    vcpu_set_vector(line, handler);
    vcpu_nvic_set_priority(line, level << 2);
    vcpu_nvic_enable(line);
    vcpu_nvic_set_pending(line);
}

void init_vcpu_without_scheduler() {
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = VcpuClockStepped;
    config.core_clock_hz = 180000000;
    vcpu_init(&config);
    SystemCoreClock = 180000000;
    vorn_hal_cortex_init_early();
}

}  // namespace

TEST(KernelDelay, ThreadDelaysInTicks) {
    struct {
        uint32_t ms;
        uint32_t ticks;
    } cases[] = {{1, 2}, {10, 11}, {1000, 1001}};
    vorn_test_run([&]() {
        for (const auto& c : cases) {
            uint32_t start = vorn_get_tick();
            vorn_delay_ms(c.ms);
            EXPECT_EQ(vorn_get_tick() - start, c.ticks) << c.ms;
        }
        uint32_t start = vorn_get_tick();
        vorn_delay_ms(0);
        EXPECT_EQ(vorn_get_tick(), start);
    });
}

// The two largest values are the kernel's own "for ever" forms and pass
// through unchanged: adding the rounding tick would wrap 0xFFFFFFFF to 0, a
// yield that returns at once.
TEST(KernelDelay, LargestValuesPassThroughAndSleep) {
    static volatile int woke;
    static uint32_t ms;
    for (uint32_t value : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        woke = 0;
        ms = value;
        vorn_test_run([]() {
            static StaticTask_t tcb;
            static StackType_t stack[256];
            TaskHandle_t sleeper = xTaskCreateStatic(
                [](void*) {
                    vorn_delay_ms(ms);
                    woke = 1;
                    vTaskSuspend(nullptr);
                },
                "Sleeper", 256, nullptr, 17, stack, &tcb);
            vorn_delay_ms(5000);
            EXPECT_EQ(woke, 0) << ms;
            EXPECT_EQ(eTaskGetState(sleeper), eBlocked) << ms;
        });
    }
}

TEST(KernelDelay, ZeroYieldsToATaskOfEqualPriority) {
    static volatile int other_ran;
    other_ran = 0;
    vorn_test_run([]() {
        static StaticTask_t tcb;
        static StackType_t stack[256];
        xTaskCreateStatic(
            [](void*) {
                other_ran = 1;
                vTaskSuspend(nullptr);
            },
            "Other", 256, nullptr, 16, stack, &tcb);
        EXPECT_EQ(other_ran, 0);
        vorn_delay_ms(0);
        EXPECT_EQ(other_ran, 1);
    });
}

TEST(KernelDelay, SpinsBeforeTheSchedulerAndInInterrupts) {
    SimChildResult r = sim_child_run(
        []() {
            init_vcpu_without_scheduler();
            uint64_t start = vcpu_cycles();
            vorn_delay_ms(5);
            uint64_t spun = vcpu_cycles() - start;
            printf("spun %llu\n", static_cast<unsigned long long>(spun));
            // A spin far beyond the cycle counter's bound is cut into seconds.
            start = vcpu_cycles();
            vorn_delay_ms(30000);
            printf("long %llu\n", static_cast<unsigned long long>(vcpu_cycles() - start));
            _exit(spun >= 5 * kCyclesPerMs && spun < 6 * kCyclesPerMs ? 0 : 1);
        },
        // The 30 s spin takes about 2.5 s of host time alone; a busy
        // two-core machine can stretch that far past the default guard.
        300000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("long 54"), std::string::npos) << r.output;  // 30 s = 5.4e12 cycles

    static uint64_t isr_spin;
    static uint32_t isr_tick_before, isr_tick_after;
    vorn_test_run([]() {
        run_in_interrupt(4, 6, []() {
            uint64_t start = vcpu_cycles();
            vorn_delay_ms(0);
            isr_tick_before = vorn_get_tick();
            vorn_delay_ms(2);
            isr_tick_after = vorn_get_tick();
            isr_spin = vcpu_cycles() - start;
        });
    });
    EXPECT_GE(isr_spin, 2 * kCyclesPerMs);
    EXPECT_LT(isr_spin, 3 * kCyclesPerMs);
    // SysTick ranks below the handler: no tick is taken during its spin.
    EXPECT_EQ(isr_tick_after, isr_tick_before);
}

// A thread that polls without blocking, by yielding or by a microsecond spin,
// at a high priority: the tick and a higher-priority thread still run and
// simulated time moves on, in stepped and in paced time. The radio tools
// and the Wi-Fi scan wait poll this way.
TEST(KernelDelay, SpinningThreadLetsTimeAndHigherThreadsRun) {
    static volatile uint32_t higher_runs;
    static volatile bool spinning;
    struct {
        bool stepped;
        bool yield;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& c : cases) {
        static bool use_yield;
        use_yield = c.yield;
        higher_runs = 0;
        uint32_t spun_ticks = 0;
        VornTestOptions options;
        options.stepped = c.stepped;
        options.priority = 27;
        vorn_test_run(
            [&]() {
                static StaticTask_t tcb;
                static StackType_t stack[256];
                spinning = true;
                xTaskCreateStatic(
                    [](void*) {
                        while (spinning) {
                            vorn_delay_ms(4);  // every 5 ticks
                            higher_runs = higher_runs + 1;
                        }
                        vTaskSuspend(nullptr);
                    },
                    "SdkHigh", 256, nullptr, 28, stack, &tcb);
                const uint32_t start = vorn_get_tick();
                while (vorn_get_tick() - start < 100) {
                    if (use_yield) {
                        vorn_thread_yield();
                    } else {
                        vorn_delay_us(50);
                    }
                }
                spun_ticks = vorn_get_tick() - start;
                spinning = false;
            },
            options);
        const char* name = c.stepped ? (c.yield ? "stepped, yield" : "stepped, spin")
                                     : (c.yield ? "paced, yield" : "paced, spin");
        EXPECT_GE(spun_ticks, 100u) << name;
        // Paced time follows the host clock: on a busy host it advances in jumps of several ticks, and a
        // wake-up due inside a jump is taken at its end, so fewer periods fit in the 100 ticks. That the
        // higher thread runs at all is the point there; the exact count is checked in stepped time.
        EXPECT_GE(higher_runs, c.stepped ? 18u : 5u) << name;
        EXPECT_LE(higher_runs, 21u) << name;
    }
}

// Stepped time: when every task waits without a time-out and nothing is
// scheduled, the test fails at once with a report naming the tasks, instead
// of hanging. A host thread that raises an interrupt in time is no deadlock.
TEST(KernelIdle, WaitThatNothingCanEndIsReportedAsADeadlock) {
    VornTestOptions options;
    options.deadlock_wait_ms = 300;
    VornTestDeath death = vorn_test_run_death(
        []() {
            static StaticSemaphore_t storage;
            SemaphoreHandle_t never = xSemaphoreCreateBinaryStatic(&storage);
            vorn_delay_ms(20);
            xSemaphoreTake(never, portMAX_DELAY);
        },
        options);
    EXPECT_EQ(death.status, 128 + SIGABRT) << death.log;
    EXPECT_NE(death.log.find("vcpu: deadlock at cycle"), std::string::npos) << death.log;
    EXPECT_NE(death.log.find("\"Test\" priority 16, blocked"), std::string::npos) << death.log;
    EXPECT_NE(death.log.find("\"(-_-)\" priority 0, running"), std::string::npos) << death.log;

    static volatile bool woken;
    woken = false;
    // The host thread's 50 ms sleep can take far longer on a loaded machine; the wait ends at its
    // interrupt, so a long bound costs nothing.
    options.deadlock_wait_ms = 10000;
    vorn_test_run(
        []() {
            static StaticSemaphore_t storage;
            static SemaphoreHandle_t given;
            given = xSemaphoreCreateBinaryStatic(&storage);
            vcpu_set_vector(5, []() {
                BaseType_t higher = pdFALSE;
                xSemaphoreGiveFromISR(given, &higher);
                portYIELD_FROM_ISR(higher);
            });
            vcpu_nvic_set_priority(5, 6 << 2);
            vcpu_nvic_enable(5);
            std::thread host([]() {
                usleep(50000);
                vcpu_irq_raise(5);
            });
            xSemaphoreTake(given, portMAX_DELAY);
            woken = true;
            host.join();
        },
        options);
    EXPECT_TRUE(woken);
}

TEST(KernelDelay, DelayTickIsFatalWhereNothingMaySleep) {
    struct {
        const char* name;
        std::function<void()> action;
        const char* origin;
    } cases[] = {
        {"interrupt", [] { run_in_interrupt(4, 6, [] { vorn_delay_tick(1); }); }, "[ISR TIMER2] "},
        {"masked",
         [] {
             vcpu_set_primask(1);
             vorn_delay_tick(1);
         },
         "[Test] "},
    };
    for (const auto& c : cases) {
        VornTestDeath death = vorn_test_run_death(c.action);
        EXPECT_EQ(death.status, 3) << c.name << death.log;
        EXPECT_NE(death.log.find(std::string("[CRASH]") + c.origin + "vorn_check failed"), std::string::npos)
            << c.name << death.log;
    }
}

TEST(KernelLock, LockAndRestoreTable) {
    SimChildResult before = sim_child_run([]() {
        init_vcpu_without_scheduler();
        _exit(vorn_kernel_lock() == -1 && vorn_kernel_restore_lock(0) == -1 ? 0 : 1);
    });
    EXPECT_EQ(before.exit_status, 0) << before.output;

    vorn_test_run([]() {
        EXPECT_EQ(vorn_kernel_lock(), 0);
        EXPECT_FALSE(vorn_kernel_is_running());
        EXPECT_EQ(vorn_kernel_lock(), 1);  // already suspended: no new level
        EXPECT_EQ(vorn_kernel_restore_lock(0), 0);
        EXPECT_TRUE(vorn_kernel_is_running());
        EXPECT_EQ(vorn_kernel_restore_lock(7), -1);
        EXPECT_EQ(vorn_kernel_restore_lock(0), 0);  // running already: nothing to resume
        EXPECT_TRUE(vorn_kernel_is_running());

        // The nested pattern of the chip SDK's adapter leaves the scheduler running.
        int32_t outer = vorn_kernel_lock();
        int32_t inner = vorn_kernel_lock();
        EXPECT_EQ(vorn_kernel_restore_lock(inner), 1);
        EXPECT_EQ(vorn_kernel_restore_lock(outer), 0);
        EXPECT_TRUE(vorn_kernel_is_running());

        // restore(1) on a running scheduler suspends it.
        EXPECT_EQ(vorn_kernel_restore_lock(1), 1);
        EXPECT_FALSE(vorn_kernel_is_running());
        EXPECT_EQ(vorn_kernel_restore_lock(0), 0);
    });
}

TEST(KernelContext, IsIrqOrMasked) {
    SimChildResult before = sim_child_run([]() {
        init_vcpu_without_scheduler();
        bool unmasked = vorn_kernel_is_irq_or_masked();
        vcpu_set_primask(1);
        bool masked = vorn_kernel_is_irq_or_masked();
        _exit(!unmasked && !masked ? 0 : 1);
    });
    EXPECT_EQ(before.exit_status, 0) << "before the scheduler it is false whatever the mask";

    static bool in_isr;
    vorn_test_run([]() {
        EXPECT_FALSE(vorn_kernel_is_irq_or_masked());
        vcpu_set_primask(1);
        EXPECT_TRUE(vorn_kernel_is_irq_or_masked());
        vcpu_set_primask(0);
        run_in_interrupt(4, 6, [] { in_isr = vorn_kernel_is_irq_or_masked(); });
        EXPECT_TRUE(in_isr);
    });
}

TEST(KernelCritical, InterruptSectionRestoresTheMaskItFound) {
    static uint32_t inside, after;
    vorn_test_run([]() {
        run_in_interrupt(4, 6, [] {
            vcpu_set_basepri(0x20);
            __VornCriticalInfo info = __vorn_critical_enter();
            inside = vcpu_get_basepri();
            __vorn_critical_exit(info);
            after = vcpu_get_basepri();
            vcpu_set_basepri(0);
        });
    });
    EXPECT_EQ(inside, VORN_KERNEL_BASEPRI_CEILING);
    EXPECT_EQ(after, 0x20u);
}

// Handlers must not allocate: the order is kept in a fixed array.
struct Order {
    int items[8];
    int count;
    void add(int v) {
        items[count++] = v;
    }
    std::vector<int> get() const {
        return std::vector<int>(items, items + count);
    }
};

TEST(KernelCritical, HoldsOffKernelLevelsButNotHigherOnes) {
    static Order order;
    order.count = 0;
    vorn_test_run([]() {
        vcpu_set_vector(4, [] { order.add(5); });
        vcpu_nvic_set_priority(4, 5 << 2);
        vcpu_nvic_enable(4);
        vcpu_set_vector(5, [] { order.add(4); });
        vcpu_nvic_set_priority(5, 4 << 2);
        vcpu_nvic_enable(5);

        VORN_CRITICAL_ENTER();
        {
            VORN_CRITICAL_ENTER();  // nests
            vcpu_nvic_set_pending(4);
            vcpu_nvic_set_pending(5);
            order.add(0);
            VORN_CRITICAL_EXIT();
        }
        order.add(1);  // still inside the outer section
        VORN_CRITICAL_EXIT();
        order.add(2);
    });
    EXPECT_EQ(order.get(), (std::vector<int>{4, 0, 1, 5, 2}));
}

TEST(KernelCritical, YieldInsideASectionHappensAtExit) {
    static Order order;
    order.count = 0;
    vorn_test_run([]() {
        static StaticTask_t tcb;
        static StackType_t stack[256];
        VORN_CRITICAL_ENTER();
        xTaskCreateStatic(
            [](void*) {
                order.add(1);
                vTaskSuspend(nullptr);
            },
            "High", 256, nullptr, 20, stack, &tcb);
        order.add(0);
        VORN_CRITICAL_EXIT();
        order.add(2);
    });
    EXPECT_EQ(order.get(), (std::vector<int>{0, 1, 2}));
}

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t**, StackType_t**, configSTACK_DEPTH_TYPE*);
extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t**, StackType_t**, configSTACK_DEPTH_TYPE*);

TEST(KernelStart, KernelTasksTakeTheirMemoryFromTheHeap) {
    SimChildResult r = sim_child_run([]() {
        init_vcpu_without_scheduler();
        vPortFree(pvPortMalloc(8));
        size_t before = memmgr_get_free_heap();
        StaticTask_t* tcb[2];
        StackType_t* stack[2];
        configSTACK_DEPTH_TYPE depth[2];
        vApplicationGetIdleTaskMemory(&tcb[0], &stack[0], &depth[0]);
        vApplicationGetTimerTaskMemory(&tcb[1], &stack[1], &depth[1]);
        size_t tcb_block = (sizeof(StaticTask_t) + 8 + 7) & ~static_cast<size_t>(7);
        size_t drop = before - memmgr_get_free_heap();
        printf("drop %zu, depths %u %u\n", drop, unsigned(depth[0]), unsigned(depth[1]));
        _exit(drop == 2 * (2048 + 8) + 2 * tcb_block && depth[0] == 512 && depth[1] == 512 ? 0 : 1);
    });
    EXPECT_EQ(r.exit_status, 0) << r.output;
}
