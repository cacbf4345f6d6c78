/*
 * Tests the two-ended pipe from both sides: byte order and counts, how long sends and receives
 * wait, and what a freed end does to the one left over. Many tests put the second end on a thread
 * of its own and use delays of a few milliseconds to fix which side acts first, then check elapsed
 * ticks against the pipe's 100 ms check for a break. Further tests cover the standard stream
 * adapters, callbacks from an event loop, memory being given back, and misuse that stops the
 * system.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "event_loop.h"
#include "event_loop_timer.h"
#include "kernel.h"
#include "memmgr.h"
#include "pipe.h"
#include "test_thread.h"
#include "vorn_test.h"

namespace {

// Asks for no more than is already there, so the receive never has to wait; an empty pipe gives an
// empty string. One call takes at most 64 bytes and leaves the rest in the pipe.
std::string receive_now(PipeSide* side) {
    char buffer[64];
    size_t n = pipe_bytes_available(side);
    if (n > sizeof buffer) n = sizeof buffer;
    size_t got = pipe_receive(side, buffer, n);
    return std::string(buffer, got);
}

TEST(Pipe, BytesCrossInOrderBothWays) {
    test_thread_run([] {
        PipeSideBundle pipe = pipe_alloc(16, 1);
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);
        EXPECT_EQ(pipe_send(pipe.alices_side, "hello", 5), 5u);
        EXPECT_EQ(pipe_send(pipe.bobs_side, "hi", 2), 2u);
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 5u);
        // 16 minus the 5 bytes of "hello". The "hi" going the other way does not count, as each
        // direction has a buffer of its own.
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 11u);
        EXPECT_EQ(receive_now(pipe.bobs_side), "hello");
        EXPECT_EQ(receive_now(pipe.alices_side), "hi");

        // Length 0 returns at once without waiting, also on an empty buffer.
        uint32_t start = vorn_get_tick();
        char byte = 0;
        EXPECT_EQ(pipe_receive(pipe.bobs_side, &byte, 0), 0u);
        EXPECT_EQ(pipe_send(pipe.bobs_side, "x", 0), 0u);
        EXPECT_EQ(vorn_get_tick() - start, 0u);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST(Pipe, ReceiveWaitsForAllBytesOrTheOtherEndsDeath) {
    struct Case {
        const char* name;
        bool sender_frees;  // instead of sending the rest
        size_t expected;
        uint32_t min_ticks, max_ticks;
    };
    // With the rest sent, the receive ends as soon as the 6 missing bytes arrive at 50 ms. With
    // the end freed at 50 ms nothing wakes the reader, so it returns only when its wait runs out
    // at 100.
    const Case cases[] = {
        {"rest sent", false, 10, 50, 55},
        // The 4 waiting bytes come out, then one empty 100 ms wait notices the break.
        {"other end freed", true, 4, 100, 200},
    };
    for (const Case& c : cases) {
        test_thread_run([&] {
            PipeSideBundle pipe = pipe_alloc(64, 1);
            EXPECT_EQ(pipe_send(pipe.alices_side, "0123", 4), 4u);
            TestThread other("Other", [&] {
                vorn_delay_ms(50);
                if (c.sender_frees) {
                    pipe_free(pipe.alices_side);
                } else {
                    EXPECT_EQ(pipe_send(pipe.alices_side, "456789", 6), 6u);
                }
            });
            char buffer[10] = {};
            uint32_t start = vorn_get_tick();
            EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, 10), c.expected) << c.name;
            uint32_t ticks = vorn_get_tick() - start;
            EXPECT_GE(ticks, c.min_ticks) << c.name;
            EXPECT_LE(ticks, c.max_ticks) << c.name;
            EXPECT_EQ(std::string(buffer, c.expected), std::string("0123456789", c.expected)) << c.name;
            // The other thread uses Alice's end, so it must be finished before that end is freed
            // here. Where that thread has freed it already, a second free would hit released
            // memory.
            other.join();
            if (!c.sender_frees) pipe_free(pipe.alices_side);
            pipe_free(pipe.bobs_side);
        });
    }
}

TEST(Pipe, SendToAGoneReaderFailsInsteadOfFillingTheBuffer) {
    test_thread_run([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        // A writer blocked on a full buffer notices the break within one check period.
        EXPECT_EQ(pipe_send(pipe.alices_side, "12345678", 8), 8u);
        TestThread other("Other", [&] {
            vorn_delay_ms(30);
            pipe_free(pipe.bobs_side);
        });
        uint32_t start = vorn_get_tick();
        EXPECT_EQ(pipe_send(pipe.alices_side, "abc", 3), 0u);
        // 30 ms until the reader is freed plus at most one check period of 100 ms.
        EXPECT_LE(vorn_get_tick() - start, 130u);
        other.join();
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);

        // Nobody will read: nothing is taken, at once, although the buffer has room.
        pipe_free(pipe.alices_side);
    });
    test_thread_run([] {
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        pipe_free(pipe.bobs_side);
        uint32_t start = vorn_get_tick();
        EXPECT_EQ(pipe_send(pipe.alices_side, "hello", 5), 0u);
        // The writer does not wait for a check period here, because the break is already known
        // when it calls.
        EXPECT_EQ(vorn_get_tick() - start, 0u);
        EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 0u);
        pipe_free(pipe.alices_side);
    });
}

TEST(Pipe, SendLargerThanTheBufferArrivesWholeThroughASlowReader) {
    test_thread_run([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        std::string sent = "The quick brown fox jumps over the lazy dog";
        std::string got;
        TestThread reader("Reader", [&] {
            char buffer[5];
            while (got.size() < sent.size()) {
                vorn_delay_ms(7);
                // A receive waits until it has all the bytes it asked for, so the last one must
                // ask for no more than are still to come. The 43 bytes take eight reads of 5 and
                // one of 3; asking for 5 again would block.
                size_t want =
                    sent.size() - got.size() < sizeof buffer ? sent.size() - got.size() : sizeof buffer;
                size_t n = pipe_receive(pipe.bobs_side, buffer, want);
                got.append(buffer, n);
            }
        });
        EXPECT_EQ(pipe_send(pipe.alices_side, sent.data(), sent.size()), sent.size());
        reader.join();
        // Only the reader writes this string, and the join above makes it readable here without a
        // lock.
        EXPECT_EQ(got, sent);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST(Pipe, StandardInputHonoursTheTimeout) {
    test_thread_run([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        char buffer[4];
        uint32_t start = vorn_get_tick();
        EXPECT_EQ(pipe_stdin_cb(buffer, sizeof buffer, 30, pipe.bobs_side), 0u);
        EXPECT_EQ(vorn_get_tick() - start, 30u);

        EXPECT_EQ(pipe_send(pipe.alices_side, "ab", 2), 2u);
        start = vorn_get_tick();
        // Two of the four bytes wanted are there, so the call keeps waiting for the others and
        // hands over the two when time is up. 250 is no multiple of the 100 ms check period, so
        // rounding to whole periods would show.
        EXPECT_EQ(pipe_stdin_cb(buffer, sizeof buffer, 250, pipe.bobs_side), 2u);
        EXPECT_EQ(vorn_get_tick() - start, 250u);

        // Through the thread's own streams.
        pipe_install_as_stdio(pipe.bobs_side);
        EXPECT_EQ(pipe_send(pipe.alices_side, "z", 1), 1u);
        EXPECT_EQ(getchar(), 'z');
        printf("out\r\n");
        EXPECT_EQ(receive_now(pipe.alices_side), "out\r\n");
        // Both callbacks point at Bob's end and belong to this thread. They are taken off before
        // the end is freed, or later output from the thread would go through a dead pipe.
        vorn_thread_set_stdout_callback(nullptr, nullptr);
        vorn_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

// Filled in by the callbacks on the loop's thread, which is also the thread that reads it after
// the loop has returned, so it needs no lock.
struct LoopTrace {
    int data_arrived = 0;
    int space_freed = 0;
    int broken = 0;
    // Tells the loop's thread from Alice's, which is the one that causes the break by freeing her
    // end.
    VornThread* broken_thread = nullptr;
    VornEventLoop* loop = nullptr;
};

void trace_broken(PipeSide* side, void* context) {
    LoopTrace* t = static_cast<LoopTrace*>(context);
    t->broken++;
    t->broken_thread = vorn_thread_get_current();
    EXPECT_EQ(pipe_state(side), PipeStateBroken);
    // The only thing that ends the loop; without it the test would stay in vorn_event_loop_run.
    vorn_event_loop_stop(t->loop);
}

TEST(Pipe, CallbacksRunInTheAttachedLoop) {
    test_thread_run([] {
        PipeSideBundle pipe = pipe_alloc(4, 1);
        VornEventLoop* loop = vorn_event_loop_alloc();
        LoopTrace trace;
        trace.loop = loop;
        // Has to come before the callbacks are set: setting one on a detached end stops the
        // system.
        pipe_attach_to_event_loop(pipe.bobs_side, loop);
        pipe_set_callback_context(pipe.bobs_side, &trace);
        pipe_set_data_arrived_callback(
            pipe.bobs_side,
            [](PipeSide* side, void* context) {
                LoopTrace* t = static_cast<LoopTrace*>(context);
                t->data_arrived++;
                // As large as the pipe's buffer, so whatever is available fits. Both bytes sent by
                // Alice leave in one call, which is why the count ends at 1.
                char buffer[4];
                pipe_receive(side, buffer, pipe_bytes_available(side));
            },
            VornEventLoopEventFlagEdge);
        pipe_set_broken_callback(pipe.bobs_side, trace_broken, static_cast<VornEventLoopEvent>(0));
        // A null callback removes the subscription, another one subscribes again.
        VornSemaphore* instance = pipe_get_instance_semaphore(pipe.bobs_side);
        // The broken callback is subscribed on the end's instance semaphore, so asking the loop
        // about that object shows whether the callback is in place.
        EXPECT_TRUE(vorn_event_loop_is_subscribed(loop, instance));
        pipe_set_broken_callback(pipe.bobs_side, nullptr, static_cast<VornEventLoopEvent>(0));
        EXPECT_FALSE(vorn_event_loop_is_subscribed(loop, instance));
        pipe_set_broken_callback(pipe.bobs_side, trace_broken, static_cast<VornEventLoopEvent>(0));
        EXPECT_TRUE(vorn_event_loop_is_subscribed(loop, instance));
        pipe_set_space_freed_callback(
            pipe.bobs_side, [](PipeSide*, void* context) { static_cast<LoopTrace*>(context)->space_freed++; },
            static_cast<VornEventLoopEvent>(0));
        // Removed again before the loop runs, so its counter must stay at 0.
        pipe_set_space_freed_callback(pipe.bobs_side, nullptr, static_cast<VornEventLoopEvent>(0));

        TestThread alice("Alice", [&] {
            vorn_delay_ms(5);
            pipe_send(pipe.alices_side, "ab", 2);
            // Leaves the loop time to deliver the data before the break arrives and stops it.
            vorn_delay_ms(5);
            pipe_free(pipe.alices_side);
        });
        vorn_event_loop_run(loop);
        alice.join();
        EXPECT_EQ(trace.data_arrived, 1);
        EXPECT_EQ(trace.space_freed, 0);
        EXPECT_EQ(trace.broken, 1);
        EXPECT_EQ(trace.broken_thread, vorn_thread_get_current());
        // The end must leave the loop before either is freed; freeing an attached end stops the
        // system.
        pipe_detach_from_event_loop(pipe.bobs_side);
        EXPECT_FALSE(vorn_event_loop_is_subscribed(loop, pipe_get_instance_semaphore(pipe.bobs_side)));
        vorn_event_loop_free(loop);
        pipe_free(pipe.bobs_side);
    });
}

TEST(Pipe, EndsFreedInEitherOrderFromTwoThreadsFreeEverythingOnce) {
    for (bool alice_first : {true, false}) {
        test_thread_run([&] {
            // Taken before the pipe and the thread exist, so both must be gone again for the
            // numbers to match.
            size_t before = memmgr_get_free_heap();
            PipeSideBundle pipe = pipe_alloc(1024, 1);
            PipeSide* first = alice_first ? pipe.alices_side : pipe.bobs_side;
            PipeSide* second = alice_first ? pipe.bobs_side : pipe.alices_side;
            VornThread* other = vorn_thread_alloc_ex(
                "Other", 4096,
                [](void* side) -> int32_t {
                    vorn_delay_ms(10);
                    pipe_free(static_cast<PipeSide*>(side));
                    return 0;
                },
                second);
            vorn_thread_start(other);
            pipe_free(first);
            // Valid only because the other thread sleeps 10 ms before it frees this end; after
            // that the pointer is dead.
            EXPECT_EQ(pipe_state(second), PipeStateBroken);
            vorn_thread_join(other);
            // The thread's own memory would otherwise be missing from the heap compared next.
            vorn_thread_free(other);
            EXPECT_EQ(memmgr_get_free_heap(), before) << (alice_first ? "Alice first" : "Bob first");
        });
    }
}

struct DeathCase {
    const char* name;
    std::function<void(PipeSideBundle&, VornEventLoop*)> misuse;
    // Tells the two kinds of stop apart: misuse of an end or its loop fails a vorn_check, an
    // adapter called without its context fails a vorn_assert.
    const char* message;
};

TEST(Pipe, MisuseStopsTheSystem) {
    // A real callback, so that the cases using it fail for the state or the event they pass and
    // not for a null function.
    auto noop = [](PipeSide*, void*) {};
    const DeathCase cases[] = {
        {"null end", [](PipeSideBundle&, VornEventLoop*) { pipe_state(nullptr); }, "vorn_check failed"},
        {"null loop",
         [](PipeSideBundle& p, VornEventLoop*) { pipe_attach_to_event_loop(p.bobs_side, nullptr); },
         "vorn_check failed"},
        {"attached twice",
         [](PipeSideBundle& p, VornEventLoop* loop) {
             pipe_attach_to_event_loop(p.bobs_side, loop);
             pipe_attach_to_event_loop(p.bobs_side, loop);
         },
         "vorn_check failed"},
        {"detached while detached",
         [](PipeSideBundle& p, VornEventLoop*) { pipe_detach_from_event_loop(p.bobs_side); },
         "vorn_check failed"},
        {"callback while detached",
         [noop](PipeSideBundle& p, VornEventLoop*) {
             pipe_set_data_arrived_callback(p.bobs_side, noop, static_cast<VornEventLoopEvent>(0));
         },
         "vorn_check failed"},
        {"direction bit in the event",
         [noop](PipeSideBundle& p, VornEventLoop* loop) {
             // Attached first, so that the refusal is due to the event argument: the pipe accepts
             // flags such as Edge there, but not a direction.
             pipe_attach_to_event_loop(p.bobs_side, loop);
             pipe_set_data_arrived_callback(p.bobs_side, noop, VornEventLoopEventIn);
         },
         "vorn_check failed"},
        {"freed while attached",
         [](PipeSideBundle& p, VornEventLoop* loop) {
             pipe_attach_to_event_loop(p.bobs_side, loop);
             pipe_free(p.bobs_side);
         },
         "vorn_check failed"},
        {"dispatcher without context",
         [](PipeSideBundle&, VornEventLoop*) { pipe_receiving_buffer_callback(nullptr, nullptr); },
         "vorn_assert failed"},
        {"stdout adapter without context",
         [](PipeSideBundle&, VornEventLoop*) { pipe_stdout_cb("x", 1, nullptr); }, "vorn_assert failed"},
        {"stdin adapter without context",
         [](PipeSideBundle&, VornEventLoop*) {
             // A real buffer, which leaves the null context as the only thing wrong with the call.
             char c;
             pipe_stdin_cb(&c, 1, 0, nullptr);
         },
         "vorn_assert failed"},
    };
    for (const DeathCase& c : cases) {
        // Each case gets a fresh pipe and loop, and nothing is freed after the misuse because the
        // run ends there.
        VornTestDeath death = test_thread_run_death([&] {
            PipeSideBundle pipe = pipe_alloc(16, 1);
            VornEventLoop* loop = vorn_event_loop_alloc();
            c.misuse(pipe, loop);
        });
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find(c.message), std::string::npos) << c.name << ": " << death.log;
    }
}

}  // namespace
