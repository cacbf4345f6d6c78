// Kernel objects: static handles, queues, semaphores, mutexes, notifications, thread-local pointers,
// deletion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "harness.h"
#include "queue.h"
#include "semphr.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

namespace {

TEST(KernelObjects, EveryHandleIsTheStaticBufferItWasCreatedIn) {
    struct Case {
        // Untyped pointers let one table hold handles of different kinds, compared by address
        // after the run.
        const char* kind;
        const void* handle;
        const void* buffer;
    };
    std::vector<Case> cases;
    static StaticTask_t task_buffer;
    static StackType_t stack[256];
    static StaticQueue_t queue_buffer, binary_buffer, counting_buffer, mutex_buffer, recursive_buffer;
    static uint8_t queue_storage[16];
    static StaticEventGroup_t group_buffer;
    static StaticStreamBuffer_t stream_buffer;
    static uint8_t stream_storage[9];
    static StaticTimer_t timer_buffer;
    kt_run([&] {
        // Priority 1 is below Main's 10 and Main does not block before the delete, so this task
        // never gets to run its body.
        TaskHandle_t t = xTaskCreateStatic([](void*) { vTaskSuspend(nullptr); }, "T", 256, nullptr, 1, stack,
                                           &task_buffer);
        cases.push_back({"task", t, &task_buffer});
        // Four items of four bytes fill the 16-byte storage exactly.
        cases.push_back({"queue", xQueueCreateStatic(4, 4, queue_storage, &queue_buffer), &queue_buffer});
        cases.push_back({"binary", xSemaphoreCreateBinaryStatic(&binary_buffer), &binary_buffer});
        cases.push_back(
            {"counting", xSemaphoreCreateCountingStatic(3, 1, &counting_buffer), &counting_buffer});
        cases.push_back({"mutex", xSemaphoreCreateMutexStatic(&mutex_buffer), &mutex_buffer});
        cases.push_back(
            {"recursive", xSemaphoreCreateRecursiveMutexStatic(&recursive_buffer), &recursive_buffer});
        cases.push_back({"event group", xEventGroupCreateStatic(&group_buffer), &group_buffer});
        cases.push_back(
            {"stream", xStreamBufferCreateStatic(9, 1, stream_storage, &stream_buffer), &stream_buffer});
        cases.push_back({"timer",
                         xTimerCreateStatic(
                             nullptr, portMAX_DELAY, pdFALSE, nullptr, [](TimerHandle_t) {}, &timer_buffer),
                         &timer_buffer});
        vTaskDelete(t);
    });
    // Without the count check, a run that stopped early would leave fewer cases and the loop below
    // would still pass.
    ASSERT_EQ(cases.size(), 9u);
    for (const Case& c : cases) EXPECT_EQ(c.handle, c.buffer) << c.kind;
}

TEST(KernelObjects, ObjectKindIsReadableFromTheObject) {
    static StaticQueue_t b[5];
    static uint8_t storage[4];
    std::vector<uint8_t> kinds;
    kt_run([&] {
        // FreeRTOS builds semaphores and mutexes on queues, so their handles can be passed to a
        // queue function. The results are pushed in creation order, which the expected list must
        // follow.
        kinds.push_back(ucQueueGetQueueType(xQueueCreateStatic(1, 4, storage, &b[0])));
        kinds.push_back(ucQueueGetQueueType(xSemaphoreCreateMutexStatic(&b[1])));
        kinds.push_back(ucQueueGetQueueType(xSemaphoreCreateCountingStatic(2, 0, &b[2])));
        kinds.push_back(ucQueueGetQueueType(xSemaphoreCreateBinaryStatic(&b[3])));
        kinds.push_back(ucQueueGetQueueType(xSemaphoreCreateRecursiveMutexStatic(&b[4])));
    });
    EXPECT_EQ(kinds, (std::vector<uint8_t>{
                         queueQUEUE_TYPE_BASE, queueQUEUE_TYPE_MUTEX, queueQUEUE_TYPE_COUNTING_SEMAPHORE,
                         queueQUEUE_TYPE_BINARY_SEMAPHORE, queueQUEUE_TYPE_RECURSIVE_MUTEX}));
}

// ---------------------------------------------------------------- queues

TEST(KernelQueue, FullQueueRefusesAtOnceOrTimesOutAfterExactlyTheTicks) {
    BaseType_t r1 = 0, r2 = 0, r3 = 0, r4 = 0;
    TickType_t waited = 0;
    // A queue of two items cannot report 99, so a value that was never written fails the checks.
    UBaseType_t spaces = 99, count = 99, length = 0;
    std::vector<uint32_t> got;
    static StaticQueue_t qb;
    static uint32_t storage[2];
    kt_run([&] {
        QueueHandle_t q = xQueueCreateStatic(2, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &qb);
        const uint32_t a = 1, b = 2, c = 3;
        r1 = xQueueSendToBack(q, &a, 0);
        // Sending 2 to the front puts it ahead of the 1 already queued, so the drain below yields
        // 2, 1. The 3 is refused both times and must not appear.
        r2 = xQueueSendToFront(q, &b, 0);
        r3 = xQueueSendToBack(q, &c, 0);
        const TickType_t t0 = xTaskGetTickCount();
        r4 = xQueueSendToBack(q, &c, 10);
        // Stepped time makes an exact comparison possible: the wait must be 10 ticks, not merely
        // at least 10.
        waited = xTaskGetTickCount() - t0;
        spaces = uxQueueSpacesAvailable(q);
        count = uxQueueMessagesWaiting(q);
        length = uxQueueGetQueueLength(q);
        uint32_t v;
        while (xQueueReceive(q, &v, 0) == pdPASS) got.push_back(v);
        // The drained queue gets one item again so that the reset has something to discard. The
        // count pushed afterwards is the final 0 in the expected 2, 1, 0.
        xQueueSendToBack(q, &a, 0);
        xQueueReset(q);
        got.push_back(uint32_t(uxQueueMessagesWaiting(q)));
    });
    EXPECT_EQ(r1, pdPASS);
    EXPECT_EQ(r2, pdPASS);
    EXPECT_EQ(r3, errQUEUE_FULL);
    EXPECT_EQ(r4, errQUEUE_FULL);
    EXPECT_EQ(waited, 10u);
    EXPECT_EQ(spaces, 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 1, 0}));
}

