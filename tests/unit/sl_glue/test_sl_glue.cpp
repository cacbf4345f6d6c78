#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "FreeRTOS.h"
#include "task.h"

#include "chip_sdk/sim_control.h"
#include "chip_sdk/startup.h"
#include "cmsis_os2.h"
#include "memmgr.h"
#include "sdk_stand_in.h"
#include "thread_list.h"
#include "vcpu/vcpu.h"
#include "vorn_test.h"

namespace {

// ---------------------------------------------------------------- helpers

constexpr int32_t kTestIrq = 63;
constexpr uint32_t kTestIrqLevel = 6;
// Set only while isr_run is at work; isr_handler calls it without a null check.
void (*g_isr_body)(void) = nullptr;

void isr_handler(void) {
    g_isr_body();
}

/** Runs fn in handler mode, below the kernel's ceiling. */
void isr_run(void (*fn)(void)) {
    g_isr_body = fn;
    vcpu_set_vector(kTestIrq, isr_handler);
    // The level belongs in the top bits of an 8-bit priority field, so it is shifted past the bits
    // that are not implemented. With 4 priority bits, for example, 6 becomes 6 << 4 = 0x60.
    vcpu_nvic_set_priority(kTestIrq, kTestIrqLevel << (8 - VcpuPriorityBits));
    vcpu_nvic_enable(kTestIrq);
    // The handler runs here, before the call returns, so the body, vector, priority and enable
    // must all be in place by now and the pointer can be cleared right after.
    vcpu_nvic_set_pending(kTestIrq);
    g_isr_body = nullptr;
}

int32_t run_body(void* context) {
    (*static_cast<const std::function<void()>*>(context))();
    return 0;
}

/** Runs body in a runtime thread with the given application id, as a service
 * would run the network processor's start; returns when it has stopped. */
void run_as(const char* name, const char* appid, const std::function<void()>& body) {
    VornThread* thread =
        vorn_thread_alloc_ex(name, 8192, run_body, const_cast<std::function<void()>*>(&body));
    // Set before the start, so that threads created by body already find the id to inherit.
    vorn_thread_set_appid(thread, appid);
    vorn_thread_start(thread);
    // body is only borrowed by the thread, so it must stay alive until this join is done.
    vorn_thread_join(thread);
    vorn_thread_free(thread);
}

#if !defined(KELU_SANITIZE)
// Tells whether malloc really draws on the firmware heap by asking the heap if it owns a fresh
// block. Without that, a check of free heap would prove nothing.
bool heap_routed() {
    bool routed = false;
    vorn_test_run([&] {
        void* probe = calloc(1, 16);
        routed = memmgr_heap_owns(probe);
        free(probe);
    });
    return routed;
}
#endif

// The row belongs to the list and is valid only until the list is freed. The first match wins, and
// null means no thread of that name.
VornThreadListItem* find_row(VornThreadList* list, const char* name) {
    for (size_t i = 0; i < vorn_thread_list_size(list); ++i) {
        VornThreadListItem* row = vorn_thread_list_get_at(list, i);
        if (strcmp(row->name, name) == 0) return row;
    }
    return nullptr;
}

// ---------------------------------------------------------------- mapping

struct MutexCase {
    const char* name;
    bool has_attr;
    uint32_t attr_bits;
    osStatus_t second_take;  // normal: refused; recursive: nested
};

TEST(SlGlue, MutexAttributesChooseTheType) {
    // The last case sets another bit beside osMutexRecursive, which shows that the attribute is
    // tested as a mask and not compared as a whole.
    const MutexCase cases[] = {
        {"null attribute", false, 0, osErrorResource},
        {"no bits", true, 0, osErrorResource},
        {"recursive", true, osMutexRecursive, osOK},
        {"recursive among other bits", true, osMutexRecursive | 0x8u, osOK},
    };
    for (const MutexCase& c : cases) {
        vorn_test_run([&] {
            osMutexAttr_t attr = {};
            attr.attr_bits = c.attr_bits;
            osMutexId_t mutex = osMutexNew(c.has_attr ? &attr : nullptr);
            EXPECT_EQ(osMutexGetOwner(mutex), nullptr) << c.name;
            EXPECT_EQ(osMutexAcquire(mutex, 0), osOK) << c.name;
            EXPECT_EQ(osMutexGetOwner(mutex), osThreadGetId()) << c.name;
            // The same thread takes the mutex again. Timeout 0 makes a normal mutex refuse at once
            // instead of waiting for its own holder.
            EXPECT_EQ(osMutexAcquire(mutex, 0), c.second_take) << c.name;
            if (c.second_take == osOK) {
                // A nested take needs a release of its own; the owner is cleared only by the last
                // one.
                EXPECT_EQ(osMutexRelease(mutex), osOK) << c.name;
            }
            EXPECT_EQ(osMutexRelease(mutex), osOK) << c.name;
            EXPECT_EQ(osMutexGetOwner(mutex), nullptr) << c.name;
            osMutexDelete(mutex);
        });
    }
}

osSemaphoreId_t g_semaphore;
osMutexId_t g_mutex;
osStatus_t g_isr_results[3];

TEST(SlGlue, ResultsPassThroughUnchanged) {
    vorn_test_run([] {
        osEventFlagsId_t flags = osEventFlagsNew(nullptr);
        // An unmet wait reports osFlagsErrorResource when it may not block, and
        // osFlagsErrorTimeout once it has waited its ticks, as the 7-tick wait below does.
        EXPECT_EQ(osEventFlagsWait(flags, 0x1, osFlagsWaitAny, 0), osFlagsErrorResource);
        uint32_t start = osKernelGetTickCount();
        EXPECT_EQ(osEventFlagsWait(flags, 0x1, osFlagsWaitAny, 7), osFlagsErrorTimeout);
        EXPECT_EQ(osKernelGetTickCount() - start, 7u);
        EXPECT_EQ(osEventFlagsSet(flags, 0x5), 0x5u);
        // 0x5 lacks bit 1, so waiting for all of 0x3 fails and clears nothing. The next wait, for
        // 0x4, returns the whole group, 0x5, and NoClear leaves it in place. Clearing 0x1 returns
        // the value from before, 0x5, and leaves 0x4, which the last wait returns and clears.
        EXPECT_EQ(osEventFlagsWait(flags, 0x3, osFlagsWaitAll, 0), osFlagsErrorResource);
        EXPECT_EQ(osEventFlagsWait(flags, 0x4, osFlagsWaitAny | osFlagsNoClear, 0), 0x5u);
        EXPECT_EQ(osEventFlagsClear(flags, 0x1), 0x5u);
        EXPECT_EQ(osEventFlagsWait(flags, 0x4, osFlagsWaitAny, 0), 0x4u);
        EXPECT_EQ(osEventFlagsClear(flags, 0x4), 0x0u) << "the wait cleared its bit";
        osEventFlagsDelete(flags);

        // Two tokens at most, one to begin with.
        g_semaphore = osSemaphoreNew(2, 1, nullptr);
        g_mutex = osMutexNew(nullptr);
        isr_run([] {
            // A timeout other than 0 is refused in an interrupt and costs no token, so the second
            // take gets the only one and the thread's own take further down finds none.
            g_isr_results[0] = osSemaphoreAcquire(g_semaphore, 10);
            g_isr_results[1] = osSemaphoreAcquire(g_semaphore, 0);
            // Mutexes are refused in an interrupt even with timeout 0, though this one is free.
            g_isr_results[2] = osMutexAcquire(g_mutex, 0);
        });
        EXPECT_EQ(g_isr_results[0], osErrorParameter);
        EXPECT_EQ(g_isr_results[1], osOK);
        EXPECT_EQ(g_isr_results[2], osErrorISR);
        EXPECT_EQ(osSemaphoreAcquire(g_semaphore, 0), osErrorResource);
        // Two releases bring the count from 0 to its maximum of 2, so the third is refused.
        EXPECT_EQ(osSemaphoreRelease(g_semaphore), osOK);
        EXPECT_EQ(osSemaphoreRelease(g_semaphore), osOK);
        EXPECT_EQ(osSemaphoreRelease(g_semaphore), osErrorResource);
        osSemaphoreDelete(g_semaphore);
        osMutexDelete(g_mutex);

        start = osKernelGetTickCount();
        EXPECT_EQ(osDelay(5), osOK);
        EXPECT_EQ(osKernelGetTickCount() - start, 5u);
    });
}

// ---------------------------------------------------------------- kernel lock

TEST(SlGlue, KernelStateThroughLockAndRestorePairs) {
    vorn_test_run([] {
        EXPECT_EQ(osKernelGetState(), osKernelRunning);
        // The result is the previous lock state, 0 for unlocked and 1 for locked, and is the value
        // to hand back to osKernelRestoreLock.
        int32_t outer = osKernelLock();
        EXPECT_EQ(outer, 0);
        // Checked only against the states it must not be, so osKernelLocked is not required by
        // name.
        osKernelState_t locked = osKernelGetState();
        EXPECT_NE(locked, osKernelInactive);
        EXPECT_NE(locked, osKernelReady);
        EXPECT_NE(locked, osKernelRunning);

        // A nested pair leaves the outer lock as it was.
        int32_t inner = osKernelLock();
        EXPECT_EQ(inner, 1);
        EXPECT_EQ(osKernelRestoreLock(inner), 1);
        EXPECT_NE(osKernelGetState(), osKernelRunning);

        EXPECT_EQ(osKernelRestoreLock(outer), 0);
        EXPECT_EQ(osKernelGetState(), osKernelRunning);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING) << "the scheduler must not stay suspended";
        // Only 0 and 1 are lock states; another value gets a negative error code.
        EXPECT_LT(osKernelRestoreLock(7), 0);
    });
}

