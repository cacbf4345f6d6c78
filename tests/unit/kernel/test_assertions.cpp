// Kernel assertions the documented behaviour depends on: each one halts with "FreeRTOS Assert".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "harness.h"
#include "queue.h"
#include "semphr.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"
#include "vcpu/vcpu.h"

namespace {

// The cases share these buffers. Each case runs in its own child process, so what it leaves in
// them does not reach the next one.
StaticSemaphore_t g_mutex_buffer;
StaticEventGroup_t g_group_buffer;
StaticStreamBuffer_t g_stream_buffer;
uint8_t g_stream_storage[16];
StaticTimer_t g_timer_buffer;

struct AssertCase {
    const char* name;
    std::function<void()> body;  // runs as task "Main"
};

void nothing(TimerHandle_t) {}

const AssertCase kCases[] = {
    {"MutexGivenByNonHolder",
     [] {
         SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&g_mutex_buffer);
         // Holder outranks Main (12 against 10), so it runs during the spawn, takes the mutex and
         // is then suspended still holding it. Main's give therefore comes from a task that is not
         // the holder.
         kt_spawn("Holder", 12, [m] { xSemaphoreTake(m, 0); });
         xSemaphoreGive(m);
     }},
    {"ResumeWithoutSuspend", [] { xTaskResumeAll(); }},
    {"BlockingWhileSuspended",
     [] {
         SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&g_mutex_buffer);
         vTaskSuspendAll();
         // The mutex is free, so no wait would be needed; the non-zero time-out alone is what the
         // kernel rejects.
         xSemaphoreTake(m, 5);
     }},
    {"DelayWhileSuspended",
     [] {
         vTaskSuspendAll();
         vTaskDelay(1);
     }},
    {"FromIsrAboveTheCeiling",
     [] {
         // A lower number is more urgent here, so level 4 lies above the ceiling for FromISR
         // calls.
         kt_irq(0, 4, [] { (void)xTaskGetTickCountFromISR(); });
         vcpu_nvic_set_pending(0);
     }},
    {"EnterCriticalInAnIsr",
     [] {
         kt_irq(0, 8, [] { taskENTER_CRITICAL(); });
         vcpu_nvic_set_pending(0);
     }},
    {"TimerPeriodZeroAtCreation",
     [] { xTimerCreateStatic(nullptr, 0, pdFALSE, nullptr, nothing, &g_timer_buffer); }},
    {"TimerChangePeriodZero",
     [] {
         TimerHandle_t t =
             xTimerCreateStatic(nullptr, portMAX_DELAY, pdFALSE, nullptr, nothing, &g_timer_buffer);
         xTimerChangePeriod(t, 0, portMAX_DELAY);
     }},
    {"EventGroupControlBitsSet",
     [] { xEventGroupSetBits(xEventGroupCreateStatic(&g_group_buffer), 0x1000000); }},
    {"EventGroupWaitForNoBits",
     [] { xEventGroupWaitBits(xEventGroupCreateStatic(&g_group_buffer), 0, pdTRUE, pdFALSE, 0); }},
    {"StreamTriggerAboveLength",
     [] { xStreamBufferCreateStatic(sizeof g_stream_storage, 17, g_stream_storage, &g_stream_buffer); }},
    {"StreamSecondBlockedReader",
     [] {
         StreamBufferHandle_t s =
             xStreamBufferCreateStatic(sizeof g_stream_storage, 1, g_stream_storage, &g_stream_buffer);
         // Both readers outrank Main. Reader1 blocks on the empty buffer during its own spawn, and
         // Reader2 then asserts because a stream buffer can record one waiting reader.
         kt_spawn("Reader1", 12, [s] {
             uint8_t b;
             xStreamBufferReceive(s, &b, 1, portMAX_DELAY);
         });
         kt_spawn("Reader2", 12, [s] {
             uint8_t b;
             xStreamBufferReceive(s, &b, 1, portMAX_DELAY);
         });
     }},
    {"StreamSecondBlockedWriter",
     [] {
         StreamBufferHandle_t s =
             xStreamBufferCreateStatic(sizeof g_stream_storage, 1, g_stream_storage, &g_stream_buffer);
         // One byte of the 16 stays unused to tell full from empty, so 15 bytes fill the buffer
         // and any further send has to block.
         uint8_t fill[15] = {};
         xStreamBufferSend(s, fill, sizeof fill, 0);
         kt_spawn("Writer1", 12, [s] { xStreamBufferSend(s, "x", 1, portMAX_DELAY); });
         kt_spawn("Writer2", 12, [s] { xStreamBufferSend(s, "x", 1, portMAX_DELAY); });
     }},
};

class KernelAssert : public ::testing::TestWithParam<AssertCase> {};

TEST_P(KernelAssert, HaltsWithFreeRTOSAssert) {
    const KtDeath d = kt_death([] {
        GetParam().body();
        // Gives spawned tasks and pending interrupts time to hit their assertion before the run
        // counts as free of one.
        vTaskDelay(5);
        printf("no assertion\n");
    });
    // The status shows the halt, the text shows its cause, and the absent last line shows that
    // Main did not carry on.
    EXPECT_EQ(d.status, 3) << d.output;
    EXPECT_NE(d.output.find("FreeRTOS Assert"), std::string::npos) << d.output;
    EXPECT_EQ(d.output.find("no assertion"), std::string::npos) << d.output;
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelAssert, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same calls with a time-out of 0 are fine with the scheduler suspended, and the halt helper reports a
// clean run as such.
TEST(KernelAssertFree, TimeOutZeroWhileSuspendedIsAllowed) {
    const KtDeath d = kt_death([] {
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&g_mutex_buffer);
        vTaskSuspendAll();
        const BaseType_t took = xSemaphoreTake(m, 0);
        xSemaphoreGive(m);
        xTaskResumeAll();
        printf("took %d\n", int(took));
    });
    EXPECT_EQ(d.status, 0) << d.output;
    EXPECT_NE(d.output.find("took 1"), std::string::npos) << d.output;
}

}  // namespace
