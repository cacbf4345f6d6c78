/*
 * Drives an event loop through queues, a semaphore, a stream buffer, pended callbacks and custom
 * bits, and compares the marks left by the callbacks with an expected string. Table cases share
 * one fixture: it allocates the objects, lets the case subscribe and queue work, runs the loop
 * until a timer stops it, then unsubscribes and frees in that order. Separate tests cover stopping
 * and rerunning, the thread's exit signal, wake-ups from an interrupt and one queue shared by two
 * loops. Misuse cases run in child processes and are judged by exit status and log. Handles live
 * in globals because the callbacks are plain function pointers.
 */
#include <gtest/gtest.h>

#include "event_loop.h"
#include "event_loop_timer.h"
#include "kernel.h"
#include "loop_test_support.h"
#include "thread.h"

namespace {

// ---------------------------------------------------------------- fixture
// One loop thread with two queues, a semaphore and a stream buffer; every
// case stops the loop 100 ticks after its run starts.

struct Objects {
    VornEventLoop* loop;
    VornMessageQueue* a;
    VornMessageQueue* b;
    VornSemaphore* s;
    VornStreamBuffer* sb;
};
// Lambdas that become plain function pointers cannot capture, so setups and callbacks reach the
// current case's handles through this object. run_case refills it for each case.
Objects g;

// The context pointer is the character itself, put there by mark(). It points to no storage, so it
// must not be dereferenced.
char mark_of(void* context) {
    return static_cast<char>(reinterpret_cast<uintptr_t>(context));
}
void* mark(char c) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(c));
}

// The zero timeout makes a full queue fail at once instead of blocking the loop thread. A failed
// ASSERT_EQ leaves only this helper; its caller carries on.
void put(VornMessageQueue* q, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t value = i;
        ASSERT_EQ(vorn_message_queue_put(q, &value, 0), VornStatusOk);
    }
}

// Takes exactly one item, so a level subscription on a queue of three needs three calls before it
// goes quiet. The zero timeout also checks that the loop called back only when an item was there.
void take_one(void* object, void* context) {
    uint32_t value = 0;
    EXPECT_EQ(vorn_message_queue_get(static_cast<VornMessageQueue*>(object), &value, 0), VornStatusOk);
    trace(mark_of(context));
}

// Leaves the item in the queue, so a repeated mark comes from the loop's own rules and not from
// how much was read. Under a plain level subscription the object would stay ready after this
// callback.
void mark_only(void* object, void* context) {
    (void)object;
    trace(mark_of(context));
}

VornMessageQueue* other_queue(void* object) {
    return object == g.a ? g.b : g.a;
}

struct LoopCase {
    const char* name;
    void (*setup)();
    const char* expected;
};

// The whole life of the objects lies inside the loop thread, since loop operations are checked
// against the owning thread. Teardown goes from subscriptions to objects to the loop: freeing a
// loop that still has a subscription crashes, and loop_free compares the heap only after the
// objects are gone.
void run_case(const LoopCase& c) {
    loop_test_run([&] {
        g.loop = loop_alloc();
        g.a = vorn_message_queue_alloc(4, sizeof(uint32_t));
        g.b = vorn_message_queue_alloc(3, sizeof(uint32_t));
        g.s = vorn_semaphore_alloc(2, 0);
        g.sb = vorn_stream_buffer_alloc(16, 1);
        c.setup();
        // Started after the setup so that the case's own work and timers are requested first. The
        // 100 ticks leave ample room for the work that some cases add at tick 10.
        loop_stop_after(g.loop, 100);
        vorn_event_loop_run(g.loop);
        // One case frees this queue from its callback and sets the handle to null, so both the
        // query and the later free have to be skipped for it.
        if (g.a != nullptr && vorn_event_loop_is_subscribed(g.loop, g.a))
            vorn_event_loop_unsubscribe(g.loop, g.a);
        if (vorn_event_loop_is_subscribed(g.loop, g.b)) vorn_event_loop_unsubscribe(g.loop, g.b);
        if (vorn_event_loop_is_subscribed(g.loop, g.s)) vorn_event_loop_unsubscribe(g.loop, g.s);
        if (vorn_event_loop_is_subscribed(g.loop, g.sb)) vorn_event_loop_unsubscribe(g.loop, g.sb);
        if (g.a != nullptr) vorn_message_queue_free(g.a);
        vorn_message_queue_free(g.b);
        vorn_semaphore_free(g.s);
        vorn_stream_buffer_free(g.sb);
        loop_free(g.loop);
    });
}