TEST(KernelQueue, InterruptFormsNeverBlockAndReportAWokenReceiver) {
    BaseType_t sent = 0, full = 1, woken = pdFALSE, got = 0;
    uint32_t value = 0;
    static StaticQueue_t qb;
    static uint32_t storage[1];
    kt_run([&] {
        QueueHandle_t q = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(storage), &qb);
        // Receiver outranks Main, so it is already blocked on the empty queue when the interrupt
        // is raised. Without a waiting task the first send would leave woken at pdFALSE.
        kt_spawn("Receiver", 15, [&] { xQueueReceive(q, &value, portMAX_DELAY); });
        kt_irq(0, 10, [&] {
            const uint32_t v = 42;
            // The send stores the item and makes Receiver ready, but a task cannot run until the
            // handler ends. The receive below can therefore take that item away again.
            sent = xQueueSendToBackFromISR(q, &v, &woken);
            uint32_t w;
            got =
                xQueueReceiveFromISR(q, &w, nullptr);  // the receiver has not run yet: the item is still here
            // Puts 42 back for Receiver and fills the single slot, so the next send must fail.
            // Passing nullptr keeps these calls from touching woken, which still holds the first
            // send's answer.
            xQueueSendToBackFromISR(q, &v, nullptr);
            full = xQueueSendToBackFromISR(q, &v, nullptr);
            // Asks for the switch that takes place after the interrupt; Receiver then runs and
            // finds 42 in the queue.
            portYIELD_FROM_ISR(woken);
        });
        vcpu_nvic_set_pending(0);
    });
    EXPECT_EQ(sent, pdPASS);
    EXPECT_EQ(woken, pdTRUE);
    EXPECT_EQ(got, pdPASS);
    EXPECT_EQ(full, errQUEUE_FULL);
    EXPECT_EQ(value, 42u);
}

// ---------------------------------------------------------------- semaphores

TEST(KernelSemaphore, CountsStayWithinTheirBounds) {
    struct Case {
        const char* what;
        UBaseType_t max, initial;
        int gives;
        UBaseType_t expected_count;
        int expected_failed_gives;
    };
    // Each row gives more often than there is room. Counting 3 from 1 goes to 2, then 3, and the
    // third give fails, leaving a count of 3 and one failure.
    const Case cases[] = {
        {"binary created empty, given twice", 1, 0, 2, 1, 1},
        {"counting 3 from 1, given 3 times", 3, 1, 3, 3, 1},
        {"counting 5 from 5", 5, 5, 1, 5, 1},
    };
    for (const Case& c : cases) {
        UBaseType_t count = 0, initial = 99;
        int failed = 0;
        kt_run([&] {
            StaticSemaphore_t sb;
            // Binary creation takes no initial count and starts empty, so a row with max 1 must
            // state an initial count of 0.
            SemaphoreHandle_t s = (c.max == 1) ? xSemaphoreCreateBinaryStatic(&sb)
                                               : xSemaphoreCreateCountingStatic(c.max, c.initial, &sb);
            initial = uxSemaphoreGetCount(s);
            for (int i = 0; i < c.gives; ++i) failed += (xSemaphoreGive(s) == pdFAIL) ? 1 : 0;
            count = uxSemaphoreGetCount(s);
        });
        EXPECT_EQ(initial, c.initial) << c.what;
        EXPECT_EQ(count, c.expected_count) << c.what;
        EXPECT_EQ(failed, c.expected_failed_gives) << c.what;
    }
}

