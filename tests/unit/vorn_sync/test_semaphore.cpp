/*
 * Checks a counting semaphore: its count, free space, time-outs, event-loop levels and
 * notifications, its use in interrupts, and the order in which a release notifies and wakes.
 * Waiters run at priority 20, above the test task, so they block inside their constructor and run
 * again before a release made in a thread returns. A release in a handler lets them run only after
 * the handler. The notification recorder and its probe show which calls told the event loop, and
 * when. Misuse is tried in death runs.
 */
#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "task.h"

#include "cpu.h"
#include "kernel.h"
#include "sync_test_support.h"
#include "vorn_semaphore.h"

namespace {

// One semaphore to drain and refill: the test makes initial_count successful takes and then
// max_count successful releases.
struct CountCase {
    uint32_t max_count;
    uint32_t initial_count;
};

// Takes every count, then gives back up to the maximum, checking the count,
// the space and the level queries at every step.
TEST(VornSemaphore, CountsFromInitialToMaximum) {
    const CountCase cases[] = {{1, 1}, {1, 0}, {3, 0}, {3, 2}, {5, 5}};
    for (const CountCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max_count << " initial " << c.initial_count);
        sync_test_run([&c] {
            VornSemaphore* s = vorn_semaphore_alloc(c.max_count, c.initial_count);
            // The event loop reaches the levels through the contract.
            auto level = [s](VornEventLoopEvent e) {
                return vorn_semaphore_event_loop_contract.get_level(s, e);
            };
            // Stops the case on failure, because the notification counts at its end are taken for
            // this link alone.
            ASSERT_EQ(vorn_semaphore_event_loop_contract.get_link(s), vorn_semaphore_event_loop_get_link(s));
            EXPECT_EQ(vorn_semaphore_get_count(s), c.initial_count);
            EXPECT_EQ(vorn_semaphore_get_space(s), c.max_count - c.initial_count);
            // The In level must hold while a count is left: {3, 2} passes here twice and then
            // reads false at 0.
            for (uint32_t left = c.initial_count; left > 0; --left) {
                EXPECT_TRUE(level(VornEventLoopEventIn));
                EXPECT_EQ(vorn_semaphore_acquire(s, 0), VornStatusOk);
            }
            EXPECT_FALSE(level(VornEventLoopEventIn));
            EXPECT_EQ(vorn_semaphore_acquire(s, 0), VornStatusErrorResource);

            uint32_t start = vorn_get_tick();
            // No other task releases the semaphore, so the wait runs its full 7 ticks.
            EXPECT_EQ(vorn_semaphore_acquire(s, 7), VornStatusErrorTimeout);
            EXPECT_EQ(vorn_get_tick() - start, 7u);

            // The count is 0 here whatever it started from, so exactly max_count releases fit. For
            // {3, 2} three succeed and the fourth is refused.
            for (uint32_t given = 0; given < c.max_count; ++given) {
                EXPECT_TRUE(level(VornEventLoopEventOut));
                EXPECT_EQ(vorn_semaphore_release(s), VornStatusOk);
            }
            EXPECT_FALSE(level(VornEventLoopEventOut));
            EXPECT_EQ(vorn_semaphore_release(s), VornStatusErrorResource);
            EXPECT_EQ(vorn_semaphore_get_count(s), c.max_count);
            EXPECT_EQ(vorn_semaphore_get_space(s), 0u);

            // Only the calls that changed the count tell the event loop.
            VornEventLoopLink* link = vorn_semaphore_event_loop_get_link(s);
            // For {3, 2} that is 2 Out from the takes and 3 In from the releases; the two failed
            // takes and the failed release add none.
            EXPECT_EQ(notify_count(link, VornEventLoopEventOut), (int)c.initial_count);
            EXPECT_EQ(notify_count(link, VornEventLoopEventIn), (int)c.max_count);
            vorn_semaphore_free(s);
        });
    }
}

TEST(VornSemaphore, InterruptFormsNeverWait) {
    sync_test_run([] {
        VornSemaphore* s = vorn_semaphore_alloc(2, 1);
        // Each status starts as the opposite of the one expected, so a call that did not run
        // cannot pass.
        VornStatus with_timeout = VornStatusOk, take = VornStatusError, take_empty = VornStatusOk;
        VornStatus give = VornStatusError, give_full = VornStatusOk;
        uint32_t count_after_refusal = 0, space_in_isr = 0;
        isr_run([&] {
            // A handler cannot block, so a time-out other than 0 is a parameter error even though
            // a count is available.
            with_timeout = vorn_semaphore_acquire(s, 10);
            count_after_refusal = vorn_semaphore_get_count(s);
            take = vorn_semaphore_acquire(s, 0);
            take_empty = vorn_semaphore_acquire(s, 0);
            space_in_isr = vorn_semaphore_get_space(s);
            give = vorn_semaphore_release(s);
            // The second release fills the semaphore (count 0, 1, 2), so the third has no space
            // left and must be refused.
            vorn_semaphore_release(s);
            give_full = vorn_semaphore_release(s);
        });
        EXPECT_EQ(with_timeout, VornStatusErrorParameter);
        EXPECT_EQ(count_after_refusal, 1u);  // the refused call took nothing
        EXPECT_EQ(take, VornStatusOk);
        EXPECT_EQ(take_empty, VornStatusErrorResource);
        EXPECT_EQ(space_in_isr, 2u);
        EXPECT_EQ(give, VornStatusOk);
        EXPECT_EQ(give_full, VornStatusErrorResource);
        EXPECT_EQ(vorn_semaphore_get_count(s), 2u);

        // With interrupts masked in a thread the space is read the handler way.
        vorn_cpu_disable_irq();
        // The value is kept and checked only after interrupts are on again. The semaphore is full
        // at 2 of 2, so the space is 0.
        uint32_t space_masked = vorn_semaphore_get_space(s);
        vorn_cpu_enable_irq();
        EXPECT_EQ(space_masked, 0u);
        vorn_semaphore_free(s);
    });
}