// Later work for a case, from a loop timer (freed when it fires).
struct Later {
    VornEventLoopTimer* timer;
    void (*fn)();
};
Later g_later;

void later_fired(void* context) {
    Later* later = static_cast<Later*>(context);
    // Only the timer is given up here. The function pointer stays in g_later, so it can still be
    // called on the next line.
    vorn_event_loop_timer_free(later->timer);
    later->fn();
}

// There is one g_later slot, so a case can have one delayed step outstanding. A second call before
// the first fires would overwrite both the function and the timer handle.
void at_tick(uint32_t ticks, void (*fn)()) {
    g_later.fn = fn;
    g_later.timer = vorn_event_loop_timer_alloc(g.loop, later_fired, VornEventLoopTimerTypeOnce, &g_later);
    vorn_event_loop_timer_start(g_later.timer, ticks);
}

const LoopCase kDispatchCases[] = {
    {"a message waiting at subscription is dispatched on the first turn",
     [] {
         // The item arrives before the subscription, so there is no later put to wake the loop.
         // Subscribing at level has to notice the existing item by itself.
         put(g.a, 1);
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, take_one, mark('A'));
     },
     "A"},
    {"two ready level subscriptions take turns",
     [] {
         // Each callback removes one item and leaves its queue ready until the third. The queue
         // then goes behind the other one, so six items give ABABAB and not AAABBB.
         put(g.a, 3);
         put(g.b, 3);
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, take_one, mark('A'));
         vorn_event_loop_subscribe_message_queue(g.loop, g.b, VornEventLoopEventIn, take_one, mark('B'));
     },
     "ABABAB"},
    {"an edge subscription gets one call per batch of puts",
     [] {
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a, (VornEventLoopEvent)(VornEventLoopEventIn | VornEventLoopEventFlagEdge), mark_only,
             mark('E'));
         // Three puts before the loop runs merge into one call. The put at tick 10 is a new edge
         // and gives the second E, although the earlier items were not read. The four items just
         // fit the queue's capacity of 4.
         put(g.a, 3);
         at_tick(10, [] { put(g.a, 1); });
     },
     "EE"},
    {"an edge subscription ignores data that was there before it",
     [] {
         // The same two items would make a level subscription call at once. An edge one counts
         // only puts made after it, so the trace stays empty.
         put(g.a, 2);
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a, (VornEventLoopEvent)(VornEventLoopEventIn | VornEventLoopEventFlagEdge), mark_only,
             mark('E'));
     },
     ""},
    {"once with edge calls once and ends the subscription before the callback",
     [] {
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a,
             (VornEventLoopEvent)(VornEventLoopEventIn | VornEventLoopEventFlagEdge |
                                  VornEventLoopEventFlagOnce),
             [](void* object, void* context) {
                 mark_only(object, context);
                 // The second mark records the state seen from inside the callback: 'n' means the
                 // subscription had already ended. The put at tick 10 then finds nobody to call,
                 // which keeps the trace at "On".
                 trace(vorn_event_loop_is_subscribed(g.loop, object) ? 's' : 'n');
             },
             mark('O'));
         put(g.a, 2);
         at_tick(10, [] { put(g.a, 1); });
     },
     "On"},
    {"a callback that unsubscribes its own object is not called again",
     [] {
         // One item is taken and two remain, so the queue is still ready when the callback
         // unsubscribes it. A loop that put it back on its waiting list after the callback would
         // produce a second U.
         put(g.a, 3);
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a, VornEventLoopEventIn,
             [](void* object, void* context) {
                 take_one(object, context);
                 vorn_event_loop_unsubscribe(g.loop, object);
             },
             mark('U'));
     },
     "U"},
    {"a callback may unsubscribe and free its object while it is still ready",
     [] {
         put(g.a, 3);
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a, VornEventLoopEventIn,
             [](void* object, void* context) {
                 mark_only(object, context);
                 vorn_event_loop_unsubscribe(g.loop, object);
                 // The callback frees the very object it was called for, so the loop must not
                 // touch the queue after the callback returns. Unsubscribing comes first, while
                 // the queue still exists.
                 vorn_message_queue_free(g.a);
                 // Tells run_case that the queue is gone, so that it is neither queried nor freed
                 // a second time.
                 g.a = nullptr;
             },
             mark('F'));
     },
     "F"},
    {"unsubscribing a waiting object takes it off the waiting list",
     [] {
         // Both queues are ready before the first turn. A is dispatched first and removes B while
         // B is waiting, so no B appears even though its item is still in the queue.
         put(g.a, 1);
         put(g.b, 1);
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a, VornEventLoopEventIn,
             [](void* object, void* context) {
                 take_one(object, context);
                 vorn_event_loop_unsubscribe(g.loop, g.b);
             },
             mark('A'));
         vorn_event_loop_subscribe_message_queue(g.loop, g.b, VornEventLoopEventIn, take_one, mark('B'));
     },
     "A"},
    {"a callback may subscribe another ready object",
     [] {
         put(g.a, 1);
         // The second queue has its two items before anyone subscribes to it. Subscribing from
         // inside A's callback makes it ready at once, and level dispatch then gives one B per
         // item.
         put(g.b, 2);
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a, VornEventLoopEventIn,
             [](void* object, void* context) {
                 take_one(object, context);
                 vorn_event_loop_subscribe_message_queue(g.loop, other_queue(object), VornEventLoopEventIn,
                                                         take_one, mark('B'));
             },
             mark('A'));
     },
     "ABB"},
    {"a level Out subscription fills the queue and then rests",
     [] {
         // The queue starts empty with room for three. Each callback uses one free place, so after
         // three P marks it is full and no longer ready for Out; nothing takes items from it to
         // wake the subscription again.
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.b, VornEventLoopEventOut,
             [](void* object, void* context) {
                 put(static_cast<VornMessageQueue*>(object), 1);
                 trace(mark_of(context));
             },
             mark('P'));
     },
     "PPP"},
    {"a semaphore is dispatched once per count",
     [] {
         // Both releases come before the subscription and fill the semaphore to its maximum of 2.
         // Each callback acquires one count, so the second dispatch comes from the remaining level
         // and not from a new release.
         vorn_semaphore_release(g.s);
         vorn_semaphore_release(g.s);
         vorn_event_loop_subscribe_semaphore(
             g.loop, g.s, VornEventLoopEventIn,
             [](void* object, void* context) {
                 EXPECT_EQ(vorn_semaphore_acquire(static_cast<VornSemaphore*>(object), 0), VornStatusOk);
                 trace(mark_of(context));
             },
             mark('S'));
     },
     "SS"},
    {"a stream buffer read in parts is dispatched until empty",
     [] {
         // Five bytes read two at a time go as 2, 2 and 1, hence three R marks. The last read
         // returns fewer bytes than asked for and empties the buffer.
         vorn_stream_buffer_send(g.sb, "12345", 5, 0);
         vorn_event_loop_subscribe_stream_buffer(
             g.loop, g.sb, VornEventLoopEventIn,
             [](void* object, void* context) {
                 char part[2];
                 vorn_stream_buffer_receive(static_cast<VornStreamBuffer*>(object), part, 2, 0);
                 trace(mark_of(context));
             },
             mark('R'));
     },
     "RRR"},
    {"callbacks pended by a pended callback run in the same turn",
     [] {
         // A turn dispatches one waiting object and then the pended callbacks. A comes first, then
         // 1, then 2, which 1 pended while running; B has to wait for the next turn. If nested
         // callbacks were put off, the trace would be A1B2.
         put(g.a, 1);
         put(g.b, 1);
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, take_one, mark('A'));
         vorn_event_loop_subscribe_message_queue(g.loop, g.b, VornEventLoopEventIn, take_one, mark('B'));
         vorn_event_loop_pend_callback(
             g.loop,
             [](void*) {
                 trace('1');
                 vorn_event_loop_pend_callback(
                     g.loop, [](void*) { trace('2'); }, nullptr);
             },
             nullptr);
     },
     "A12B"},
    {"custom bits raised before the callback is set arrive together",
     [] {
         // The bits are raised in two calls while no callback is set. They are kept and merged,
         // 0x1 | 0x4 = 0x5, so one call prints '5' instead of a '1' and a '4'.
         vorn_event_loop_set_custom_event(g.loop, 0x1);
         vorn_event_loop_set_custom_event(g.loop, 0x4);
         vorn_event_loop_set_custom_event_callback(
             g.loop, [](uint32_t events, void*) { trace(static_cast<char>('0' + events)); }, nullptr);
     },
     "5"},
};

