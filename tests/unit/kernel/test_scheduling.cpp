// Scheduling: deferred yields, preemption, time slicing, pended ticks, task states and statistics.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FreeRTOS.h"
#include "harness.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"
#include "vcpu/vcpu.h"

namespace {

// ---------------------------------------------------------------- deferred yields

// How the lower-priority caller wraps the notify that readies a higher-priority task.
enum class Deferral { None, CriticalSection, SchedulerSuspended, NestedCriticalAndSuspend, Isr };

struct DeferralCase {
    const char* name;
    Deferral deferral;
};

class DeferredYield : public ::testing::TestWithParam<DeferralCase> {};

TEST_P(DeferredYield, HigherPriorityTaskRunsWhenTheDeferralEnds) {
    const Deferral deferral = GetParam().deferral;
    bool ran = false;
    bool ran_inside = true;  // did the woken task run before the deferral ended?
    kt_run([&] {
        TaskHandle_t high = kt_spawn("High", 20, [&] {
            xTaskNotifyWaitIndexed(1, 0, 0, nullptr, portMAX_DELAY);
            ran = true;
        });
        auto notify = [&] { xTaskNotifyIndexed(high, 1, 1, eSetBits); };
        switch (deferral) {
            case Deferral::None:
                notify();
                ran_inside = ran;
                break;
            case Deferral::CriticalSection:
                taskENTER_CRITICAL();
                notify();
                ran_inside = ran;
                taskEXIT_CRITICAL();
                break;
            case Deferral::SchedulerSuspended:
                vTaskSuspendAll();
                notify();
                taskYIELD();
                ran_inside = ran;
                xTaskResumeAll();
                break;
            case Deferral::NestedCriticalAndSuspend:
                // The runtime's shape: suspension and its resume nested inside a critical section.
                taskENTER_CRITICAL();
                vTaskSuspendAll();
                notify();
                xTaskResumeAll();
                ran_inside = ran;
                taskEXIT_CRITICAL();
                break;
            case Deferral::Isr:
                kt_irq(2, 6, [&] {
                    BaseType_t woken = pdFALSE;
                    xTaskNotifyIndexedFromISR(high, 1, 1, eSetBits, &woken);
                    portYIELD_FROM_ISR(woken);
                    ran_inside = ran;
                });
                vcpu_nvic_set_pending(2);
                break;
        }
        EXPECT_TRUE(ran);
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_inside, deferral == Deferral::None);
}

INSTANTIATE_TEST_SUITE_P(Kernel, DeferredYield,
                         ::testing::Values(DeferralCase{"Immediate", Deferral::None},
                                           DeferralCase{"CriticalSection", Deferral::CriticalSection},
                                           DeferralCase{"SchedulerSuspended", Deferral::SchedulerSuspended},
                                           DeferralCase{"NestedCriticalAndSuspend",
                                                        Deferral::NestedCriticalAndSuspend},
                                           DeferralCase{"Isr", Deferral::Isr}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- preemption by the tick and by interrupts

TEST(KernelPreemption, BusyTasksOfEqualPriorityTakeTurnsAtEveryTick) {
    struct Slice {
        char task;
        TickType_t tick;
    };
    std::vector<Slice> slices;
    volatile bool stop = false;
    kt_run([&] {
        auto busy = [&](char me) {
            while (!stop) {
                // Preemptible code: the shared record needs a critical section, as on the chip.
                taskENTER_CRITICAL();
                if (slices.empty() || slices.back().task != me) slices.push_back({me, xTaskGetTickCount()});
                taskEXIT_CRITICAL();
                kt_work();
            }
        };
        kt_spawn("A", 5, [&] { busy('A'); });
        kt_spawn("B", 5, [&] { busy('B'); });
        vTaskDelay(10);
        stop = true;
    });
    // Neither calls the kernel, yet the CPU alternates between them at each tick.
    ASSERT_GE(slices.size(), 8u);
    for (size_t i = 1; i < slices.size(); ++i) {
        EXPECT_NE(slices[i].task, slices[i - 1].task);
        EXPECT_EQ(slices[i].tick, slices[i - 1].tick + 1) << "slice " << i;
    }
}

TEST(KernelPreemption, InterruptReadiesHigherPriorityTaskThatPreemptsABusyTask) {
    StaticSemaphore_t sem_buffer;
    uint64_t raised_at = 0, woken_at = 0;
    unsigned busy_loops_at_wake = 0;
    volatile unsigned busy_loops = 0;
    volatile bool stop = false;
    kt_run(
        [&] {
            SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&sem_buffer);
            kt_spawn("High", 20, [&] {
                xSemaphoreTake(sem, portMAX_DELAY);
                woken_at = vcpu_cycles();
                busy_loops_at_wake = busy_loops;
                stop = true;
            });
            kt_irq(3, 8, [&] {
                raised_at = vcpu_cycles();
                BaseType_t woken = pdFALSE;
                xSemaphoreGiveFromISR(sem, &woken);
                portYIELD_FROM_ISR(woken);
            });
            kt_irq_after(3, 3);
            while (!stop) {
                ++busy_loops;
                kt_work();
            }
        },
        5);
    ASSERT_NE(raised_at, 0u);
    EXPECT_GT(busy_loops_at_wake, 0u);
    // High ran straight after the handler, within a few safe points and long before the next tick.
    EXPECT_LT(woken_at - raised_at, uint64_t(kCyclesPerTick) / 10);
}

TEST(KernelPreemption, ThreadWakeOfHigherPriorityTaskPreemptsAtOnce) {
    std::vector<std::string> order;
    StaticQueue_t qb;
    uint32_t storage[4];
    kt_run(
        [&] {
            QueueHandle_t q =
                xQueueCreateStatic(4, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &qb);
            kt_spawn("Receiver", 7, [&] {
                uint32_t v;
                xQueueReceive(q, &v, portMAX_DELAY);
                order.push_back("received");
            });
            vTaskDelay(1);
            const uint32_t v = 1;
            order.push_back("sending");
            xQueueSendToBack(q, &v, 0);
            order.push_back("sent");
        },
        3);
    EXPECT_EQ(order, (std::vector<std::string>{"sending", "received", "sent"}));
}

TEST(KernelPreemption, WaitersWakeInPriorityOrderFifoAmongEquals) {
    std::vector<std::string> order;
    StaticQueue_t qb;
    uint8_t storage[8];
    kt_run(
        [&] {
            QueueHandle_t q = xQueueCreateStatic(8, 1, storage, &qb);
            for (auto [name, prio] :
                 {std::pair<const char*, UBaseType_t>{"A5", 5}, {"B7", 7}, {"C7", 7}, {"D6", 6}}) {
                kt_spawn(name, prio, [&, name = std::string(name)] {
                    uint8_t v;
                    xQueueReceive(q, &v, portMAX_DELAY);
                    taskENTER_CRITICAL();  // B7 and C7 share ticks
                    order.push_back(name);
                    taskEXIT_CRITICAL();
                });
            }
            vTaskDelay(1);
            const uint8_t v = 0;
            for (int i = 0; i < 4; ++i) xQueueSendToBack(q, &v, 0);
            vTaskDelay(1);
        },
        10);
    EXPECT_EQ(order, (std::vector<std::string>{"B7", "C7", "D6", "A5"}));
}

// ---------------------------------------------------------------- time

TEST(KernelTime, DelaysAndTimeOutsAreExactInTicks) {
    struct Case {
        const char* what;
        TickType_t ticks;
    };
    const Case cases[] = {{"delay 1", 1}, {"delay 5", 5}, {"delay 100", 100}};
    for (const Case& c : cases) {
        TickType_t before = 0, after = 0;
        kt_run([&] {
            vTaskDelay(1);
            before = xTaskGetTickCount();
            vTaskDelay(c.ticks);
            after = xTaskGetTickCount();
        });
        EXPECT_EQ(after - before, c.ticks) << c.what;
    }
}

TEST(KernelTime, TicksWhileSuspendedAreReplayedOnResume) {
    TickType_t during = 0, before = 0, after = 0;
    TickType_t woke_at = 0;
    bool woke_before_resume_returned = false;
    volatile bool resumed = false;
    kt_run(
        [&] {
            kt_spawn("Sleeper", 12, [&] {
                vTaskDelay(3);
                woke_at = xTaskGetTickCount();
                woke_before_resume_returned = !resumed;
            });
            before = xTaskGetTickCount();
            vTaskSuspendAll();
            vcpu_advance(uint64_t(5) * kCyclesPerTick);
            during = xTaskGetTickCount();
            xTaskResumeAll();
            resumed = true;
            after = xTaskGetTickCount();
        },
        10);
    EXPECT_EQ(during, before);
    EXPECT_EQ(after, before + 5);
    EXPECT_TRUE(woke_before_resume_returned);
    EXPECT_LE(woke_at, before + 5);
}

TEST(KernelTime, TimeOutStateCountsDownAndPortMaxDelayNeverRunsOut) {
    BaseType_t first = pdTRUE, last = pdFALSE, forever = pdTRUE;
    TickType_t remaining = 10, left_after_4 = 0;
    kt_run([&] {
        TimeOut_t t;
        vTaskSetTimeOutState(&t);
        vTaskDelay(4);
        first = xTaskCheckForTimeOut(&t, &remaining);
        left_after_4 = remaining;
        vTaskDelay(6);
        last = xTaskCheckForTimeOut(&t, &remaining);
        TimeOut_t f;
        TickType_t max = portMAX_DELAY;
        vTaskSetTimeOutState(&f);
        vTaskDelay(50);
        forever = xTaskCheckForTimeOut(&f, &max);
    });
    EXPECT_EQ(first, pdFALSE);
    EXPECT_EQ(left_after_4, 6u);
    EXPECT_EQ(last, pdTRUE);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(forever, pdFALSE);
}

// ---------------------------------------------------------------- state, statistics, stacks

TEST(KernelState, SystemStateReportsEachTaskAsFreeRTOSDoes) {
    struct Seen {
        std::string name;
        eTaskState state;
        UBaseType_t priority;
        bool stack_ok;
    };
    std::vector<Seen> seen;
    uint32_t total = 0, sum = 0;
    StaticQueue_t qb;
    uint8_t storage[1];
    kt_run([&] {
        QueueHandle_t q = xQueueCreateStatic(1, 1, storage, &qb);
        kt_spawn("WaitsForever", 8, [&] {
            uint8_t v;
            xQueueReceive(q, &v, portMAX_DELAY);
        });
        kt_spawn("WaitsNotify", 8, [&] { xTaskNotifyWaitIndexed(2, 0, 0, nullptr, portMAX_DELAY); });
        kt_spawn("Sleeps", 8, [&] { vTaskDelay(1000); });
        kt_spawn("Finished", 8, [&] {});  // suspends itself
        vTaskDelay(2);
        TaskHandle_t ready = kt_spawn("Ready", 3, [&] {});  // created after the delay: it never ran
        for (int i = 0; i < 100; ++i) kt_work();
        TaskStatus_t status[16];
        const UBaseType_t n = uxTaskGetSystemState(status, 16, &total);
        for (UBaseType_t i = 0; i < n; ++i) {
            const TaskStatus_t& s = status[i];
            const bool stack_ok = s.pxStackBase < s.pxEndOfStack && s.usStackHighWaterMark > 0 &&
                                  s.usStackHighWaterMark <= uint32_t(s.pxEndOfStack - s.pxStackBase + 1);
            seen.push_back({s.pcTaskName, s.eCurrentState, s.uxCurrentPriority, stack_ok});
            sum += s.ulRunTimeCounter;
        }
        EXPECT_EQ(eTaskGetState(ready), eReady);
        EXPECT_EQ(n, uxTaskGetNumberOfTasks());
        EXPECT_EQ(uxTaskGetSystemState(status, n - 1, nullptr), 0u);
    });
    auto find = [&](const std::string& name) {
        for (const Seen& s : seen) {
            if (s.name == name) return s;
        }
        ADD_FAILURE() << name << " not reported";
        return Seen{};
    };
    EXPECT_EQ(find("Main").state, eRunning);
    EXPECT_EQ(find("WaitsForever").state, eBlocked);
    EXPECT_EQ(find("WaitsNotify").state, eBlocked);
    EXPECT_EQ(find("Sleeps").state, eBlocked);
    EXPECT_EQ(find("Finished").state, eSuspended);
    EXPECT_EQ(find("Ready").state, eReady);
    EXPECT_EQ(find("(-_-)").priority, 0u);
    EXPECT_EQ(find("TimersSrv").priority, 30u);
    EXPECT_EQ(find("TimersSrv").state, eBlocked);
    for (const Seen& s : seen) EXPECT_TRUE(s.stack_ok) << s.name;
    EXPECT_GT(total, 0u);
    EXPECT_LE(sum, total);
}

TEST(KernelState, RunTimeCountsCyclesOfEachTaskIncludingItsInterrupts) {
    uint32_t busy_counter = 0;
    volatile bool stop = false;
    kt_run(
        [&] {
            TaskHandle_t busy = kt_spawn("Busy", 5, [&] {
                while (!stop) kt_work();
            });
            kt_irq(1, 8, [] {
                for (int i = 0; i < 1000; ++i) kt_work();
            });
            kt_irq_after(1, 1);
            vTaskDelay(4);
            stop = true;
            TaskStatus_t status[8];
            const UBaseType_t n = uxTaskGetSystemState(status, 8, nullptr);
            for (UBaseType_t i = 0; i < n; ++i) {
                if (status[i].xHandle == busy) busy_counter = status[i].ulRunTimeCounter;
            }
        },
        6);
    // Busy had the CPU for the 4 ticks, the interrupt's cycles included.
    EXPECT_GT(busy_counter, 3u * kCyclesPerTick);
    EXPECT_LT(busy_counter, 5u * kCyclesPerTick);
}

TEST(KernelState, WatermarkIsTheUntouchedFillFromTheLowEndInWords) {
    StaticTask_t tcb;
    static StackType_t stack[4096];
    UBaseType_t fresh = 0, poked = 0, later = 0;
    kt_run([&] {
        TaskHandle_t t =
            xTaskCreateStatic([](void*) { vTaskSuspend(nullptr); }, "Poked", 4096, nullptr, 2, stack, &tcb);
        fresh = uxTaskGetStackHighWaterMark(t);
        reinterpret_cast<uint8_t*>(stack)[10 * 4 + 1] = 0;  // a byte of word 10 used
        poked = uxTaskGetStackHighWaterMark(t);
        vTaskDelay(2);
        later = uxTaskGetStackHighWaterMark(t);
        vTaskDelete(t);
    });
    EXPECT_GT(fresh, 4000u);
    EXPECT_LT(fresh, 4096u);
    EXPECT_EQ(poked, 10u);
    EXPECT_EQ(later, 10u);
}

TEST(KernelState, CurrentTaskBeforeStartIsTheHighestPriorityCreatedLastOfEquals) {
    // No scheduler here: the decision only concerns the handle before start.
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = VcpuClockStepped;
    vcpu_init(&config);
    static StaticTask_t tcb[3];
    static StackType_t stack[3][256];
    auto nothing = [](void*) {};
    EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_NOT_STARTED);
    TaskHandle_t a = xTaskCreateStatic(nothing, "Low", 256, nullptr, 4, stack[0], &tcb[0]);
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), a);
    TaskHandle_t b = xTaskCreateStatic(nothing, "Init", 256, nullptr, 16, stack[1], &tcb[1]);
    TaskHandle_t c = xTaskCreateStatic(nothing, "Lower", 256, nullptr, 5, stack[2], &tcb[2]);
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), b);
    EXPECT_NE(xTaskGetCurrentTaskHandle(), c);
    vTaskDelete(a);
    vTaskDelete(b);
    vTaskDelete(c);
    vTaskResetState();
    vcpu_deinit();
}

}  // namespace

