/*
 * Checks who owns a mutex, how takes nest, how a held mutex refuses or times out, and that its
 * holder inherits a waiter's priority. Helper tasks at priority 20 outrank the test task and run
 * inside their constructor until they block or end; the one at 10 runs only when the test task
 * sleeps or the task has been raised. Tasks live in inner scopes, so they are deleted before the
 * mutex they use is freed. Misuse is tried in death runs, where the log text shows which check
 * fired.
 */
#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "task.h"

#include "kernel.h"
#include "mutex.h"
#include "sync_test_support.h"
#include "vorn_semaphore.h"

namespace {

// Owners are compared with the kernel's task handle, so this works for the test task and for raw
// helper tasks alike.
TaskHandle_t self() {
    return xTaskGetCurrentTaskHandle();
}

TEST(VornMutex, NormalAndRecursiveTakesAndReleases) {
    sync_test_run([] {
        VornMutex* normal = vorn_mutex_alloc(VornMutexTypeNormal);
        EXPECT_EQ(vorn_mutex_get_owner(normal), nullptr);
        // Releasing a mutex nobody holds is an ordinary error, whereas releasing a normal one held
        // by another task crashes, as MisuseCrashes shows.
        EXPECT_EQ(vorn_mutex_release(normal), VornStatusErrorResource);  // not taken
        EXPECT_EQ(vorn_mutex_acquire(normal, 0), VornStatusOk);
        EXPECT_EQ(vorn_mutex_get_owner(normal), self());
        // The owner's second take fails like anyone else's; with a longer time-out it would only
        // wait for itself.
        EXPECT_EQ(vorn_mutex_acquire(normal, 0), VornStatusErrorResource);  // no nesting
        EXPECT_EQ(vorn_mutex_release(normal), VornStatusOk);
        EXPECT_EQ(vorn_mutex_get_owner(normal), nullptr);
        vorn_mutex_free(normal);

        VornMutex* recursive = vorn_mutex_alloc(VornMutexTypeRecursive);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(vorn_mutex_acquire(recursive, 0), VornStatusOk);
        // Three takes need three releases: after the first and second the owner must still be this
        // task, and only the third frees the mutex.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(vorn_mutex_release(recursive), VornStatusOk);
            EXPECT_EQ(vorn_mutex_get_owner(recursive), self()) << "free after " << i + 1 << " releases";
        }
        EXPECT_EQ(vorn_mutex_release(recursive), VornStatusOk);
        EXPECT_EQ(vorn_mutex_get_owner(recursive), nullptr);
        EXPECT_EQ(vorn_mutex_release(recursive), VornStatusErrorResource);
        vorn_mutex_free(recursive);

        // Acquire tells a subscriber there is one less to take, release one more.
        EXPECT_EQ(notify_count(nullptr, VornEventLoopEventOut), 4);
        EXPECT_EQ(notify_count(nullptr, VornEventLoopEventIn), 4);
    });
}

TEST(VornMutex, HeldElsewhereRefusesOrTimesOut) {
    for (VornMutexType type : {VornMutexTypeNormal, VornMutexTypeRecursive}) {
        sync_test_run([type] {
            VornMutex* mutex = vorn_mutex_alloc(type);
            ASSERT_EQ(vorn_mutex_acquire(mutex, 0), VornStatusOk);
            VornStatus at_once = VornStatusOk, after_wait = VornStatusOk, release = VornStatusOk;
            uint32_t waited = 0;
            int notified_before = notify_count(nullptr, VornEventLoopEventOut);
            {
                // The scope around this task deletes it before the mutex is released and freed
                // below.
                TestTask other("Other", 20, [&] {
                    at_once = vorn_mutex_acquire(mutex, 0);
                    uint32_t start = vorn_get_tick();
                    after_wait = vorn_mutex_acquire(mutex, 5);
                    waited = vorn_get_tick() - start;
                    // Tried only for the recursive type, because a normal mutex released by a task
                    // that does not hold it stops the run with a kernel assertion.
                    if (type == VornMutexTypeRecursive) release = vorn_mutex_release(mutex);
                });
                ASSERT_TRUE(other.join());
            }
            EXPECT_EQ(at_once, VornStatusErrorResource);
            EXPECT_EQ(after_wait, VornStatusErrorTimeout);
            EXPECT_EQ(waited, 5u);
            // A recursive mutex held by someone else is refused, not a crash.
            if (type == VornMutexTypeRecursive) {
                EXPECT_EQ(release, VornStatusErrorResource);
            }
            // The earlier count was taken after the test task's own take, so equality means that
            // neither the refused nor the timed-out acquire notified.
            EXPECT_EQ(notify_count(nullptr, VornEventLoopEventOut), notified_before);
            EXPECT_EQ(vorn_mutex_release(mutex), VornStatusOk);
            vorn_mutex_free(mutex);
        });
    }
}