// The marks are read after run_case has joined the loop thread, so no callback can still be
// writing them. The case name is added to each failure because all cases share this one test.
TEST(VornEventLoop, DispatchOrder) {
    for (const LoopCase& c : kDispatchCases) {
        run_case(c);
        EXPECT_EQ(trace_marks(), c.expected) << c.name;
        EXPECT_TRUE(loop_heap_balanced()) << c.name;
    }
}

// ---------------------------------------------------------------- stop and run again

VornThread* spawn(const char* name, int32_t (*body)(void*)) {
    VornThread* thread = vorn_thread_alloc_ex(name, 4096, body, nullptr);
    vorn_thread_start(thread);
    return thread;
}

void finish(VornThread* thread) {
    vorn_thread_join(thread);
    vorn_thread_free(thread);
}

// The expected "|AP2|4" splits into three runs. The first returns on the stop before serving
// anything, the second serves the queue item, the pended callback and bit 0x2 left from before,
// and the third serves 0x4.
TEST(VornEventLoop, StopDropsNoQueuedWork) {
    loop_test_run([] {
        g.loop = loop_alloc();
        g.a = vorn_message_queue_alloc(4, sizeof(uint32_t));
        // This is a level subscription on an empty queue, so the A in the trace comes from the put
        // further down.
        vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, take_one, mark('A'));
        vorn_event_loop_set_custom_event_callback(
            g.loop,
            [](uint32_t events, void*) {
                trace(static_cast<char>('0' + events));
                vorn_event_loop_stop(g.loop);
            },
            nullptr);
        // Bounds a run that would wait for ever on work it does not see.
        VornThread* watchdog = spawn("Watchdog", [](void*) -> int32_t {
            // The other steps take no ticks, so 50 is reached only if a run is stuck waiting. The
            // extra stop then makes the run return and the trace comparison fail, instead of
            // hanging the test.
            vorn_delay_tick(50);
            vorn_event_loop_stop(g.loop);
            return 0;
        });
        // Stop is read in the same turn as the Event, Pending and Custom bits.
        put(g.a, 1);
        vorn_event_loop_pend_callback(
            g.loop, [](void*) { trace('P'); }, nullptr);
        vorn_event_loop_set_custom_event(g.loop, 0x2);
        vorn_event_loop_stop(g.loop);
        vorn_event_loop_run(g.loop);
        trace('|');
        // Run again: the work queued across the stop is served with no new
        // notification; the custom callback stops the loop.
        vorn_event_loop_run(g.loop);
        trace('|');
        // Raised between runs, with the same callback still installed. It prints '4' and stops the
        // third run.
        vorn_event_loop_set_custom_event(g.loop, 0x4);
        vorn_event_loop_run(g.loop);
        // The watchdog calls stop on this loop when its delay ends, so it has to be joined before
        // the loop is freed.
        finish(watchdog);
        vorn_event_loop_unsubscribe(g.loop, g.a);
        vorn_message_queue_free(g.a);
        loop_free(g.loop);
    });
    EXPECT_EQ(trace_marks(), "|AP2|4");
}