TEST(VornSemaphore, ReleaseWakesAHigherPriorityWaiter) {
    sync_test_run([] {
        VornSemaphore* s = vorn_semaphore_alloc(1, 0);
        // Written by the waiter tasks and read by the test task, so volatile makes each read go to
        // memory.
        volatile bool woken = false;
        TestTask waiter("Waiter", 20, [&] {
            vorn_semaphore_acquire(s, VornWaitForever);
            woken = true;
        });
        ASSERT_FALSE(woken);

        // From a thread: the waiter runs before release returns.
        vorn_semaphore_release(s);
        EXPECT_TRUE(woken);

        // From a handler: only once the handler has returned.
        woken = false;
        // The first waiter took its count and ended, so the semaphore is at 0 again and this one
        // blocks inside its constructor.
        TestTask waiter2("Waiter2", 20, [&] {
            vorn_semaphore_acquire(s, VornWaitForever);
            woken = true;
        });
        // Starts as true, so the check passes only if the handler read woken as false.
        bool woken_inside = true;
        isr_run([&] {
            vorn_semaphore_release(s);
            woken_inside = woken;
        });
        EXPECT_FALSE(woken_inside);
        EXPECT_TRUE(woken);
        vorn_semaphore_free(s);
    });
}

// A one-time signal: the waiter frees the semaphore as soon as it has it,
// as the network hook does with the IP stack's start-up semaphore. The
// release must have made its notification by then.
TEST(VornSemaphore, ReleaseIsDoneWithTheSemaphoreBeforeTheWaiterFreesIt) {
    sync_test_run([] {
        VornSemaphore* s = vorn_semaphore_alloc(1, 0);
        volatile bool freed = false;
        int notified = 0;
        bool freed_at_notify = false;
        // The probe runs inside the notify call, so it catches the value of freed at that very
        // moment. The waiter's own take notifies Out and is skipped.
        set_notify_probe([&](VornEventLoopEvent event) {
            if (event != VornEventLoopEventIn) return;
            ++notified;
            freed_at_notify = freed;
        });
        TestTask waiter("Waiter", 20, [&] {
            vorn_semaphore_acquire(s, VornWaitForever);
            vorn_semaphore_free(s);
            freed = true;
        });
        // The waiter runs and frees the semaphore inside this call. If release woke it before
        // notifying, the probe would see freed as true.
        EXPECT_EQ(vorn_semaphore_release(s), VornStatusOk);
        EXPECT_TRUE(freed) << "the waiter runs before release returns";
        EXPECT_EQ(notified, 1);
        EXPECT_FALSE(freed_at_notify) << "release notified on a freed semaphore";
        // The probe captures locals of this body, so it is removed before they go out of scope.
        set_notify_probe(nullptr);
    });
}

// text is what the log must contain, which tells vorn_check, vorn_assert and a fatal error apart.
struct SemaphoreCrashCase {
    const char* name;
    const char* text;
    std::function<void()> body;
};

TEST(VornSemaphore, MisuseCrashes) {
    const SemaphoreCrashCase cases[] = {
        {"max 0", "vorn_check failed", [] { vorn_semaphore_alloc(0, 0); }},
        {"initial above max", "vorn_check failed", [] { vorn_semaphore_alloc(2, 3); }},
        {"alloc in an interrupt", "vorn_check failed", [] { isr_run([] { vorn_semaphore_alloc(1, 1); }); }},
        {"free null", "vorn_check failed", [] { vorn_semaphore_free(nullptr); }},
        {"acquire null", "vorn_check failed", [] { vorn_semaphore_acquire(nullptr, 0); }},
        {"release null", "vorn_check failed", [] { vorn_semaphore_release(nullptr); }},
        {"link of null", "vorn_assert failed", [] { vorn_semaphore_event_loop_get_link(nullptr); }},
        {"free while subscribed", "vorn_check failed",
         [] {
             VornSemaphore* s = vorn_semaphore_alloc(1, 0);
             // Any item in the link makes it look subscribed, and free must refuse to destroy a
             // semaphore an event loop still refers to.
             vorn_semaphore_event_loop_get_link(s)->item_in = fake_item();
             vorn_semaphore_free(s);
         }},
        {"level of a flagged event", "Fatal Error",
         [] {
             VornSemaphore* s = vorn_semaphore_alloc(1, 0);
             // The level query takes a plain In or Out. With the once flag added the value is no
             // longer plain In, and that is fatal.
             vorn_semaphore_event_loop_get_level(
                 s, (VornEventLoopEvent)(VornEventLoopEventIn | VornEventLoopEventFlagOnce));
         }},
    };
    for (const SemaphoreCrashCase& c : cases) {
        VornTestDeath death = sync_test_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find(c.text), std::string::npos) << c.name << "\n" << death.log;
    }
}

}  // namespace