// ---------------------------------------------------------------- mutexes

TEST(KernelMutex, HolderInheritsTheWaitersPriorityAndReturnsOnGive) {
    std::vector<UBaseType_t> low_priority;
    kt_run([&] {
        static StaticSemaphore_t mb;
        SemaphoreHandle_t m = xSemaphoreCreateMutexStatic(&mb);
        // Main outranks both tasks, so they start at its delay. High runs first and sleeps for one
        // tick, which lets Low take the mutex. High then blocks on it and lifts Low from 5 to 9
        // until the give.
        TaskHandle_t low = kt_spawn("Low", 5, [&] {
            xSemaphoreTake(m, portMAX_DELAY);
            vTaskDelay(5);
            low_priority.push_back(uxTaskPriorityGet(nullptr));  // raised by High's wait
            xSemaphoreGive(m);
            // The give drops Low to 5 and readies High, which runs before Low gets to this
            // reading.
            low_priority.push_back(uxTaskPriorityGet(nullptr));
        });
        kt_spawn("High", 9, [&] {
            vTaskDelay(1);
            EXPECT_EQ(xSemaphoreGetMutexHolder(m), low);
            xSemaphoreTake(m, portMAX_DELAY);
            EXPECT_EQ(xSemaphoreGetMutexHolder(m), xTaskGetCurrentTaskHandle());
            xSemaphoreGive(m);
            EXPECT_EQ(xSemaphoreGetMutexHolder(m), nullptr);
        });
        // Low holds the mutex for 5 ticks, so 10 leave time for both tasks to finish. Returning
        // sooner would end the scheduler with readings still to come.
        vTaskDelay(10);
    });
    EXPECT_EQ(low_priority, (std::vector<UBaseType_t>{9, 5}));
}

TEST(KernelMutex, WaiterTimingOutLowersTheHolderAgainUnlessItHoldsAnotherMutex) {
    struct Case {
        const char* what;
        bool second_mutex;
        UBaseType_t expected_after_timeout;
    };
    // When a waiter times out, the kernel lowers the holder only if it holds a single mutex. With
    // two it stays at 9, because the kernel does not track which mutex caused the raise.
    const Case cases[] = {{"one mutex held", false, 5}, {"two mutexes held", true, 9}};
    for (const Case& c : cases) {
        UBaseType_t during = 0, after = 0;
        BaseType_t take = pdTRUE;
        TickType_t waited = 0;
        kt_run([&] {
            static StaticSemaphore_t mb1, mb2;
            SemaphoreHandle_t m1 = xSemaphoreCreateMutexStatic(&mb1);
            SemaphoreHandle_t m2 = xSemaphoreCreateMutexStatic(&mb2);
            TaskHandle_t low = kt_spawn("Low", 5, [&] {
                xSemaphoreTake(m1, 0);
                if (c.second_mutex) xSemaphoreTake(m2, 0);
                vTaskDelay(20);
                if (c.second_mutex) xSemaphoreGive(m2);
                xSemaphoreGive(m1);
            });
            kt_spawn("High", 9, [&] {
                vTaskDelay(1);
                const TickType_t t0 = xTaskGetTickCount();
                // High waits from tick 1 to tick 6. Main samples Low's priority at tick 3, during
                // the wait, and at tick 8, after the time-out. Low keeps its mutexes until tick
                // 20, so a give cannot be the reason for the second value.
                take = xSemaphoreTake(m1, 5);
                waited = xTaskGetTickCount() - t0;
            });
            vTaskDelay(3);
            during = uxTaskPriorityGet(low);
            vTaskDelay(5);
            after = uxTaskPriorityGet(low);
            // Keeps the scheduler alive past tick 20, so that Low can give back what it holds.
            vTaskDelay(20);
        });
        EXPECT_EQ(take, pdFALSE) << c.what;
        EXPECT_EQ(waited, 5u) << c.what;
        EXPECT_EQ(during, 9u) << c.what;
        EXPECT_EQ(after, c.expected_after_timeout) << c.what;
    }
}