// A callback pended after the last run is discarded by the free, so P is not traced, and the
// unserved bit is reported in the debug log. The second loop on the same thread must not inherit
// that bit.
TEST(VornEventLoop, FreeDropsPendedCallbacksAndReportsLeftBits) {
    loop_test_run([] {
        g.loop = loop_alloc();
        // Stopping before running makes the run return at once and uses up the stop request, so
        // the pended callback is the only work left at the free.
        vorn_event_loop_stop(g.loop);
        vorn_event_loop_run(g.loop);
        vorn_event_loop_pend_callback(
            g.loop, [](void*) { trace('P'); }, nullptr);
        loop_free(g.loop);
        // A new loop on the thread starts with a clear slot.
        g.loop = loop_alloc();
        loop_free(g.loop);
    });
    EXPECT_EQ(trace_marks(), "");
    std::string log = vorn_test_log();
    EXPECT_NE(log.find("[D][VornEventLoop] \x1b[0mSome events were not processed: 0x8\r\n"),
              std::string::npos)
        << log;
    // The second search starts one character after the first match. Finding nothing there shows
    // that the message appears once, so the second loop's free reported no bits.
    EXPECT_EQ(log.find("not processed", log.find("not processed") + 1), std::string::npos) << log;
}

// The loop installs its callback on the thread when allocated and removes it when freed. Called
// directly here, it returns true for the exit signal and false for the other two.
TEST(VornEventLoop, SignalCallbackInstalledAndRemoved) {
    loop_test_run([] {
        VornThread* self = vorn_thread_get_current();
        g.loop = loop_alloc();
        EXPECT_EQ(vorn_thread_get_signal_callback(self), vorn_event_loop_signal_callback);
        EXPECT_FALSE(vorn_event_loop_signal_callback(VornSignalAboutToExit, nullptr, g.loop));
        EXPECT_FALSE(vorn_event_loop_signal_callback(VornSignalCustom, nullptr, g.loop));
        // Handling the exit signal leaves a stop request, which is why the run below returns
        // without any other work.
        EXPECT_TRUE(vorn_event_loop_signal_callback(VornSignalExit, nullptr, g.loop));
        vorn_event_loop_run(g.loop);  // returns: the exit signal stopped it
        loop_free(g.loop);
        EXPECT_EQ(vorn_thread_get_signal_callback(self), nullptr);
    });
}