namespace {

// ---------------------------------------------------------------- the virtual CPU's other ways in

TEST(KernelVcpu, InterruptRaisedByAHostThreadWakesAnIdleCore) {
    StaticSemaphore_t sem_buffer;
    BaseType_t took = pdFALSE;
    kt_run([&] {
        SemaphoreHandle_t sem = xSemaphoreCreateBinaryStatic(&sem_buffer);
        static SemaphoreHandle_t s_sem;
        s_sem = sem;
        kt_irq(6, 7, [] {
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(s_sem, &woken);
            portYIELD_FROM_ISR(woken);
        });
        vcpu_systick_config(0, false);  // nothing but the host thread can wake the core now
        std::thread host([] { vcpu_irq_raise(6); });
        took = xSemaphoreTake(sem, portMAX_DELAY);
        host.join();
    });
    EXPECT_EQ(took, pdTRUE);
}

TEST(KernelVcpu, PacedClockFollowsTheHostClock) {
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = VcpuClockPaced;
    static TickType_t ticks;
    static uint64_t delay_cycles, end_cycles;
    static std::chrono::steady_clock::time_point end;
    // The paced clock starts at vcpu_init; a host that stops this thread may leave it behind the host clock
    // for a while (it then catches up), but never ahead of it by more than the idle core's 1 ms lead.
    const auto begin = std::chrono::steady_clock::now();
    vcpu_init(&config);
    static StaticTask_t tcb;
    static StackType_t stack[2048];
    xTaskCreateStatic(
        [](void*) {
            const TickType_t t0 = xTaskGetTickCount();
            const uint64_t c0 = vcpu_cycles();
            vTaskDelay(30);
            ticks = xTaskGetTickCount() - t0;
            end_cycles = vcpu_cycles();
            end = std::chrono::steady_clock::now();
            delay_cycles = end_cycles - c0;
            vTaskEndScheduler();
        },
        "Paced", 2048, nullptr, 5, stack, &tcb);
    vTaskStartScheduler();
    vcpu_deinit();
    // A thread woken late sees the ticks that passed meanwhile: the count stays that of the clock.
    EXPECT_GE(ticks, 30u);
    EXPECT_GE(delay_cycles, uint64_t(29) * kCyclesPerTick) << "the delay's ticks came faster than the clock";
    EXPECT_LE(ticks, delay_cycles / kCyclesPerTick + 1);
    const uint64_t host_us =
        uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count());
    EXPECT_LE(end_cycles, (host_us + 2000) * (kCyclesPerTick / 1000)) << "the clock ran ahead of the host's";
}

}  // namespace

