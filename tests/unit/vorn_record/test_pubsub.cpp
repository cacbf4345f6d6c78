/*
 * Checks a publish/subscribe hub whose callbacks run one after another in the publisher's thread.
 * record_call is the common callback: it notes who was called, with which message and in which
 * thread, and can sleep to keep a round running. The tests then compare that log, or call_order()
 * built from it, with the order expected. The log is shared by the tests, so each one that uses it
 * clears g_call_count first. Misuse runs in a child through crashed_with.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel.h"
#include "pubsub.h"
#include "record_test_support.h"

namespace {

// What each callback saw, in call order. Static: the callbacks run in
// firmware context, where test bookkeeping should not allocate.
struct Call {
    char who;
    const void* message;
    VornThreadId thread;
};
// g_call_count is both the number of valid entries and the next free index. Setting it to 0 is
// enough to clear the log, as old entries are never read beyond it.
Call g_calls[32];
int g_call_count = 0;

struct Subscriber {
    char who;
    uint32_t sleep_ticks; /**< blocks inside the round when non-zero */
};

void record_call(const void* message, void* context) {
    const Subscriber* subscriber = static_cast<const Subscriber*>(context);
    // Calls after the 32nd are not logged, which keeps the index inside the array; the sleep below
    // still happens for them.
    if (g_call_count < 32) g_calls[g_call_count++] = {subscriber->who, message, vorn_thread_get_current_id()};
    if (subscriber->sleep_ticks != 0) vorn_delay_tick(subscriber->sleep_ticks);
}

std::string call_order() {
    std::string order;
    for (int i = 0; i < g_call_count; ++i) order += g_calls[i].who;
    return order;
}

TEST(VornPubSub, NewestSubscriberFirstWithMessageAndContextsUnchanged) {
    vorn_test_run([] {
        g_call_count = 0;
        VornPubSub* hub = vorn_pubsub_alloc();
        vorn_pubsub_publish(hub, "nobody");
        EXPECT_EQ(g_call_count, 0);

        Subscriber a{'A', 0}, b{'B', 0}, c{'C', 0};
        // A subscribes before B, so the newest-first rule gives "BA" further down.
        VornPubSubSubscription* sub_a = vorn_pubsub_subscribe(hub, record_call, &a);
        VornPubSubSubscription* sub_b = vorn_pubsub_subscribe(hub, record_call, &b);
        EXPECT_EQ(sub_a->callback_context, &a);
        EXPECT_EQ(sub_b->callback_context, &b);
        const int message = 42;
        vorn_pubsub_publish(hub, &message);
        EXPECT_EQ(call_order(), "BA");
        // Compares the pointer, not the number 42: each callback must get the very address that
        // was published.
        for (int i = 0; i < g_call_count; ++i) {
            EXPECT_EQ(g_calls[i].message, &message);
            EXPECT_EQ(g_calls[i].thread, vorn_thread_get_current_id()) << "in the publisher's thread";
        }

        // Removing the newest, then adding again: the order follows subscription time.
        vorn_pubsub_unsubscribe(hub, sub_b);
        // C takes the place at the front that B has left, while A keeps its position, hence "CA".
        VornPubSubSubscription* sub_c = vorn_pubsub_subscribe(hub, record_call, &c);
        g_call_count = 0;
        vorn_pubsub_publish(hub, &message);
        EXPECT_EQ(call_order(), "CA");

        vorn_pubsub_unsubscribe(hub, sub_a);
        vorn_pubsub_unsubscribe(hub, sub_c);
        g_call_count = 0;
        vorn_pubsub_publish(hub, &message);
        EXPECT_EQ(g_call_count, 0);
    });
}