// ---------------------------------------------------------------- threads

volatile bool g_function_returned = false;

void slow_function(void* argument) {
    // The argument is a tick count carried in the pointer and must not be dereferenced.
    osDelay(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
    g_function_returned = true;
}

TEST(SlGlue, TerminateReturnsAfterTheFunctionHasReturned) {
    vorn_test_run([] {
        g_function_returned = false;
        osThreadAttr_t attr = {};
        attr.name = "sdk_worker";
        attr.stack_size = 1024;
        attr.priority = 20;
        osThreadId_t id = osThreadNew(slow_function, reinterpret_cast<void*>(uintptr_t{30}), &attr);
        // An id from osThreadNew points to the adapter's record; the runtime thread is reached
        // through it.
        VornThread* thread = static_cast<VornThreadAdapter*>(id)->thread;
        EXPECT_STREQ(pcTaskGetName(vorn_thread_get_id(thread)), "sdk_worker");
        EXPECT_EQ(uxTaskPriorityGet(vorn_thread_get_id(thread)), 20u);
        EXPECT_EQ(vorn_thread_get_stack_size(thread), 1024u);
        EXPECT_NE(id, osThreadGetId()) << "the two id kinds";
        // Called while the worker still has its 30-tick delay to finish. The flag being true right
        // afterwards shows that the call waits for the function to return, so a looping thread
        // must be told to end before it is terminated.
        EXPECT_EQ(osThreadTerminate(id), osOK);
        EXPECT_TRUE(g_function_returned);
    });
}

struct DefaultsCase {
    const char* name;
    bool has_attr;
    uint32_t stack_size;
    int32_t priority;
    uint32_t want_stack;
    uint32_t want_priority;
};

void quick_function(void* argument) {
    *static_cast<volatile bool*>(argument) = true;
}

TEST(SlGlue, ThreadDefaultsWhereCmsisAllowsThem) {
    // A missing attribute or a 0 becomes a stack of 4096 and priority 16, while other values pass
    // through unchanged, as 2048 and 26 show.
    const DefaultsCase cases[] = {
        {"null attribute", false, 0, 0, 4096, 16},
        {"stack size 0", true, 0, 26, 4096, 26},
        {"priority 0 is Normal", true, 2048, 0, 2048, 16},
    };
    for (const DefaultsCase& c : cases) {
        vorn_test_run([&] {
            osThreadAttr_t attr = {};
            attr.stack_size = c.stack_size;
            attr.priority = c.priority;
            // Written by the new thread and living on this stack frame, so the thread must have
            // ended before the body returns.
            volatile bool ran = false;
            // Lock so the new thread cannot end before it is looked at.
            int32_t lock = osKernelLock();
            osThreadId_t id =
                osThreadNew(quick_function, const_cast<bool*>(&ran), c.has_attr ? &attr : nullptr);
            VornThread* thread = static_cast<VornThreadAdapter*>(id)->thread;
            EXPECT_EQ(vorn_thread_get_stack_size(thread), c.want_stack) << c.name;
            EXPECT_EQ(uxTaskPriorityGet(vorn_thread_get_id(thread)), c.want_priority) << c.name;
            // The lock has to go before the terminate call, which waits for a thread that cannot
            // run while the scheduler is locked.
            osKernelRestoreLock(lock);
            osThreadTerminate(id);
            EXPECT_TRUE(ran) << c.name;
        });
    }
}

// ---------------------------------------------------------------- the SDK stand-in

TEST(SlGlue, SdkThreadsShowInTheThreadListWithTheStartersAppId) {
    vorn_test_run([] {
        run_as("WifiSrv", "wifi", [] {
            sdk_init();
            VornThreadList* list = vorn_thread_list_alloc();
            ASSERT_TRUE(vorn_thread_enumerate(list));
            const struct {
                const char* name;
                uint32_t priority;
                uint32_t stack;
            } want[] = {
                {SDK_COMMAND_ENGINE_NAME, SDK_COMMAND_ENGINE_PRIORITY, SDK_COMMAND_ENGINE_STACK},
                {SDK_ASYNC_RX_NAME, SDK_ASYNC_RX_PRIORITY, SDK_ASYNC_RX_STACK},
            };
            for (const auto& w : want) {
                VornThreadListItem* row = find_row(list, w.name);
                ASSERT_NE(row, nullptr) << w.name;
                EXPECT_EQ(row->priority, w.priority) << w.name;
                EXPECT_EQ(row->stack_size, w.stack) << w.name;
                EXPECT_STREQ(row->app_id, "wifi") << w.name;
            }
            vorn_thread_list_free(list);
            sdk_deinit();
            // sdk_deinit leaves sdk_state as it is, so the flags can still be read; the next
            // sdk_init clears them.
            EXPECT_TRUE(sdk_state.engine_ended);
            EXPECT_TRUE(sdk_state.async_rx_ended);

            // Terminated threads are gone from the list.
            list = vorn_thread_list_alloc();
            ASSERT_TRUE(vorn_thread_enumerate(list));
            EXPECT_EQ(find_row(list, SDK_COMMAND_ENGINE_NAME), nullptr);
            EXPECT_EQ(find_row(list, SDK_ASYNC_RX_NAME), nullptr);
            vorn_thread_list_free(list);
        });
    });
}

uint32_t g_wakes_in_isr;
uint32_t g_set_result;

void nwp_interrupt_and_look(void) {
    g_set_result = osEventFlagsSet(sdk_state.nwp_events, 0x1);
    // Read while still in the handler, to show that the engine has not run yet.
    g_wakes_in_isr = sdk_state.engine_wakes;
}

// From the interrupt the set is handed to "TimersSrv": with the scheduler
// locked that task cannot run, so neither the group nor the engine changes
// until the lock is given back.
TEST(SlGlue, InterruptSetWakesTheEngineOnlyAfterTheTimerTask) {
    vorn_test_run([] {
        run_as("WifiSrv", "wifi", [] {
            sdk_init();
            int32_t lock = osKernelLock();
            isr_run(nwp_interrupt_and_look);
            EXPECT_EQ(g_set_result, 0x1u) << "the deferred form reports the bits it handed over";
            EXPECT_EQ(g_wakes_in_isr, 0u);
            // Clearing no bits changes nothing and returns the current flags, so this is a plain
            // read.
            EXPECT_EQ(osEventFlagsClear(sdk_state.nwp_events, 0), 0u) << "not set before the timer task ran";
            EXPECT_EQ(sdk_state.engine_wakes, 0u);
            // Everything held back runs inside this call: the timer task sets the flag, the engine
            // counts the packet and async_rx counts its event. The checks below rely on all three
            // going ahead of this thread.
            osKernelRestoreLock(lock);
            EXPECT_EQ(sdk_state.engine_wakes, 1u);
            EXPECT_EQ(sdk_state.packets, 1u);
            EXPECT_EQ(sdk_state.async_events_seen, 1u);

            // Without a lock the handler returns into the timer task, then the engine.
            isr_run(sdk_nwp_interrupt);
            EXPECT_EQ(sdk_state.packets, 2u);
            sdk_deinit();
        });
    });
}

#if !defined(KELU_SANITIZE)
void one_session(void) {
    sdk_init();
    sdk_command_start(0x10);
    // Already 1 with no wait in between, because the engine runs ahead of this thread as soon as
    // the flag is set.
    EXPECT_EQ(sdk_state.commands_sent, 1u);
    // Sending does not set the done bit; only a received packet does, so this wait uses up its 10
    // ticks.
    EXPECT_EQ(sdk_command_wait(10), osErrorTimeout) << "no answer without the interrupt";
    isr_run(sdk_nwp_interrupt);
    EXPECT_EQ(sdk_command_wait(10), osOK);
    EXPECT_EQ(sdk_ble_command(10), osOK);
    EXPECT_EQ(sdk_crypto_run(10), osOK);
    sdk_deinit();
}

// The radio tools start and stop the network processor again and again: each
// cycle must give back everything the adapter took. The figure needs the firmware's malloc to reach the
// firmware heap, which the sanitizers' allocator takes over: not built there.
TEST(SlGlue, StartStopCyclesReturnTheHeap) {
    // If malloc went elsewhere, free heap would stay level whatever leaked, and the test would
    // pass without showing anything.
    ASSERT_TRUE(heap_routed()) << "malloc does not reach the firmware heap";
    vorn_test_run([] {
        run_as("WifiSrv", "wifi", [] {
            // One session runs before the baseline, so memory that is taken once and then kept
            // does not count as a leak. Anything lost per cycle adds up over the five that follow.
            one_session();
            size_t baseline = memmgr_get_free_heap();
            for (int i = 0; i < 5; ++i) one_session();
            EXPECT_EQ(memmgr_get_free_heap(), baseline);
        });
    });
}
#endif

// ---------------------------------------------------------------- misuse

struct SlGlueCrash {
    const char* name;
    std::function<void()> body;
};

// A valid thread function, so that the priority is the only thing wrong in the case that uses it.
void nothing(void* argument) {
    (void)argument;
}

TEST(SlGlue, MisuseCrashes) {
    const SlGlueCrash cases[] = {
        {"a priority above 31",
         [] {
             osThreadAttr_t attr = {};
             attr.priority = 40;
             osThreadNew(nothing, nullptr, &attr);
         }},
        {"a null thread function", [] { osThreadNew(nullptr, nullptr, nullptr); }},
        {"terminate a null id", [] { osThreadTerminate(nullptr); }},
        {"event flags out of range", [] { osEventFlagsSet(osEventFlagsNew(nullptr), 0x1000000); }},
        {"a semaphore above its maximum", [] { osSemaphoreNew(1, 2, nullptr); }},
    };
    // A crash ends the run, so each case gets a run of its own. The log must name vorn_check, so a
    // death from some other cause does not pass. The flags case sets bit 24, and the semaphore
    // case asks for 2 tokens with a maximum of 1.
    for (const SlGlueCrash& c : cases) {
        VornTestDeath death = vorn_test_run_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << c.name << "\n" << death.log;
    }
}

}  // namespace

