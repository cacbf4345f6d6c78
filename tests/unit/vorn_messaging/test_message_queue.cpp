/*
 * Exercises a queue of fixed-size messages through its public calls: what put, get and reset
 * return, how count and space follow, when the event loop link is notified, and when a waiting
 * task wakes. Scenarios that are meant to succeed allocate a queue inside the body given to
 * sync_test_run and free it there, so no messages carry over. The same calls are made from a
 * thread, from a handler through isr_run, and with interrupts masked, because the results differ
 * by context. Misuse runs through sync_test_death and is judged by exit status and log text.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "FreeRTOS.h"
#include "task.h"

#include "cpu.h"
#include "kernel.h"
#include "message_queue.h"
#include "sync_test_support.h"

namespace {

// Four bytes of id and twelve of payload leave no padding, so a memcmp over the whole struct
// compares only real data.
struct Message {
    uint32_t id;
    uint8_t payload[12];
};

Message make_message(uint32_t id) {
    Message m{};
    m.id = id;
    // Each id gets its own run of bytes, cut to eight bits: id 1 gives 31 to 42 and id 2 gives 62
    // to 73. The runs do not overlap, so a message mixed from both would show.
    for (size_t i = 0; i < sizeof(m.payload); ++i) m.payload[i] = (uint8_t)(id * 31 + i);
    return m;
}

TEST(VornMessageQueue, FullAndEmptyRefuseOrTimeOut) {
    sync_test_run([] {
        VornMessageQueue* q = vorn_message_queue_alloc(2, sizeof(Message));
        VornEventLoopLink* link = vorn_message_queue_event_loop_get_link(q);
        Message m1 = make_message(1), m2 = make_message(2), m3 = make_message(3);
        EXPECT_EQ(vorn_message_queue_put(q, &m1, 0), VornStatusOk);
        EXPECT_EQ(vorn_message_queue_put(q, &m2, 0), VornStatusOk);
        EXPECT_EQ(vorn_message_queue_get_count(q), 2u);
        EXPECT_EQ(vorn_message_queue_get_space(q), 0u);
        EXPECT_FALSE(vorn_message_queue_event_loop_contract.get_level(q, VornEventLoopEventOut));
        // With timeout 0 a full queue refuses at once with a resource error; a wait that runs out
        // reports a timeout instead, after exactly the ticks asked for.
        EXPECT_EQ(vorn_message_queue_put(q, &m3, 0), VornStatusErrorResource);
        uint32_t start = vorn_get_tick();
        EXPECT_EQ(vorn_message_queue_put(q, &m3, 10), VornStatusErrorTimeout);
        EXPECT_EQ(vorn_get_tick() - start, 10u);
        // Two messages were stored, so two In notifications; the refused put and the timed-out put
        // add none.
        EXPECT_EQ(notify_count(link, VornEventLoopEventIn), 2);

        // Messages come out whole and in order.
        for (uint32_t id : {1u, 2u}) {
            Message out{};
            EXPECT_EQ(vorn_message_queue_get(q, &out, 0), VornStatusOk);
            Message expected = make_message(id);
            EXPECT_EQ(memcmp(&out, &expected, sizeof(out)), 0) << id;
        }
        EXPECT_FALSE(vorn_message_queue_event_loop_contract.get_level(q, VornEventLoopEventIn));
        Message out{};
        EXPECT_EQ(vorn_message_queue_get(q, &out, 0), VornStatusErrorResource);
        start = vorn_get_tick();
        EXPECT_EQ(vorn_message_queue_get(q, &out, 3), VornStatusErrorTimeout);
        EXPECT_EQ(vorn_get_tick() - start, 3u);
        // Counts the two successful gets; the two that found the queue empty notify nobody.
        EXPECT_EQ(notify_count(link, VornEventLoopEventOut), 2);

        // Gives the reset a message to drop. Emptying the queue this way counts as one more Out
        // notification, taking the total from 2 to 3.
        EXPECT_EQ(vorn_message_queue_put(q, &m1, 0), VornStatusOk);
        EXPECT_EQ(vorn_message_queue_reset(q), VornStatusOk);
        EXPECT_EQ(vorn_message_queue_get_count(q), 0u);
        EXPECT_EQ(vorn_message_queue_get_space(q), 2u);
        EXPECT_EQ(notify_count(link, VornEventLoopEventOut), 3);
        vorn_message_queue_free(q);
    });
}

// The trace below prints these as numbers: 0 for Thread, 1 for Handler, 2 for Masked.
enum class Where { Thread, Handler, Masked };

struct ContextCase {
    const char* name;
    Where where;
    std::function<VornStatus(VornMessageQueue*)> call;
    VornStatus expected;
    uint32_t count_after;  // the queue holds 1 of 2 before the call
};

VornStatus put(VornMessageQueue* q, uint32_t timeout) {
    Message m = make_message(9);
    return vorn_message_queue_put(q, &m, timeout);
}

// The message taken out is thrown away, since the callers look only at the status and the count.
VornStatus get(VornMessageQueue* q, uint32_t timeout) {
    Message m{};
    return vorn_message_queue_get(q, &m, timeout);
}

// Each case starts with one message in a queue of two, so both put and get could succeed. A
// refusal therefore comes from the argument or the context, not from a full or empty queue, and
// must leave the count at 1.
TEST(VornMessageQueue, ResultsByContext) {
    const ContextCase cases[] = {
        {"null message put", Where::Thread,
         [](VornMessageQueue* q) { return vorn_message_queue_put(q, nullptr, 0); }, VornStatusErrorParameter,
         1},
        {"null message get", Where::Thread,
         [](VornMessageQueue* q) { return vorn_message_queue_get(q, nullptr, 0); }, VornStatusErrorParameter,
         1},
        {"null message put", Where::Handler,
         [](VornMessageQueue* q) { return vorn_message_queue_put(q, nullptr, 0); }, VornStatusErrorParameter,
         1},
        {"get with a timeout", Where::Handler, [](VornMessageQueue* q) { return get(q, 1); },
         VornStatusErrorParameter, 1},
        {"put with a timeout", Where::Handler, [](VornMessageQueue* q) { return put(q, 1); },
         VornStatusErrorParameter, 1},
        {"put", Where::Handler, [](VornMessageQueue* q) { return put(q, 0); }, VornStatusOk, 2},
        {"get", Where::Handler, [](VornMessageQueue* q) { return get(q, 0); }, VornStatusOk, 0},
        {"reset", Where::Handler, [](VornMessageQueue* q) { return vorn_message_queue_reset(q); },
         VornStatusErrorISR, 1},
        // A thread with interrupts masked gets the handler forms.
        {"put with a timeout", Where::Masked, [](VornMessageQueue* q) { return put(q, 5); },
         VornStatusErrorParameter, 1},
        {"put", Where::Masked, [](VornMessageQueue* q) { return put(q, 0); }, VornStatusOk, 2},
        {"reset", Where::Masked, [](VornMessageQueue* q) { return vorn_message_queue_reset(q); },
         VornStatusErrorISR, 1},
    };
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " in context " << (int)c.where);
        sync_test_run([&c] {
            VornMessageQueue* q = vorn_message_queue_alloc(2, sizeof(Message));
            ASSERT_EQ(put(q, 0), VornStatusOk);
            // No case expects this value, so a call that never ran fails the comparison.
            VornStatus result = VornStatusError;
            uint32_t count = 0, space = 0;
            // Count and space are read in the same context as the call, so both getters are also
            // tried in a handler and with interrupts masked. The expectations wait until that
            // context has ended.
            auto call = [&] {
                result = c.call(q);
                count = vorn_message_queue_get_count(q);
                space = vorn_message_queue_get_space(q);
            };
            if (c.where == Where::Handler) {
                isr_run(call);
            } else if (c.where == Where::Masked) {
                vorn_cpu_disable_irq();
                call();
                vorn_cpu_enable_irq();
            } else {
                call();
            }
            EXPECT_EQ(result, c.expected);
            EXPECT_EQ(count, c.count_after);
            // The two numbers must add up to the capacity: after a put 2 used and 0 free, after a
            // get 0 used and 2 free.
            EXPECT_EQ(space, 2 - c.count_after);
            vorn_message_queue_free(q);
        });
    }
}

TEST(VornMessageQueue, HandlerPutOnAFullQueueIsRefused) {
    sync_test_run([] {
        VornMessageQueue* q = vorn_message_queue_alloc(1, sizeof(uint32_t));
        // Both start at the opposite of what is expected, so a handler that did not run cannot
        // pass.
        VornStatus first = VornStatusError, second = VornStatusOk;
        isr_run([&] {
            uint32_t value = 7;
            first = vorn_message_queue_put(q, &value, 0);
            second = vorn_message_queue_put(q, &value, 0);
        });
        EXPECT_EQ(first, VornStatusOk);
        EXPECT_EQ(second, VornStatusErrorResource);
        // Only the first put stored a message, so the refused one must not have notified.
        EXPECT_EQ(notify_count(vorn_message_queue_event_loop_get_link(q), VornEventLoopEventIn), 1);
        vorn_message_queue_free(q);
    });
}

TEST(VornMessageQueue, HigherPriorityReceiverPreempts) {
    sync_test_run([] {
        VornMessageQueue* q = vorn_message_queue_alloc(4, sizeof(uint32_t));
        uint32_t received[2] = {};
        // Volatile because the receiver task changes it between two reads in the test thread.
        volatile int taken = 0;
        // The task writes to locals of this body by reference, so it has to end before they do. It
        // takes exactly two messages, one sent from the thread and one from the handler, and the
        // done check below confirms that it finished.
        TestTask receiver("Receiver", 20, [&] {
            for (int i = 0; i < 2; ++i) {
                vorn_message_queue_get(q, &received[i], VornWaitForever);
                taken = taken + 1;
            }
        });
        uint32_t value = 11;
        vorn_message_queue_put(q, &value, 0);
        EXPECT_EQ(taken, 1);  // ran before put returned
        EXPECT_EQ(received[0], 11u);

        // The counter can never be -1, so this value surviving would mean the handler did not run.
        int taken_inside = -1;
        isr_run([&] {
            uint32_t from_isr = 22;
            vorn_message_queue_put(q, &from_isr, 0);
            // Sampled after the put but still in handler mode: the put makes the receiver ready,
            // yet a task can run only once the handler has returned.
            taken_inside = taken;
        });
        EXPECT_EQ(taken_inside, 1);  // not inside the handler...
        EXPECT_EQ(taken, 2);         // ...but as soon as it returned
        EXPECT_EQ(received[1], 22u);
        EXPECT_TRUE(receiver.done());
        vorn_message_queue_free(q);
    });
}

TEST(VornMessageQueue, MisuseCrashes) {
    struct CrashCase {
        const char* name;
        const char* text;
        std::function<void()> body;
    };
    const CrashCase cases[] = {
        {"no messages", "vorn_check failed", [] { vorn_message_queue_alloc(0, 4); }},
        {"empty messages", "vorn_check failed", [] { vorn_message_queue_alloc(4, 0); }},
        {"alloc in an interrupt", "vorn_check failed",
         [] { isr_run([] { vorn_message_queue_alloc(1, 4); }); }},
        {"free null", "vorn_check failed", [] { vorn_message_queue_free(nullptr); }},
        {"put to null", "vorn_check failed", [] { put(nullptr, 0); }},
        {"free while subscribed", "vorn_check failed",
         [] {
             VornMessageQueue* q = vorn_message_queue_alloc(1, 4);
             // Filling item_out by hand makes the link look subscribed without a running event
             // loop, which is enough for free to stop the system.
             vorn_message_queue_event_loop_get_link(q)->item_out = fake_item();
             vorn_message_queue_free(q);
         }},
        {"level of no direction", "Fatal Error",
         [] {
             // Event 0 is neither In nor Out, so there is no level to report, and this ends in a
             // different crash text from the failed checks.
             vorn_message_queue_event_loop_get_level(vorn_message_queue_alloc(1, 4), (VornEventLoopEvent)0);
         }},
        {"link of null", "vorn_assert failed", [] { vorn_message_queue_event_loop_get_link(nullptr); }},
    };
    for (const CrashCase& c : cases) {
        VornTestDeath death = sync_test_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        // The status is the same for every case, so the text is what tells a failed check, a
        // failed assert and a fatal error apart.
        EXPECT_NE(death.log.find(c.text), std::string::npos) << c.name << "\n" << death.log;
    }
}

}  // namespace
