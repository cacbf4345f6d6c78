/*
 * Runs a test body inside a runtime thread and collects what its callbacks did as a fixed array of
 * marks, read back as a string once the thread has been joined. The body, trace, heap figure,
 * stopper and interrupt function sit in file-level variables, so one run at a time can use them.
 * The trace is cleared before the body starts, and the heap comparison spans from loop_alloc to
 * loop_free.
 */
#include "loop_test_support.h"

#include "event_loop_timer.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "thread.h"
#include "vcpu/vcpu.h"

namespace {

constexpr int kTraceCapacity = 256;
struct Mark {
    char mark;
    bool timed;
    uint32_t at;
};
Mark g_marks[kTraceCapacity];
int g_mark_count = 0;
uint32_t g_trace_start = 0;

size_t g_heap_before = 0;
bool g_heap_balanced = false;

const std::function<void()>* g_body = nullptr;

int32_t loop_thread_entry(void* context) {
    (void)context;
    (*g_body)();
    return 0;
}

// The thread reads the body through g_body, which holds an address and no copy. Joining before the
// return keeps that address valid for as long as the thread can use it.
void in_loop_thread(const std::function<void()>& body) {
    vorn_log_set_level(VornLogLevelDebug);
    trace_reset();
    g_body = &body;
    VornThread* thread = vorn_thread_alloc_ex("Loop", 8192, loop_thread_entry, nullptr);
    vorn_thread_start(thread);
    vorn_thread_join(thread);
    vorn_thread_free(thread);
}

struct Stopper {
    VornEventLoop* loop;
    VornEventLoopTimer* timer;
};
Stopper g_stopper;

// Freeing the timer from its own callback leaves the test with no handle to clean up after the
// run.
void stopper_fired(void* context) {
    Stopper* stopper = static_cast<Stopper*>(context);
    vorn_event_loop_timer_free(stopper->timer);
    vorn_event_loop_stop(stopper->loop);
}

void (*g_isr_fn)(void) = nullptr;
constexpr int32_t kIrq = 61;
constexpr uint32_t kIrqLevel = 6;

void isr_entry(void) {
    g_isr_fn();
}

}  // namespace

void loop_test_run(const std::function<void()>& body) {
    vorn_test_run([&] { in_loop_thread(body); });
}

VornTestDeath loop_test_death(const std::function<void()>& body) {
    return vorn_test_run_death([&] { in_loop_thread(body); });
}

VornEventLoop* loop_alloc() {
    g_heap_before = memmgr_get_free_heap();
    g_heap_balanced = false;
    return vorn_event_loop_alloc();
}

void loop_free(VornEventLoop* loop) {
    vorn_event_loop_free(loop);
    // The comparison is exact, so whatever was allocated after loop_alloc has to be freed before
    // this call.
    g_heap_balanced = memmgr_get_free_heap() == g_heap_before;
}

bool loop_heap_balanced() {
    return g_heap_balanced;
}

void trace_reset() {
    g_mark_count = 0;
    g_trace_start = vorn_get_tick();
}

void trace(char mark) {
    // Marks beyond the 256th are dropped, so a runaway callback shortens the trace and cannot
    // write past the array.
    if (g_mark_count < kTraceCapacity) g_marks[g_mark_count++] = Mark{mark, false, 0};
}

void trace_at(char mark) {
    // The unsigned subtraction gives the right distance even if the tick counter wraps between the
    // reset and the mark.
    if (g_mark_count < kTraceCapacity)
        g_marks[g_mark_count++] = Mark{mark, true, vorn_get_tick() - g_trace_start};
}

std::string trace_marks() {
    std::string out;
    for (int i = 0; i < g_mark_count; ++i) out += g_marks[i].mark;
    return out;
}

std::string trace_timed() {
    std::string out;
    for (int i = 0; i < g_mark_count; ++i) {
        if (!out.empty()) out += ' ';
        out += g_marks[i].mark;
        if (g_marks[i].timed) out += '@' + std::to_string(g_marks[i].at);
    }
    return out;
}

void loop_stop_after(VornEventLoop* loop, uint32_t ticks) {
    g_stopper.loop = loop;
    g_stopper.timer =
        vorn_event_loop_timer_alloc(loop, stopper_fired, VornEventLoopTimerTypeOnce, &g_stopper);
    vorn_event_loop_timer_start(g_stopper.timer, ticks);
}

void loop_isr_run(void (*fn)(void)) {
    // isr_entry calls this pointer without testing it, so it is set before the interrupt is
    // pended.
    g_isr_fn = fn;
    vcpu_set_vector(kIrq, isr_entry);
    // The controller keeps a priority in the upper bits of a byte. With 4 priority bits, for
    // example, level 6 is written as 6 << 4, or 96.
    vcpu_nvic_set_priority(kIrq, kIrqLevel << (8 - VcpuPriorityBits));
    vcpu_nvic_enable(kIrq);
    vcpu_nvic_set_pending(kIrq);
}