// The SDK's start-up stand-ins share one object with the reset handler,
// which calls the firmware's entry; this test has none of its own.
int kelu_firmware_main() {
    return 0;
}

// The SDK's mbed TLS start-up makes its key-slot mutex through this adapter
// (a runtime mutex), under the scheduler lock, and leaves the scheduler
// running; it is recorded among the SDK calls.
TEST(SlGlue, MbedtlsInitCreatesItsMutexThroughTheAdapter) {
    vorn_test_run([]() {
        // Clears calls recorded earlier, so the count of 1 below belongs to sl_mbedtls_init alone.
        chip_sdk_sim_reset();
        sl_mbedtls_init();
        EXPECT_TRUE(vorn_kernel_is_running());
        ASSERT_EQ(chip_sdk_sim_call_count(), 1u);
        EXPECT_EQ(chip_sdk_sim_call(0), ChipSdkSimCallMbedtlsInit);
        // The handle can be cast straight to the runtime mutex, unlike a thread id, which points
        // to an adapter record.
        VornMutex* mutex = static_cast<VornMutex*>(chip_sdk_sim_key_slot_mutex());
        ASSERT_NE(mutex, nullptr);
        // Taking it with timeout 0 shows that the start-up left the mutex free.
        EXPECT_EQ(vorn_mutex_acquire(mutex, 0), VornStatusOk);
        EXPECT_EQ(vorn_mutex_get_owner(mutex), vorn_thread_get_current_id());
        EXPECT_EQ(vorn_mutex_release(mutex), VornStatusOk);
    });
}