// An unsubscribe from another thread waits for the running round; the
// callback is never called once the unsubscribe has returned.
TEST(VornPubSub, UnsubscribeWaitsForTheRunningRound) {
    vorn_test_run([] {
        g_call_count = 0;
        VornPubSub* hub = vorn_pubsub_alloc();
        // A sleep of 30 ticks keeps the round open well beyond the 5 ticks after which the remover
        // is examined.
        Subscriber slow{'S', 30};
        VornPubSubSubscription* sub = vorn_pubsub_subscribe(hub, record_call, &slow);
        uint32_t published_at = 0, unsubscribed_at = 0;
        {
            // With a priority above the test thread's, the publisher is already in the callback
            // when this constructor returns. Otherwise the remover could unsubscribe before the
            // round starts and nothing would be called.
            TestThread publisher("Publisher", VornThreadPriorityHigh, [&] {
                vorn_pubsub_publish(hub, "first");
                published_at = vorn_get_tick();
            });
            // The publisher is asleep inside the callback now.
            TestThread remover("Remover", VornThreadPriorityHigh, [&] {
                vorn_pubsub_unsubscribe(hub, sub);
                unsubscribed_at = vorn_get_tick();
            });
            vorn_delay_tick(5);
            // Were unsubscribe not to wait, the remover would have finished by now, 25 ticks
            // before the callback wakes.
            EXPECT_FALSE(remover.done());
        }
        // The closing brace above has joined both threads, so both ticks are written. Equal values
        // are allowed, since the two calls may return within the same tick.
        EXPECT_GE(unsubscribed_at, published_at);
        EXPECT_EQ(g_call_count, 1);
        // A publish after the unsubscribe must leave the count at 1, the call from the first
        // round.
        vorn_pubsub_publish(hub, "second");
        EXPECT_EQ(g_call_count, 1);
    });
}

struct HubCrash {
    const char* name;
    const char* text;
    std::function<void()> body;
};

void publish_on_own_hub(const void* message, void* context) {
    (void)message;
    // The hub arrives as the subscriber's context, so the nested publish hits the hub whose round
    // is still running.
    vorn_pubsub_publish(static_cast<VornPubSub*>(context), "again");
}

void noop(const void* message, void* context) {
    (void)message;
    (void)context;
}

TEST(VornPubSub, MisuseCrashes) {
    const HubCrash cases[] = {
        {"subscribe a null hub", "vorn_check failed", [] { vorn_pubsub_subscribe(nullptr, noop, nullptr); }},
        {"subscribe a null callback", "vorn_check failed",
         [] { vorn_pubsub_subscribe(vorn_pubsub_alloc(), nullptr, nullptr); }},
        {"publish on a null hub", "vorn_check failed", [] { vorn_pubsub_publish(nullptr, "x"); }},
        {"unsubscribe from a null hub", "vorn_assert failed",
         [] {
             VornPubSub* hub = vorn_pubsub_alloc();
             // The handle comes from a real hub, leaving the null hub as the one wrong argument.
             // This case and the null handle are stopped by vorn_assert, the others by vorn_check.
             vorn_pubsub_unsubscribe(nullptr, vorn_pubsub_subscribe(hub, noop, nullptr));
         }},
        {"unsubscribe a null handle", "vorn_assert failed",
         [] { vorn_pubsub_unsubscribe(vorn_pubsub_alloc(), nullptr); }},
        {"unsubscribe twice", "vorn_check failed",
         [] {
             VornPubSub* hub = vorn_pubsub_alloc();
             VornPubSubSubscription* sub = vorn_pubsub_subscribe(hub, noop, nullptr);
             vorn_pubsub_unsubscribe(hub, sub);
             // The first call has removed sub, so the hub no longer knows the handle.
             vorn_pubsub_unsubscribe(hub, sub);
         }},
        {"unsubscribe a handle of another hub", "vorn_check failed",
         [] {
             VornPubSub* other = vorn_pubsub_alloc();
             // The handle is valid for other, but the hub asked to remove it has no subscribers.
             vorn_pubsub_unsubscribe(vorn_pubsub_alloc(), vorn_pubsub_subscribe(other, noop, nullptr));
         }},
        // Would deadlock for ever on the hub's own mutex.
        {"a callback publishing on its own hub", "vorn_check failed",
         [] {
             VornPubSub* hub = vorn_pubsub_alloc();
             vorn_pubsub_subscribe(hub, publish_on_own_hub, hub);
             vorn_pubsub_publish(hub, "x");
         }},
        {"publish in an interrupt", "vorn_check failed",
         [] {
             VornPubSub* hub = vorn_pubsub_alloc();
             isr_run([&] { vorn_pubsub_publish(hub, "x"); });
         }},
    };
    for (const HubCrash& c : cases) {
        std::string log;
        // The log is printed on failure, to show whether the body crashed with another text or did
        // not crash at all.
        EXPECT_TRUE(crashed_with(c.body, c.text, &log)) << c.name << "\n" << log;
    }
}

}  // namespace