TEST(KernelMutex, GivesAndRetakesFollowTheKernelRules) {
    BaseType_t give_free = pdTRUE, retake = pdTRUE, recursive_other = pdTRUE;
    TickType_t retake_waited = 0;
    std::vector<BaseType_t> free_after;
    kt_run([&] {
        static StaticSemaphore_t nb, rb;
        SemaphoreHandle_t normal = xSemaphoreCreateMutexStatic(&nb);
        SemaphoreHandle_t recursive = xSemaphoreCreateRecursiveMutexStatic(&rb);
        // A free mutex is a full queue of length one, so this give fails as a send to a full queue
        // would, without an assertion.
        give_free = xSemaphoreGive(normal);  // not taken
        xSemaphoreTake(normal, 0);
        const TickType_t t0 = xTaskGetTickCount();
        retake = xSemaphoreTake(normal, 3);  // no recursion: waits for itself
        retake_waited = xTaskGetTickCount() - t0;
        xSemaphoreGive(normal);
        for (int i = 0; i < 3; ++i) xSemaphoreTakeRecursive(recursive, 0);
        // Other runs at once while Main holds the mutex three deep. A recursive give by a task
        // that is not the holder returns pdFAIL, whereas a plain mutex asserts in that case.
        kt_spawn("Other", 12, [&] { recursive_other = xSemaphoreGiveRecursive(recursive); });
        for (int i = 0; i < 3; ++i) {
            xSemaphoreGiveRecursive(recursive);
            // Three takes need three gives: the holder is still set after the first two and
            // cleared by the third, hence false, false, true.
            free_after.push_back(xSemaphoreGetMutexHolder(recursive) == nullptr ? pdTRUE : pdFALSE);
        }
    });
    EXPECT_EQ(give_free, pdFAIL);
    EXPECT_EQ(retake, pdFALSE);
    EXPECT_EQ(retake_waited, 3u);
    EXPECT_EQ(recursive_other, pdFAIL);
    EXPECT_EQ(free_after, (std::vector<BaseType_t>{pdFALSE, pdFALSE, pdTRUE}));
}

// ---------------------------------------------------------------- notifications

TEST(KernelNotify, IndexedNotificationsFollowTheWaitRules) {
    struct Result {
        BaseType_t ret;
        uint32_t value;
        uint32_t left;
    };
    std::vector<Result> results;
    uint32_t before_query = 0;
    kt_run([&] {
        TaskHandle_t self = xTaskGetCurrentTaskHandle();
        // Records the return value, the value seen before the exit clear, and what is left after
        // it. Clearing with a mask of 0 changes no bits and returns the current value, so it
        // serves as a plain read.
        auto wait = [&](UBaseType_t index, uint32_t exit_clear, TickType_t ticks) {
            uint32_t v = 0;
            const BaseType_t r = xTaskNotifyWaitIndexed(index, 0, exit_clear, &v, ticks);
            results.push_back({r, v, ulTaskNotifyValueClearIndexed(nullptr, index, 0)});
        };
        // Already received: returns at once, exit clear applies.
        xTaskNotifyIndexed(self, 1, 0x5, eSetBits);
        // The wait sees 0x5, then clears bit 0 on exit, which leaves 0x4 for the steps that
        // follow.
        wait(1, 0x1, 0);
        // Nothing received: a time-out, no clear.
        wait(1, 0xFFFFFFFF, 3);
        // eNoAction still marks the slot received (the runtime's read-back).
        xTaskNotifyAndQueryIndexed(self, 1, 0, eNoAction, &before_query);
        wait(1, 0, 0);
        // Indexes are separate.
        xTaskNotifyIndexed(self, 2, 0x10, eSetBits);
        // Slot 1 has nothing pending, so this times out although slot 2 was just notified. The
        // next wait finds 0x10 in slot 2, and its mask 0x1F clears it to 0.
        wait(1, 0, 0);
        wait(2, 0x1F, 0);
        // Clearing state and value.
        xTaskNotifyIndexed(self, 2, 0x3, eSetBits);
        // Braced initialisers are evaluated left to right, which this entry relies on: the state
        // is cleared, the value clear returns the old 0x3, and the last call reads the 0 that
        // remains.
        results.push_back({xTaskNotifyStateClearIndexed(nullptr, 2),
                           ulTaskNotifyValueClearIndexed(nullptr, 2, ~0u),
                           ulTaskNotifyValueClearIndexed(nullptr, 2, 0)});
        // The pending state went with the previous entry, so a second clear finds nothing and
        // returns pdFAIL.
        results.push_back({xTaskNotifyStateClearIndexed(nullptr, 2), 0, 0});
    });
    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results[0].ret, pdTRUE);
    EXPECT_EQ(results[0].value, 0x5u);
    EXPECT_EQ(results[0].left, 0x4u);
    EXPECT_EQ(results[1].ret, pdFALSE);
    EXPECT_EQ(results[1].left, 0x4u);
    EXPECT_EQ(before_query, 0x4u);
    EXPECT_EQ(results[2].ret, pdTRUE);
    EXPECT_EQ(results[3].ret, pdFALSE);
    EXPECT_EQ(results[4].ret, pdTRUE);
    EXPECT_EQ(results[4].value, 0x10u);
    EXPECT_EQ(results[4].left, 0u);
    EXPECT_EQ(results[5].ret, pdPASS);
    EXPECT_EQ(results[5].value, 0x3u);
    EXPECT_EQ(results[5].left, 0u);
    EXPECT_EQ(results[6].ret, pdFAIL);
}