namespace {

// ---------------------------------------------------------------- ticks an idle core lets pass (paced time)

struct PacedRun {
    static int systicks;
    static void counting_systick() {
        ++systicks;
        xPortSysTickHandler();
    }
    // Runs body as the only task of a paced core whose SysTick handler counts its calls.
    static void run(void (*body)(void*)) {
        VcpuConfig config;
        vcpu_config_default(&config);
        config.clock_mode = VcpuClockPaced;
        vcpu_init(&config);
        systicks = 0;
        vcpu_set_vector(VcpuIrqSystick, counting_systick);
        static StaticTask_t tcb;
        static StackType_t stack[2048];
        xTaskCreateStatic(body, "Paced", 2048, nullptr, 5, stack, &tcb);
        vTaskStartScheduler();
        vcpu_deinit();
    }
};
int PacedRun::systicks = 0;

TEST(KernelVcpu, IdleCoreLetsTicksPassUntakenAndKeepsTheTickCountExact) {
    static TickType_t ticks[3];
    static uint64_t cycles[3];
    PacedRun::run([](void*) {
        for (int i = 0; i < 3; ++i) {
            const TickType_t t0 = xTaskGetTickCount();
            const uint64_t c0 = vcpu_cycles();
            vTaskDelay(100);
            ticks[i] = xTaskGetTickCount() - t0;
            cycles[i] = vcpu_cycles() - c0;
        }
        vTaskEndScheduler();
    });
    for (int i = 0; i < 3; ++i) {
        // Not before its hundredth tick (the first delay started between two ticks); a loaded host may
        // wake the core's thread late, and paced time then moves on with the host clock, the tick count with
        // it: the count stays that of the clock.
        EXPECT_GE(ticks[i], 100u) << i;
        EXPECT_GE(cycles[i], uint64_t(99) * kCyclesPerTick) << i;
        EXPECT_LE(ticks[i], cycles[i] / kCyclesPerTick + 1) << i;
        EXPECT_GE(ticks[i] + 1, cycles[i] / kCyclesPerTick) << i;
    }
    EXPECT_LT(PacedRun::systicks, 100) << "every tick of 300 was taken";
}

int g_stepped_systicks = 0;
void counting_stepped_systick() {
    ++g_stepped_systicks;
    xPortSysTickHandler();
}

// Stepped time too: an idle core's long wait costs its tick count a step, not every tick taken one by one,
// and an interrupt in the middle of the wait sees the tick count of its own time.
TEST(KernelVcpu, SteppedIdleCoreLetsTicksPassUntakenAndKeepsTheTickCountExact) {
    static StaticSemaphore_t sem_buffer;
    static SemaphoreHandle_t sem;
    kt_run([] {
        vcpu_set_vector(VcpuIrqSystick, counting_stepped_systick);
        g_stepped_systicks = 0;
        TickType_t t0 = xTaskGetTickCount();
        vTaskDelay(100000);
        EXPECT_EQ(xTaskGetTickCount() - t0, 100000u);
        EXPECT_LT(g_stepped_systicks, 100) << "every tick of the wait was taken";

        sem = xSemaphoreCreateBinaryStatic(&sem_buffer);
        kt_irq(6, 7, [] {
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(sem, &woken);
            portYIELD_FROM_ISR(woken);
        });
        t0 = xTaskGetTickCount();
        kt_irq_after(6, 250);
        EXPECT_EQ(xSemaphoreTake(sem, 1000), pdTRUE);
        EXPECT_EQ(xTaskGetTickCount() - t0, 250u);
        // The ticks the wait left untaken are due again: the next time-out ends at its own tick.
        t0 = xTaskGetTickCount();
        vTaskDelay(10);
        EXPECT_EQ(xTaskGetTickCount() - t0, 10u);
        vcpu_set_vector(VcpuIrqSystick, xPortSysTickHandler);
    });
}

TEST(KernelVcpu, HostInterruptInTheIdleWaitSeesTheTickCountOfItsTime) {
    static TickType_t woken_at_tick;
    static uint64_t woken_before_cycle, woken_after_cycle, start_cycle, raised_at_cycle;
    static TickType_t start_tick, delay_ticks;
    static uint64_t delay_cycles;
    static SemaphoreHandle_t sem;
    static StaticSemaphore_t sem_buffer;
    PacedRun::run([](void*) {
        sem = xSemaphoreCreateBinaryStatic(&sem_buffer);
        kt_irq(6, 7, [] {
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(sem, &woken);
            portYIELD_FROM_ISR(woken);
        });
        start_tick = xTaskGetTickCount();
        start_cycle = vcpu_cycles();
        std::thread host([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            raised_at_cycle = vcpu_cycles_now();
            vcpu_irq_raise(6);
        });
        const BaseType_t took = xSemaphoreTake(sem, 5000);  // long enough for a loaded host
        // The host may stop this thread between two reads, and the paced clock then jumps: the tick count
        // is bounded by the clock read just before it and the one read just after it.
        woken_before_cycle = vcpu_cycles();
        woken_at_tick = xTaskGetTickCount();
        woken_after_cycle = vcpu_cycles();
        host.join();
        EXPECT_EQ(took, pdTRUE);
        // The time-out after the interrupt still ends at its tick.
        const TickType_t t0 = xTaskGetTickCount();
        const uint64_t c0 = vcpu_cycles();
        (void)xSemaphoreTake(sem, 50);
        delay_ticks = xTaskGetTickCount() - t0;
        delay_cycles = vcpu_cycles() - c0;
        vTaskEndScheduler();
    });
    EXPECT_GE(uint64_t(woken_at_tick - start_tick + 1) * kCyclesPerTick, raised_at_cycle - start_cycle)
        << "woken before the host raised the line";
    EXPECT_LE(woken_at_tick - start_tick, (woken_after_cycle - start_cycle) / kCyclesPerTick + 1);
    EXPECT_GE(woken_at_tick - start_tick + 1, (woken_before_cycle - start_cycle) / kCyclesPerTick);
    EXPECT_GE(delay_ticks, 50u);
    EXPECT_LE(delay_ticks, delay_cycles / kCyclesPerTick + 1);
}

TEST(KernelVcpu, HostThreadSeesTimePassWhileTheIdleCoreSleeps) {
    static uint64_t start, seen;
    PacedRun::run([](void*) {
        start = vcpu_cycles();
        std::thread host([] {
            // A loaded host may run the core's thread late, so that it is not yet asleep after 60 ms: then
            // its clock is still the one it stopped at, and the host thread looks again.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            seen = vcpu_cycles_now();
            while (seen - start < uint64_t(50) * kCyclesPerTick &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                seen = vcpu_cycles_now();
            }
        });
        vTaskDelay(200);
        host.join();
        vTaskEndScheduler();
    });
    // The core slept over most of the 200 ticks; 60 ms of host time passed for the host thread.
    EXPECT_GE(seen - start, uint64_t(50) * kCyclesPerTick);
    EXPECT_LT(seen - start, uint64_t(10000) * kCyclesPerTick);  // a time, not some stale or stray value
}

// Host threads of the process that have not begun to exit, as the kernel lists them. A thread that has
// been joined may still be listed for a moment while the kernel ends it (on a loaded host, long enough to
// be seen), but it is then marked as exiting (PF_EXITING in its flags): past its user code, it holds
// nothing a fork or the allocator could wait on.
size_t host_thread_count() {
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING, include/linux/sched.h
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
            FILE* f = fopen(path.c_str(), "r");
            if (f == nullptr) continue;  // ended since the folder was read
            char line[1024];
            const size_t got = fread(line, 1, sizeof line - 1, f);
            fclose(f);
            line[got] = '\0';
            // The fields after the name (which may hold spaces) start at its last ')': the flags are the
            // ninth field of proc(5)'s /proc/pid/stat.
            const char* fields = strrchr(line, ')');
            unsigned long flags = 0;
            if (fields != nullptr && sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) == 1 &&
                (flags & kExiting) != 0)
                continue;
            ++n;
        }
        closedir(dir);
    }
    return n;
}

