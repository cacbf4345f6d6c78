// Timers, event groups and stream buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "harness.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"
#include "vcpu/vcpu.h"

namespace {

// ---------------------------------------------------------------- timers

struct Fired {
    // Read inside the callback, so this is the tick at which the callback ran, which can be later
    // than the tick it was due. Callbacks that catch up in one go share the same value.
    TickType_t tick;
    std::string task;
};
// Filled from the task that runs the callbacks and read by the test after kt_run returns. Both
// timer tests clear it first, since it outlives a single test.
std::vector<Fired> g_fired;

// pcTaskGetName(nullptr) names the calling task, so the record shows which task runs timer
// callbacks.
void record_fire(TimerHandle_t) {
    g_fired.push_back({xTaskGetTickCount(), pcTaskGetName(nullptr)});
}

TEST(KernelTimer, ChangePeriodStartsADormantTimerCountingFromWhenTheCommandIsHandled) {
    g_fired.clear();
    TickType_t started = 0;
    int id_seen = 0;
    static int id = 7;
    kt_run([&] {
        // The kernel keeps the timer itself in this buffer, so it must not live on the lambda's
        // stack.
        static StaticTimer_t tb;
        // Creation leaves the timer dormant, and no start call follows. A fire can therefore only
        // come from the period change below.
        TimerHandle_t t = xTimerCreateStatic(nullptr, portMAX_DELAY, pdFALSE, &id, record_fire, &tb);
        id_seen = *static_cast<int*>(pvTimerGetTimerID(t));
        // Puts two ticks between creation and command, so a period counted from creation would end
        // at a different tick than started + 5.
        vTaskDelay(2);
        started = xTaskGetTickCount();
        xTimerChangePeriod(t, 5, portMAX_DELAY);
        // Runs well past the fire at +5. A timer that wrongly reloaded would fire again at +10 and
        // +15, and the size check would catch it.
        vTaskDelay(20);
    });
    EXPECT_EQ(id_seen, 7);
    ASSERT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(g_fired[0].tick, started + 5);
    EXPECT_EQ(g_fired[0].task, "TimersSrv");
}

TEST(KernelTimer, PeriodicTimerRestartsWithANewPeriodAndCatchesUpOncePerMissedPeriod) {
    g_fired.clear();
    TickType_t t0 = 0, t1 = 0;
    kt_run([&] {
        static StaticTimer_t tb, blocker_buffer;
        TimerHandle_t t = xTimerCreateStatic(nullptr, portMAX_DELAY, pdTRUE, nullptr, record_fire, &tb);
        // A callback that holds the timer task for 7 ticks makes the periodic timer miss periods.
        TimerHandle_t blocker = xTimerCreateStatic(
            nullptr, portMAX_DELAY, pdFALSE, nullptr, [](TimerHandle_t) { vTaskDelay(7); }, &blocker_buffer);
        t0 = xTaskGetTickCount();
        xTimerChangePeriod(t, 3, portMAX_DELAY);
        vTaskDelay(7);  // fires at +3, +6
        t1 = xTaskGetTickCount();
        xTimerChangePeriod(t, 2, portMAX_DELAY);  // restarts: +2, +4 ...
        // The blocker is due one tick after t1, before the periodic timer's first new period ends.
        // Its callback then sleeps inside the timer task, so the expiries behind it have to wait.
        xTimerChangePeriod(blocker, 1, portMAX_DELAY);
        // Reaches past the fire at t1 + 10, the seventh entry. One due at t1 + 12 falls on the
        // tick this delay ends, and the lower bound of 7 accepts the run with or without it.
        vTaskDelay(12);
    });
    // Two fires at the old period, four caught up and one on time make 7. The assert also guards
    // the indexing up to g_fired[6].
    ASSERT_GE(g_fired.size(), 7u);
    EXPECT_EQ(g_fired[0].tick, t0 + 3);
    EXPECT_EQ(g_fired[1].tick, t0 + 6);
    // The blocker held TimersSrv from t1 + 1 to t1 + 8: the periods due at t1 + 2, 4, 6 and 8 all run then,
    // and the timer keeps its phase.
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(g_fired[i].tick, t1 + 8) << i;
    EXPECT_EQ(g_fired[6].tick, t1 + 10);
}

// ---------------------------------------------------------------- event groups

TEST(KernelEventGroup, WaitsReturnTheBitsWhenMetAndClearOnlyOnSuccess) {
    struct Case {
        const char* what;
        EventBits_t preset, wait;
        BaseType_t clear, all;
        // Serves as the time-out and as the expected wait: a condition already met returns at once
        // with 0, and an unmet one uses up the whole time because no other task sets bits.
        TickType_t ticks;
        EventBits_t expected_return, expected_left;
    };
    // The return value is the group before any clearing. In the first row 0x5 is returned and
    // clearing 0x1 leaves 0x4; in the last, 0xFFFFFF without 0x800000 leaves 0x7FFFFF. A wait that
    // times out clears nothing, even with clear set.
    const Case cases[] = {
        {"any, met, clear", 0x5, 0x1, pdTRUE, pdFALSE, 0, 0x5, 0x4},
        {"all, not met, time-out 0", 0x1, 0x3, pdTRUE, pdTRUE, 0, 0x1, 0x1},
        {"all, not met, time-out 4", 0x1, 0x3, pdTRUE, pdTRUE, 4, 0x1, 0x1},
        {"any, met, no clear", 0x2, 0x3, pdFALSE, pdFALSE, 0, 0x2, 0x2},
        {"24 bits usable", 0xFFFFFF, 0x800000, pdTRUE, pdFALSE, 0, 0xFFFFFF, 0x7FFFFF},
    };
    for (const Case& c : cases) {
        EventBits_t ret = 0, left = 0;
        TickType_t waited = 0;
        kt_run([&] {
            // The same storage serves each case; creating the group again starts it with no bits
            // set.
            static StaticEventGroup_t gb;
            EventGroupHandle_t g = xEventGroupCreateStatic(&gb);
            xEventGroupSetBits(g, c.preset);
            const TickType_t t0 = xTaskGetTickCount();
            ret = xEventGroupWaitBits(g, c.wait, c.clear, c.all, c.ticks);
            waited = xTaskGetTickCount() - t0;
            left = xEventGroupGetBits(g);
        });
        EXPECT_EQ(ret, c.expected_return) << c.what;
        EXPECT_EQ(left, c.expected_left) << c.what;
        EXPECT_EQ(waited, c.ticks) << c.what;
    }
}

TEST(KernelEventGroup, SetReleasesWaitersAndReportsTheBitsLeftAfterTheirClears) {
    EventBits_t set_result = 0, waiter_saw = 0, clear_result = 0;
    kt_run([&] {
        static StaticEventGroup_t gb;
        EventGroupHandle_t g = xEventGroupCreateStatic(&gb);
        kt_spawn("Waiter", 12,
                 [&] { waiter_saw = xEventGroupWaitBits(g, 0x3, pdTRUE, pdTRUE, portMAX_DELAY); });
        // Lets the waiter run and block before the first bit is set.
        vTaskDelay(1);
        // One of the two bits it wants is not enough, so the waiter stays blocked and 0x1 stays in
        // the group.
        xEventGroupSetBits(g, 0x1);
        // The group becomes 0x7, which releases the waiter with that value. Its clear on exit
        // removes 0x3 before this call returns, so the result is 0x4.
        set_result = xEventGroupSetBits(g, 0x6);
        // Returns the bits from before the clear, hence 0x4 although the group is then empty.
        clear_result = xEventGroupClearBits(g, 0x4);
    });
    EXPECT_EQ(waiter_saw, 0x7u);
    EXPECT_EQ(set_result, 0x4u);
    EXPECT_EQ(clear_result, 0x4u);
}

TEST(KernelEventGroup, InterruptSetsAndClearsRunInTheTimerTaskInOrder) {
    EventBits_t after = 0, waiter_saw = 0;
    std::string waiter_woken_in;
    BaseType_t pends_ok = pdFALSE;
    int pends_before_full = 0;
    kt_run([&] {
        static StaticEventGroup_t gb;
        EventGroupHandle_t g = xEventGroupCreateStatic(&gb);
        kt_spawn("Waiter", 12,
                 [&] { waiter_saw = xEventGroupWaitBits(g, 0x1, pdFALSE, pdFALSE, portMAX_DELAY); });
        vTaskDelay(1);
        kt_irq(4, 9, [&] {
            BaseType_t woken = pdFALSE;
            // Each call only queues a command for the timer task. The chain stops at the first
            // refusal, so pends_ok means that all three were queued. Run in order they set 0x1,
            // clear it and set 0x2, which leaves 0x2.
            pends_ok = xEventGroupSetBitsFromISR(g, 0x1, &woken) && xEventGroupClearBitsFromISR(g, 0x1) &&
                       xEventGroupSetBitsFromISR(g, 0x2, &woken);
            // Asks for the task switch on leaving the interrupt. Without it the interrupted task
            // could read the group before the commands had run.
            portYIELD_FROM_ISR(woken);
        });
        vcpu_nvic_set_pending(4);
        // TimersSrv (30) ran straight after the interrupt.
        after = xEventGroupGetBits(g);
        // Lets the waiter store its result. It sees 0x1 although that bit is already cleared,
        // because the value is kept from the moment it was released.
        vTaskDelay(1);
        // The command queue holds 32 entries.
        kt_irq(5, 9, [&] {
            // The timer task cannot run while the interrupt does, so nothing leaves the queue and
            // the count of accepted calls equals its length. The earlier commands must be done by
            // now, or the count would be lower.
            while (xTimerPendFunctionCallFromISR([](void*, uint32_t) {}, nullptr, 0, nullptr) == pdPASS) {
                ++pends_before_full;
            }
        });
        vcpu_nvic_set_pending(5);
        vTaskDelay(1);
    });
    EXPECT_TRUE(pends_ok);
    EXPECT_EQ(after, 0x2u);
    EXPECT_EQ(waiter_saw, 0x1u);
    EXPECT_EQ(pends_before_full, 32);
}

// ---------------------------------------------------------------- stream buffers

TEST(KernelStreamBuffer, CapacityIsOneLessThanTheStorage) {
    size_t accepted = 0, spaces = 1, bytes = 0;
    kt_run([&] {
        static StaticStreamBuffer_t sb;
        static uint8_t storage[17];
        // One byte of the ring stays free to tell full from empty, so 17 bytes of storage hold 16.
        StreamBufferHandle_t s = xStreamBufferCreateStatic(17, 1, storage, &sb);
        const char data[20] = "0123456789abcdefgh";
        // A stream buffer takes the part that fits: of 17 bytes offered without waiting, 16 go in
        // and the count is returned.
        accepted = xStreamBufferSend(s, data, 17, 0);
        spaces = xStreamBufferSpacesAvailable(s);
        bytes = xStreamBufferBytesAvailable(s);
    });
    EXPECT_EQ(accepted, 16u);
    EXPECT_EQ(spaces, 0u);
    EXPECT_EQ(bytes, 16u);
}

TEST(KernelStreamBuffer, ReaderWakesOnlyAtTheTriggerLevel) {
    TickType_t woke = 0, t0 = 0;
    size_t got = 0;
    kt_run([&] {
        static StaticStreamBuffer_t sb;
        static uint8_t storage[33];
        StreamBufferHandle_t s = xStreamBufferCreateStatic(33, 4, storage, &sb);
        kt_spawn("Reader", 12, [&] {
            uint8_t buf[32];
            // Once the trigger level is met, the receive returns what is there instead of waiting
            // to fill the 32 bytes.
            got = xStreamBufferReceive(s, buf, sizeof buf, portMAX_DELAY);
            woke = xTaskGetTickCount();
        });
        vTaskDelay(1);
        t0 = xTaskGetTickCount();
        // Three bytes are below the trigger level of 4, so the reader sleeps on. The fourth, two
        // ticks later, wakes it and it takes all four.
        xStreamBufferSend(s, "abc", 3, 0);
        vTaskDelay(2);
        xStreamBufferSend(s, "d", 1, 0);
        vTaskDelay(1);
    });
    EXPECT_EQ(woke, t0 + 2);
    EXPECT_EQ(got, 4u);
}

TEST(KernelStreamBuffer, TimeOutsTakeOrCopyWhatThereIs) {
    size_t received = 9, sent = 0;
    TickType_t receive_waited = 0, send_waited = 0;
    BaseType_t reset_while_blocked = pdPASS, reset_idle = pdFAIL;
    kt_run([&] {
        static StaticStreamBuffer_t sb;
        static uint8_t storage[9];
        // Room for 8 bytes with a trigger level of 4. The first receive still gets its 2 bytes,
        // since the level only matters to a reader blocked on an empty buffer.
        StreamBufferHandle_t s = xStreamBufferCreateStatic(9, 4, storage, &sb);
        uint8_t buf[8];
        TickType_t t0 = xTaskGetTickCount();
        xStreamBufferSend(s, "ab", 2, 0);
        vTaskDelay(1);
        t0 = xTaskGetTickCount();
        received = xStreamBufferReceive(s, buf, sizeof buf, 0);  // not empty: at once
        receive_waited = xTaskGetTickCount() - t0;
        xStreamBufferSend(s, "123456", 6, 0);
        t0 = xTaskGetTickCount();
        sent = xStreamBufferSend(s, "xyz", 3, 5);  // room for 2 only: waits 5 ticks, then copies 2
        send_waited = xTaskGetTickCount() - t0;
        xStreamBufferReset(s);
        // Relies on the new task running up to its blocking receive at once, as no delay stands
        // between this and the reset that must be refused.
        kt_spawn("Reader", 12, [&] { xStreamBufferReceive(s, buf, 1, portMAX_DELAY); });
        reset_while_blocked = xStreamBufferReset(s);
        // Reaches the trigger level and frees the reader, which takes 1 byte. With no task
        // blocked, the next reset succeeds and drops the other 3.
        xStreamBufferSend(s, "1234", 4, 0);
        vTaskDelay(1);
        reset_idle = xStreamBufferReset(s);
    });
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(receive_waited, 0u);
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(send_waited, 5u);
    EXPECT_EQ(reset_while_blocked, pdFAIL);
    EXPECT_EQ(reset_idle, pdPASS);
}

}  // namespace