// A thread's second loop leaves the first loop's exit signal in place, in
// either order of freeing.
TEST(VornEventLoop, SecondLoopOfAThreadKeepsTheFirstLoopsSignal) {
    // Both orders are needed because only the first loop holds the thread's signal slot. Freeing
    // the first clears the slot even while the second is alive; freeing the second must leave it
    // as it was.
    for (int first_freed_first = 0; first_freed_first < 2; first_freed_first++) {
        loop_test_run([&] {
            VornThread* self = vorn_thread_get_current();
            VornEventLoop* first = loop_alloc();
            VornEventLoop* second = loop_alloc();
            EXPECT_EQ(vorn_thread_get_signal_context(self), first);
            if (first_freed_first) {
                loop_free(first);
                EXPECT_EQ(vorn_thread_get_signal_callback(self), nullptr);
                loop_free(second);
            } else {
                loop_free(second);
                EXPECT_EQ(vorn_thread_get_signal_callback(self), vorn_event_loop_signal_callback);
                EXPECT_EQ(vorn_thread_get_signal_context(self), first);
                loop_free(first);
            }
            EXPECT_EQ(vorn_thread_get_signal_callback(self), nullptr);
        });
    }
}

// ---------------------------------------------------------------- other threads and interrupts

TEST(VornEventLoop, CustomEventFromAnInterruptWakesTheLoop) {
    loop_test_run([] {
        g.loop = loop_alloc();
        // Restarts the clock after the allocation, so that the expected tick counts from just
        // before the raiser is spawned.
        trace_reset();
        vorn_event_loop_set_custom_event_callback(
            g.loop,
            [](uint32_t events, void*) {
                trace_at(static_cast<char>('0' + events));
                vorn_event_loop_stop(g.loop);
            },
            nullptr);
        VornThread* raiser = spawn("Raiser", [](void*) -> int32_t {
            vorn_delay_tick(7);
            // Raised after 7 ticks, when the loop thread has nothing to do but wait. The bits 0x1
            // and 0x2 arrive in one call and print as '3', which gives "3@7".
            loop_isr_run([] { vorn_event_loop_set_custom_event(g.loop, 0x3); });
            return 0;
        });
        vorn_event_loop_run(g.loop);
        finish(raiser);
        loop_free(g.loop);
    });
    EXPECT_EQ(trace_timed(), "3@7");
}