TEST(VornMutex, HolderInheritsTheWaitersPriority) {
    sync_test_run([] {
        VornMutex* mutex = vorn_mutex_alloc(VornMutexTypeNormal);
        VornSemaphore* go = vorn_semaphore_alloc(1, 0);
        UBaseType_t after_release = 0;
        VornStatus high_result = VornStatusError;
        VornThreadId high_saw_owner = nullptr;
        {
            TestTask low("Low", 10, [&] {
                vorn_mutex_acquire(mutex, VornWaitForever);
                // go starts at 0, so low keeps holding the mutex until the test has seen its
                // priority raised.
                vorn_semaphore_acquire(go, VornWaitForever);
                vorn_mutex_release(mutex);
                // Read after the release, when the kernel has taken the inherited 20 away and low
                // is back at its own 10.
                after_release = uxTaskPriorityGet(nullptr);
            });
            vorn_delay_tick(1);  // low takes the mutex and waits for go
            ASSERT_EQ(vorn_mutex_get_owner(mutex), low.handle());
            EXPECT_EQ(uxTaskPriorityGet(low.handle()), 10u);

            // high outranks the test task, so it has already blocked on the mutex, and raised low,
            // when this constructor returns.
            TestTask high("High", 20, [&] {
                high_result = vorn_mutex_acquire(mutex, VornWaitForever);
                high_saw_owner = vorn_mutex_get_owner(mutex);
                vorn_mutex_release(mutex);
            });
            EXPECT_EQ(uxTaskPriorityGet(low.handle()), 20u);  // raised while high waits

            // This wakes low at its raised priority; its release hands the mutex to high, and low
            // drops back to 10 and finishes while the test task sleeps in join.
            vorn_semaphore_release(go);
            ASSERT_TRUE(high.join());
            ASSERT_TRUE(low.join());
            EXPECT_EQ(high_result, VornStatusOk);
            EXPECT_EQ(high_saw_owner, high.handle());
            EXPECT_EQ(after_release, 10u);
        }
        // Both tasks are deleted by now, so neither can still be waiting on the objects freed
        // here.
        vorn_semaphore_free(go);
        vorn_mutex_free(mutex);
    });
}

TEST(VornMutex, InterruptContextRefusesButReportsTheOwner) {
    sync_test_run([] {
        VornMutex* mutex = vorn_mutex_alloc(VornMutexTypeRecursive);
        // These start as the opposite of what is expected, so a handler that did not run, or a
        // call that was not refused, fails the checks.
        VornStatus acquire = VornStatusOk, release = VornStatusOk;
        VornThreadId owner_free = self(), owner_held = nullptr;
        isr_run([&] { owner_free = vorn_mutex_get_owner(mutex); });
        ASSERT_EQ(vorn_mutex_acquire(mutex, 0), VornStatusOk);
        // The interrupted task holds this recursive mutex and could take it again in a thread, so
        // the refusal comes from the handler context alone.
        isr_run([&] {
            owner_held = vorn_mutex_get_owner(mutex);
            acquire = vorn_mutex_acquire(mutex, 0);
            release = vorn_mutex_release(mutex);
        });
        EXPECT_EQ(owner_free, nullptr);
        EXPECT_EQ(owner_held, self());
        EXPECT_EQ(acquire, VornStatusErrorISR);
        EXPECT_EQ(release, VornStatusErrorISR);
        EXPECT_EQ(vorn_mutex_get_owner(mutex), self());  // the refused release changed nothing
        EXPECT_EQ(vorn_mutex_release(mutex), VornStatusOk);
        vorn_mutex_free(mutex);
    });
}

// text is what the log must contain; it separates a failed vorn_check, the runtime's fatal error
// and a kernel assertion, which end with the same status.
struct MutexCrashCase {
    const char* name;
    const char* text;
    std::function<void()> body;
};

TEST(VornMutex, MisuseCrashes) {
    const MutexCrashCase cases[] = {
        {"alloc with an unknown type", "Fatal Error", [] { vorn_mutex_alloc((VornMutexType)7); }},
        {"alloc in an interrupt", "vorn_check failed",
         [] { isr_run([] { vorn_mutex_alloc(VornMutexTypeNormal); }); }},
        {"free in an interrupt", "vorn_check failed",
         [] {
             // Allocated in the thread, so that only the free inside the handler can trip the
             // check.
             VornMutex* mutex = vorn_mutex_alloc(VornMutexTypeNormal);
             isr_run([&] { vorn_mutex_free(mutex); });
         }},
        {"free null", "vorn_check failed", [] { vorn_mutex_free(nullptr); }},
        {"acquire null", "vorn_check failed", [] { vorn_mutex_acquire(nullptr, 0); }},
        {"release null", "vorn_check failed", [] { vorn_mutex_release(nullptr); }},
        {"owner of null", "vorn_check failed", [] { vorn_mutex_get_owner(nullptr); }},
        {"acquire a kernel object that is no mutex", "Fatal Error",
         [] { vorn_mutex_acquire(reinterpret_cast<VornMutex*>(vorn_semaphore_alloc(1, 1)), 0); }},
        {"release a normal mutex held by another thread", "FreeRTOS Assert",
         [] {
             VornMutex* mutex = vorn_mutex_alloc(VornMutexTypeNormal);
             // holder outranks the test task and owns the mutex when its constructor returns, so
             // the release below comes from a task that does not own it.
             TestTask holder("Holder", 20, [&] { vorn_mutex_acquire(mutex, 0); });
             vorn_mutex_release(mutex);
         }},
    };
    for (const MutexCrashCase& c : cases) {
        VornTestDeath death = sync_test_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find(c.text), std::string::npos) << c.name << "\n" << death.log;
        EXPECT_NE(death.log.find("[CRASH]"), std::string::npos) << c.name;
    }
}

}  // namespace
