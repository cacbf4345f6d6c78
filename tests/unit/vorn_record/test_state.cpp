/*
 * Checks a cell of fixed size whose value is written between vorn_state_acquire and
 * vorn_state_release. The release calls the subscribers in the writer's thread, and a subscribe
 * calls its new subscriber once straight away. record_value logs these calls, and seen_text()
 * turns the log into pairs such as "A3B3". The log is shared, so tests that read it clear
 * g_seen_count at the start and again after calls they do not want to count. Misuse runs in a
 * child through crashed_with.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "kernel.h"
#include "record_test_support.h"
#include "vorn_state.h"

namespace {

// Static bookkeeping: callbacks run in firmware context.
struct Seen {
    char who;
    uint8_t value;
    VornThreadId thread;
};
Seen g_seen[32];
int g_seen_count = 0;

void record_value(const void* value, void* context) {
    if (g_seen_count < 32) {
        // The context points to the subscriber's letter. One byte of the value is read, which is
        // the whole item in the one-byte cells and the first byte in the larger one.
        g_seen[g_seen_count++] = {*static_cast<const char*>(context), *static_cast<const uint8_t*>(value),
                                  vorn_thread_get_current_id()};
    }
}

std::string seen_text() {
    std::string text;
    for (int i = 0; i < g_seen_count; ++i) {
        text += g_seen[i].who;
        // Gives one character per value, so it suits values from 0 to 9.
        text += static_cast<char>('0' + g_seen[i].value);
    }
    return text;
}

TEST(VornState, NewCellIsZeroAndGetCallsNobody) {
    vorn_test_run([] {
        g_seen_count = 0;
        VornState* cell = vorn_state_alloc(5);
        char who = 'A';
        vorn_state_subscribe(cell, record_value, &who);
        // Drops the call made by the subscribe itself, so the final count shows calls caused by
        // get alone.
        g_seen_count = 0;
        uint8_t out[5];
        // Filled with a non-zero pattern first, so that five zeros prove get wrote the whole item.
        memset(out, 0xEE, sizeof out);
        vorn_state_get(cell, out);
        for (uint8_t byte : out) EXPECT_EQ(byte, 0);
        EXPECT_EQ(g_seen_count, 0);
    });
}

TEST(VornState, SubscribersInSubscriptionOrderAfterEveryRelease) {
    vorn_test_run([] {
        g_seen_count = 0;
        VornState* cell = vorn_state_alloc(1);
        char a = 'A', b = 'B', c = 'C';
        *static_cast<uint8_t*>(vorn_state_acquire(cell)) = 3;
        // Nobody has subscribed yet, so this release calls no one; the 3 reaches A and B through
        // their subscribes.
        vorn_state_release(cell);

        // Each subscriber is called once, before subscribe returns, with the
        // value it starts from.
        VornStateSub* sub_a = vorn_state_subscribe(cell, record_value, &a);
        EXPECT_EQ(seen_text(), "A3");
        VornStateSub* sub_b = vorn_state_subscribe(cell, record_value, &b);
        EXPECT_EQ(seen_text(), "A3B3");

        g_seen_count = 0;
        *static_cast<uint8_t*>(vorn_state_acquire(cell)) = 4;
        vorn_state_release(cell);
        // The cell does not compare old and new values: a release without a write repeats "A4B4".
        vorn_state_acquire(cell);  // no change: still everybody
        vorn_state_release(cell);
        EXPECT_EQ(seen_text(), "A4B4A4B4");

        // A later subscriber goes to the end; a removed one is never called again.
        vorn_state_unsubscribe(sub_a);
        // C gets its first call, with the value 4, inside this subscribe, so the log is cleared
        // afterwards to leave the order of the next release.
        VornStateSub* sub_c = vorn_state_subscribe(cell, record_value, &c);
        g_seen_count = 0;
        vorn_state_acquire(cell);
        vorn_state_release(cell);
        EXPECT_EQ(seen_text(), "B4C4");
        vorn_state_unsubscribe(sub_b);
        vorn_state_unsubscribe(sub_c);
        g_seen_count = 0;
        vorn_state_acquire(cell);
        vorn_state_release(cell);
        EXPECT_EQ(g_seen_count, 0);
    });
}

TEST(VornState, CallbacksRunInTheWritersThread) {
    vorn_test_run([] {
        g_seen_count = 0;
        VornState* cell = vorn_state_alloc(1);
        char who = 'A';
        vorn_state_subscribe(cell, record_value, &who);
        // Filled in by the writer and read after the inner block, whose end joins that thread.
        VornThreadId writer_id = nullptr;
        {
            TestThread writer("Writer", VornThreadPriorityNormal, [&] {
                writer_id = vorn_thread_get_current_id();
                *static_cast<uint8_t*>(vorn_state_acquire(cell)) = 7;
                vorn_state_release(cell);
            });
        }
        // One call comes from the subscribe in the test thread, the other from the writer's
        // release.
        ASSERT_EQ(g_seen_count, 2);
        EXPECT_EQ(g_seen[0].thread, vorn_thread_get_current_id()) << "the first call is the subscriber's";
        EXPECT_EQ(g_seen[1].thread, writer_id);
        EXPECT_EQ(g_seen[1].value, 7);
    });
}

// The lock waits 5000 ms: a holder just under that delays the next locker
// without stopping anything.
TEST(VornState, HolderUnderTheLimitOnlyDelays) {
    vorn_test_run([] {
        VornState* cell = vorn_state_alloc(2);
        // Taken before the holder starts, as the holder outranks this thread and acquires the cell
        // during its construction.
        uint32_t start = vorn_get_tick();
        TestThread holder("Holder", VornThreadPriorityHigh, [&] {
            vorn_state_acquire(cell);
            vorn_delay_tick(4990);
            vorn_state_release(cell);
        });
        uint8_t out[2];
        // Blocks until the holder releases at about 4990 ticks. With a wait limit below that, this
        // call would stop the program instead of returning late.
        vorn_state_get(cell, out);
        EXPECT_GE(vorn_get_tick() - start, 4990u);
    });
}

struct StateCrash {
    const char* name;
    const char* text;
    std::function<void()> body;
};

void reenter(const void* value, void* context) {
    (void)value;
    uint8_t out;
    // One byte is enough for out, because the case using this callback allocates a cell of size 1.
    vorn_state_get(static_cast<VornState*>(context), &out);
}

void noop(const void* value, void* context) {
    (void)value;
    (void)context;
}

TEST(VornState, MisuseCrashes) {
    const StateCrash cases[] = {
        {"a cell held for more than 5000 ms", "vorn_check failed",
         [] {
             VornState* cell = vorn_state_alloc(1);
             TestThread holder("Holder", VornThreadPriorityHigh, [&] {
                 vorn_state_acquire(cell);
                 // The hold outlasts the 5000 ms limit by far, so the get below fails while the
                 // cell is still taken.
                 vorn_delay_tick(6000);
             });
             uint8_t out;
             vorn_state_get(cell, &out);
         }},
        {"release of an unlocked cell", "vorn_check failed", [] { vorn_state_release(vorn_state_alloc(1)); }},
        // The holder may be half-way through writing.
        {"release by another thread than the holder", "vorn_check failed",
         [] {
             VornState* cell = vorn_state_alloc(1);
             // The thread ends without a release, so the cell stays locked with another thread as
             // its holder when the test thread tries to release it.
             TestThread holder("Holder", VornThreadPriorityHigh, [&] { vorn_state_acquire(cell); });
             vorn_state_release(cell);
         }},
        // Would otherwise wait 5000 ms on its own lock.
        {"a callback reading its own cell", "vorn_check failed",
         [] {
             VornState* cell = vorn_state_alloc(1);
             // Subscribing is enough to trigger this: the first call to reenter comes from inside
             // subscribe, with the cell's lock held.
             vorn_state_subscribe(cell, reenter, cell);
         }},
        {"item_size 0", "vorn_check failed", [] { vorn_state_alloc(0); }},
        {"acquire null", "vorn_check failed", [] { vorn_state_acquire(nullptr); }},
        {"release null", "vorn_check failed", [] { vorn_state_release(nullptr); }},
        {"subscribe to null", "vorn_check failed", [] { vorn_state_subscribe(nullptr, noop, nullptr); }},
        {"subscribe a null callback", "vorn_check failed",
         [] { vorn_state_subscribe(vorn_state_alloc(1), nullptr, nullptr); }},
        {"unsubscribe null", "vorn_check failed", [] { vorn_state_unsubscribe(nullptr); }},
        {"get from null", "vorn_check failed",
         [] {
             uint8_t out;
             vorn_state_get(nullptr, &out);
         }},
        {"get into null", "vorn_check failed", [] { vorn_state_get(vorn_state_alloc(1), nullptr); }},
        {"acquire in an interrupt", "vorn_check failed",
         [] {
             // The cell is made in the thread, which leaves acquire as the one call made in the
             // handler.
             VornState* cell = vorn_state_alloc(1);
             isr_run([&] { vorn_state_acquire(cell); });
         }},
    };
    for (const StateCrash& c : cases) {
        std::string log;
        // Prints the child's log with the case name, since most cases expect the same text and
        // would be hard to tell apart.
        EXPECT_TRUE(crashed_with(c.body, c.text, &log)) << c.name << "\n" << log;
    }
}

}  // namespace