// Loop A takes from the queue (In) while loop B, in another thread, fills it
// (Out): one object, a side in each loop.
constexpr int kFlowCount = 20;
VornEventLoop* g_producer_loop;
// Once the flow starts, each counter is advanced by just one of the two loop threads. The final
// comparison comes after both have ended.
volatile int g_produced;
volatile int g_consumed;
uint32_t g_consumed_sum;

TEST(VornEventLoop, OneQueueInInOneLoopAndOutInAnother) {
    loop_test_run([] {
        g_produced = 0;
        g_consumed = 0;
        g_consumed_sum = 0;
        // Two places for twenty values: neither side can finish alone. The producer has to be
        // woken by takes and the consumer by puts, again and again.
        g.a = vorn_message_queue_alloc(2, sizeof(uint32_t));
        VornThread* producer = spawn("Producer", [](void*) -> int32_t {
            // Allocated inside the producer thread because a loop belongs to the thread that
            // allocates it.
            g_producer_loop = vorn_event_loop_alloc();
            vorn_event_loop_subscribe_message_queue(
                g_producer_loop, g.a, VornEventLoopEventOut,
                [](void* object, void*) {
                    // Values run from 1 to 20. Starting at 1 and not at 0 makes the loss of the
                    // first value visible in the sum.
                    uint32_t value = (uint32_t)g_produced + 1;
                    EXPECT_EQ(vorn_message_queue_put(static_cast<VornMessageQueue*>(object), &value, 0),
                              VornStatusOk);
                    g_produced = g_produced + 1;
                    if (g_produced == kFlowCount) {
                        // Unsubscribing before the stop lets this thread free its loop straight
                        // after the run, since a free with a subscription left crashes.
                        vorn_event_loop_unsubscribe(g_producer_loop, object);
                        vorn_event_loop_stop(g_producer_loop);
                    }
                },
                nullptr);
            vorn_event_loop_run(g_producer_loop);
            vorn_event_loop_free(g_producer_loop);
            return 0;
        });
        g.loop = loop_alloc();
        vorn_event_loop_subscribe_message_queue(
            g.loop, g.a, VornEventLoopEventIn,
            [](void* object, void*) {
                uint32_t value = 0;
                EXPECT_EQ(vorn_message_queue_get(static_cast<VornMessageQueue*>(object), &value, 0),
                          VornStatusOk);
                g_consumed_sum += value;
                g_consumed = g_consumed + 1;
                if (g_consumed == kFlowCount) vorn_event_loop_stop(g.loop);
            },
            nullptr);
        vorn_event_loop_run(g.loop);
        // The producer's loop may still be unsubscribing from the queue when the consumer stops.
        // Joining it first means the queue is freed with no side in use.
        finish(producer);
        vorn_event_loop_unsubscribe(g.loop, g.a);
        vorn_message_queue_free(g.a);
        loop_free(g.loop);
    });
    EXPECT_EQ(g_produced, kFlowCount);
    EXPECT_EQ(g_consumed, kFlowCount);
    // 20 * 21 / 2 = 210. The sum checks the values themselves, which the two counts would not.
    EXPECT_EQ(g_consumed_sum, (uint32_t)(kFlowCount * (kFlowCount + 1) / 2));
}

// ---------------------------------------------------------------- misuse

struct CrashCase {
    const char* name;
    const char* text;
    void (*body)();
};

void noop_event(void*, void*) {}
void noop_pending(void*) {}
void noop_custom(uint32_t, void*) {}

// Runs fn in a second runtime thread while the loop belongs to "Loop".
void (*g_other_fn)();
void from_other_thread(void (*fn)()) {
    g_other_fn = fn;
    finish(spawn("Other", [](void*) -> int32_t {
        g_other_fn();
        return 0;
    }));
}

// Calls the allocator directly without noting the heap. These bodies end in a crash inside a child
// process, so there is no balance to compare and no teardown.
void with_loop_and_queue() {
    g.loop = vorn_event_loop_alloc();
    g.a = vorn_message_queue_alloc(2, sizeof(uint32_t));
}

