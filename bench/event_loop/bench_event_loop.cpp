// Dispatch rate of the event loop on the virtual CPU, in host time: queue
// messages through a level subscription (one message per turn, another
// thread refilling the queue), and pended callbacks (a batch per turn).
#include <benchmark/benchmark.h>

#include "event_loop.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

benchmark::State* g_state;
VornEventLoop* g_loop;
VornMessageQueue* g_queue;
int64_t g_items;

// The body of a runtime thread that owns the loop.
void (*g_loop_body)();

int32_t loop_thread(void*) {
    g_loop_body();
    return 0;
}

void run_in_loop_thread(void (*body)()) {
    g_loop_body = body;
    vorn_test_run([] {
        VornThread* thread = vorn_thread_alloc_ex("Bench", 8192, loop_thread, nullptr);
        vorn_thread_start(thread);
        vorn_thread_join(thread);
        vorn_thread_free(thread);
    });
}

// The loop takes one message per turn; the producer, at a lower priority,
// puts the next one whenever the loop sleeps, so every message costs a
// notification, a wake and a turn.
int32_t producer(void*) {
    uint32_t value = 0;
    for (;;) {
        if (vorn_message_queue_put(g_queue, &value, VornWaitForever) != VornStatusOk) return 1;
        ++value;
    }
}

void take(void* object, void*) {
    uint32_t value;
    vorn_message_queue_get(static_cast<VornMessageQueue*>(object), &value, 0);
    ++g_items;
    if (!g_state->KeepRunning()) vorn_event_loop_stop(g_loop);
}

void queue_messages(benchmark::State& state) {
    g_state = &state;
    g_items = 0;
    run_in_loop_thread([] {
        g_loop = vorn_event_loop_alloc();
        g_queue = vorn_message_queue_alloc(8, sizeof(uint32_t));
        vorn_event_loop_subscribe_message_queue(g_loop, g_queue, VornEventLoopEventIn, take, nullptr);
        VornThread* thread = vorn_thread_alloc_ex("Producer", 4096, producer, nullptr);
        vorn_thread_set_priority(thread, VornThreadPriorityLow);
        vorn_thread_start(thread);
        vorn_event_loop_run(g_loop);
        // The producer blocks for ever on the full queue; the run ends with
        // the scheduler, so it is left as it is.
        vorn_event_loop_unsubscribe(g_loop, g_queue);
        vorn_event_loop_free(g_loop);
    });
    state.SetItemsProcessed(g_items);
}

// Each pended callback pends the next until the batch is done, so the loop
// drains a batch per turn; a turn ends when the batch has run.
int64_t g_batch_left;

void pended(void*) {
    ++g_items;
    if (--g_batch_left > 0) {
        vorn_event_loop_pend_callback(g_loop, pended, nullptr);
        return;
    }
    if (!g_state->KeepRunning()) {
        vorn_event_loop_stop(g_loop);
        return;
    }
    g_batch_left = g_state->range(0);
    vorn_event_loop_pend_callback(g_loop, pended, nullptr);
}

void pending_callbacks(benchmark::State& state) {
    g_state = &state;
    g_items = 0;
    g_batch_left = state.range(0);
    run_in_loop_thread([] {
        g_loop = vorn_event_loop_alloc();
        if (g_state->KeepRunning()) {
            vorn_event_loop_pend_callback(g_loop, pended, nullptr);
            vorn_event_loop_run(g_loop);
        }
        vorn_event_loop_free(g_loop);
    });
    state.SetItemsProcessed(g_items);
}

}  // namespace

BENCHMARK(queue_messages)->UseRealTime();
BENCHMARK(pending_callbacks)->Arg(1)->Arg(16)->UseRealTime();

BENCHMARK_MAIN();