// ---------------------------------------------------------------- thread-local pointers and deletion

TEST(KernelTasks, DeletingReadyBlockedOrSuspendedTasksKeepsTheirSlotsReadable) {
    struct Case {
        const char* state;
        eTaskState expected;
    };
    const Case cases[] = {{"ready", eReady}, {"blocked", eBlocked}, {"suspended", eSuspended}};
    for (const Case& c : cases) {
        eTaskState seen = eInvalid;
        void* slot_after = nullptr;
        UBaseType_t before = 0, after = 0;
        int marker = 0;
        kt_run([&] {
            static StaticQueue_t qb;
            static uint32_t storage[1];
            QueueHandle_t full = xQueueCreateStatic(1, 4, reinterpret_cast<uint8_t*>(storage), &qb);
            const uint32_t v = 0;
            // Fills the only slot, so that the send in the blocked case has to wait for ever.
            xQueueSendToBack(full, &v, 0);
            const std::string state = c.state;
            // At 12 the victim outranks Main and runs during the spawn, storing its own slot
            // before it blocks or suspends. At 3 it stays ready without running, so Main has to
            // store the slot for it.
            TaskHandle_t t = kt_spawn("Victim", state == "ready" ? 3 : 12, [&, state] {
                vTaskSetThreadLocalStoragePointer(nullptr, 2, &marker);
                if (state == "blocked") xQueueSendToBack(full, &v, portMAX_DELAY);
                if (state == "suspended") vTaskSuspend(nullptr);
            });
            // A ready victim has a lower priority and never gets the CPU: Main does not block.
            if (state == "ready") {
                vTaskSetThreadLocalStoragePointer(t, 2, &marker);
            } else {
                vTaskDelay(1);
            }
            seen = eTaskGetState(t);
            before = uxTaskGetNumberOfTasks();
            vTaskDelete(t);
            // Deleting another task takes effect within the call and is not left to the idle task,
            // so the count is one lower straight away.
            after = uxTaskGetNumberOfTasks();
            // The handle points at the static control block in the harness, which lives until the
            // run ends. Deletion does not free it, so the slot can still be read and written.
            slot_after = pvTaskGetThreadLocalStoragePointer(t, 2);
            vTaskSetThreadLocalStoragePointer(t, 2, nullptr);
            EXPECT_EQ(eTaskGetState(t), eDeleted);
        });
        EXPECT_EQ(seen, c.expected) << c.state;
        EXPECT_EQ(after, before - 1) << c.state;
        EXPECT_EQ(slot_after, &marker) << c.state;
    }
}

TEST(KernelTasks, NamesAreCutToThirtyOneCharacters) {
    std::string kept;
    kt_run([&] {
        TaskHandle_t t = kt_spawn("a-name-of-exactly-forty-characters-long!", 1, [] {});
        // Copied into a string because the name lies in the task's control block, which is gone
        // once kt_run returns. The kernel's 32-byte name field includes the terminator, so 31 of
        // the 40 characters remain.
        kept = pcTaskGetName(t);
        EXPECT_STREQ(pcTaskGetName(nullptr), "Main");
    });
    EXPECT_EQ(kept, std::string("a-name-of-exactly-forty-charact"));
    EXPECT_EQ(kept.size(), 31u);
}

}  // namespace