const CrashCase kCrashCases[] = {
    {"once without edge", "Fatal Error",
     [] {
         // Once is accepted only together with edge, as the dispatch case for that pair shows.
         with_loop_and_queue();
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a, (VornEventLoopEvent)(VornEventLoopEventIn | VornEventLoopEventFlagOnce), noop_event,
             nullptr);
     }},
    {"no direction", "Fatal Error",
     [] {
         with_loop_and_queue();
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventFlagEdge, noop_event,
                                                 nullptr);
     }},
    {"both directions", "Fatal Error",
     [] {
         // The mask used as an event selects In and Out together, while a subscription takes
         // exactly one direction.
         with_loop_and_queue();
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventMask, noop_event, nullptr);
     }},
    {"same object twice in one loop", "vorn_check failed",
     [] {
         with_loop_and_queue();
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, noop_event, nullptr);
         // The direction differs from the first call, so the clash is about the object itself: a
         // loop holds at most one subscription per object, whichever side it is for.
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventOut, noop_event, nullptr);
     }},
    {"same side in a second loop", "vorn_check failed",
     [] {
         with_loop_and_queue();
         // Both loops belong to this thread, so the owner check passes and the failure comes from
         // the queue's In side being taken. In and Out in different loops is allowed, as the
         // producer and consumer test shows.
         VornEventLoop* second = vorn_event_loop_alloc();
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, noop_event, nullptr);
         vorn_event_loop_subscribe_message_queue(second, g.a, VornEventLoopEventIn, noop_event, nullptr);
     }},
    {"null object", "vorn_check failed",
     [] {
         with_loop_and_queue();
         vorn_event_loop_subscribe_message_queue(g.loop, nullptr, VornEventLoopEventIn, noop_event, nullptr);
     }},
    {"null callback", "vorn_check failed",
     [] {
         with_loop_and_queue();
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, nullptr, nullptr);
     }},
    {"null contract", "vorn_assert failed",
     [] {
         with_loop_and_queue();
         // Goes below the queue wrapper because the wrapper takes no contract argument. This null
         // is caught by an assert, unlike the null object and null callback.
         vorn_event_loop_object_subscribe(g.loop, g.a, nullptr, VornEventLoopEventIn, noop_event, nullptr);
     }},
    {"unsubscribe of an object not subscribed", "vorn_check failed",
     [] {
         with_loop_and_queue();
         vorn_event_loop_unsubscribe(g.loop, g.a);
     }},
    {"unsubscribe of another loop's object", "vorn_check failed",
     [] {
         with_loop_and_queue();
         VornEventLoop* second = vorn_event_loop_alloc();
         // The queue does have a subscription, only in the other loop, so the first loop must look
         // at whose it is and not just whether one exists.
         vorn_event_loop_subscribe_message_queue(second, g.a, VornEventLoopEventIn, noop_event, nullptr);
         vorn_event_loop_unsubscribe(g.loop, g.a);
     }},
    {"null pended callback", "vorn_check failed",
     [] {
         with_loop_and_queue();
         vorn_event_loop_pend_callback(g.loop, nullptr, nullptr);
     }},
    {"null custom callback", "vorn_check failed",
     [] {
         with_loop_and_queue();
         vorn_event_loop_set_custom_event_callback(g.loop, nullptr, nullptr);
     }},
    {"null loop", "vorn_check failed", [] { vorn_event_loop_run(nullptr); }},
    {"stop of null", "vorn_check failed", [] { vorn_event_loop_stop(nullptr); }},
    {"custom event on null", "vorn_check failed", [] { vorn_event_loop_set_custom_event(nullptr, 1); }},
    {"link notify of null", "vorn_assert failed",
     [] { vorn_event_loop_link_notify(nullptr, VornEventLoopEventIn); }},
    {"link notify with flags", "Fatal Error",
     [] {
         // The link is a real one taken from the queue, so the edge flag is the only thing wrong.
         // A notification carries a plain direction.
         with_loop_and_queue();
         vorn_event_loop_link_notify(vorn_message_queue_event_loop_get_link(g.a),
                                     (VornEventLoopEvent)(VornEventLoopEventIn | VornEventLoopEventFlagEdge));
     }},
    {"free while running", "vorn_check failed",
     [] {
         with_loop_and_queue();
         // The pended callback runs while vorn_event_loop_run is still on the stack, which is the
         // moment at which a free has to be refused.
         vorn_event_loop_pend_callback(
             g.loop, [](void*) { vorn_event_loop_free(g.loop); }, nullptr);
         vorn_event_loop_run(g.loop);
     }},
    {"run inside its own callback", "vorn_check failed",
     [] {
         with_loop_and_queue();
         vorn_event_loop_pend_callback(
             g.loop, [](void*) { vorn_event_loop_run(g.loop); }, nullptr);
         vorn_event_loop_run(g.loop);
     }},
    {"free with a subscription left", "vorn_check failed",
     [] {
         with_loop_and_queue();
         // The queue is empty and the subscription is edge, so nothing is waiting. The leftover
         // subscription alone has to trip the check.
         vorn_event_loop_subscribe_message_queue(
             g.loop, g.a, (VornEventLoopEvent)(VornEventLoopEventIn | VornEventLoopEventFlagEdge), noop_event,
             nullptr);
         vorn_event_loop_free(g.loop);
     }},
    {"free with an item waiting", "vorn_check failed",
     [] {
         with_loop_and_queue();
         // The item is put first, so the subscription makes the object ready at once. The free
         // then meets a waiting object as well as a subscription.
         put(g.a, 1);
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, noop_event, nullptr);
         vorn_event_loop_free(g.loop);
     }},
    {"owner operation in an interrupt", "vorn_check failed",
     [] {
         with_loop_and_queue();
         // Pending a callback is reserved for the owning thread, even when the handler interrupts
         // that same thread. Setting custom bits from the same kind of handler is allowed.
         loop_isr_run([] { vorn_event_loop_pend_callback(g.loop, noop_pending, nullptr); });
     }},
    {"pend from another thread", "vorn_check failed",
     [] {
         with_loop_and_queue();
         from_other_thread([] { vorn_event_loop_pend_callback(g.loop, noop_pending, nullptr); });
     }},
    {"subscribe from another thread", "vorn_check failed",
     [] {
         with_loop_and_queue();
         from_other_thread([] {
             vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, noop_event, nullptr);
         });
     }},
    {"unsubscribe from another thread", "vorn_check failed",
     [] {
         with_loop_and_queue();
         // The owner subscribes first, so the unsubscribe would be valid in every respect except
         // the calling thread.
         vorn_event_loop_subscribe_message_queue(g.loop, g.a, VornEventLoopEventIn, noop_event, nullptr);
         from_other_thread([] { vorn_event_loop_unsubscribe(g.loop, g.a); });
     }},
    {"is_subscribed from another thread", "vorn_check failed",
     [] {
         with_loop_and_queue();
         from_other_thread([] { vorn_event_loop_is_subscribed(g.loop, g.a); });
     }},
    {"custom callback from another thread", "vorn_check failed",
     [] {
         with_loop_and_queue();
         from_other_thread([] { vorn_event_loop_set_custom_event_callback(g.loop, noop_custom, nullptr); });
     }},
    {"run from another thread", "vorn_check failed",
     [] {
         with_loop_and_queue();
         from_other_thread([] { vorn_event_loop_run(g.loop); });
     }},
    {"free from another thread", "vorn_check failed",
     [] {
         with_loop_and_queue();
         from_other_thread([] { vorn_event_loop_free(g.loop); });
     }},
};

TEST(VornEventLoop, MisuseCrashes) {
    for (const CrashCase& c : kCrashCases) {
        // Each body gets its own child process, so one crash cannot affect the next case and the
        // globals need no resetting. The log is also searched for the expected message, since the
        // status alone would accept a crash of another kind.
        VornTestDeath death = loop_test_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find("[CRASH]"), std::string::npos) << c.name;
        EXPECT_NE(death.log.find(c.text), std::string::npos) << c.name << "\n" << death.log;
    }
}

TEST(VornEventLoop, AllocWithoutRuntimeThreadCrashes) {
    // Skips the loop thread that loop_test_death would create, so the allocation finds no runtime
    // thread to own the loop.
    VornTestDeath death = vorn_test_run_death([] { vorn_event_loop_alloc(); });
    EXPECT_EQ(death.status, 3);
    EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << death.log;
}

}  // namespace