// Every task's host thread has ended, not only left its task, once the run returns: a death test forks
// next, and a child forked while a thread was still freeing its state could wait for ever on the
// allocator's lock. Tasks ended by the scheduler's end and tasks deleted while it ran both count.
TEST(KernelVcpu, NoHostThreadOfATaskOutlivesTheRun) {
    const size_t before = host_thread_count();
    for (int round = 0; round < 5; ++round) {
        kt_run([] {
            for (int i = 0; i < 16; ++i) kt_spawn("Waits", 5, [] { vTaskDelay(portMAX_DELAY); });
            for (int i = 0; i < 16; ++i) kt_spawn("Ends", 12, [] { vTaskDelete(nullptr); });
            vTaskDelay(2);
        });
        EXPECT_EQ(host_thread_count(), before) << "round " << round;
    }
}

// ---------------------------------------------------------------- model events

// Model events are host code, like the models: not instrumented (a safe point at their entry would run the
// next due event first), and they must not allocate.
int order_[240];
size_t count_;
__attribute__((no_instrument_function)) void record_event(void* tag) {
    if (count_ < 240) order_[count_++] = int(reinterpret_cast<intptr_t>(tag));
}

TEST(KernelVcpu, ModelEventsRunByDueCycleInTheOrderScheduledAmongEquals) {
    count_ = 0;
    kt_run([] {
        vcpu_systick_config(0, false);
        const uint64_t now = vcpu_cycles();
        // Due cycles 3, 1, 2, 1, 3, 1 (in thousands), tagged by the order they were scheduled in; enough
        // of them that the queue reorders its storage more than once.
        static const int kDue[] = {3, 1, 2, 1, 3, 1};
        for (int round = 0; round < 40; ++round) {
            for (int i = 0; i < 6; ++i) {
                vcpu_event_at(now + uint64_t(kDue[i]) * 1000 + uint64_t(round) * 10000, record_event,
                              reinterpret_cast<void*>(intptr_t(round * 6 + i)));
            }
        }
        vcpu_advance(uint64_t(41) * 10000);
    });
    ASSERT_EQ(count_, 240u);
    for (int round = 0; round < 40; ++round) {
        const int b = round * 6;
        const std::vector<int> expected = {b + 1, b + 3, b + 5, b + 2, b + 0, b + 4};
        EXPECT_EQ(std::vector<int>(order_ + b, order_ + b + 6), expected) << round;
    }
}

}  // namespace
