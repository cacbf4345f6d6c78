// The virtual Cortex-M4 core: one baton shared by host threads, an NVIC model, SysTick, DWT CYCCNT, one
// clock.
//
// Threading: the state of the core (registers, NVIC, clock, events) belongs to whichever context holds the
// baton and is touched by no other thread; the hand-over of the baton under `lock` orders it between host
// threads. `lock` also guards the set of contexts and the interrupts raised by host threads. It is never held
// while firmware code runs, so no host lock is held across a switch.
//
// This file is host code and is not built with -finstrument-functions; its hooks are marked
// no_instrument_function all the same, so the build of a caller cannot turn them into recursion.
#include "vcpu/vcpu.h"

#include <pthread.h>
#include <signal.h>
#include <setjmp.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#define VCPU_HOOK __attribute__((no_instrument_function))

struct VcpuContext {
    pthread_t thread{};
    std::condition_variable wake;  // signalled when the baton comes to this context or it must end
    void (*entry)(void*) = nullptr;
    void* argument = nullptr;
    bool is_reset = false;
    bool kill = false;            // end this context's host thread (under Cpu::lock)
    bool exit_on_switch = false;  // end after handing the baton on
    jmp_buf exit_jump;            // back to the thread's entry when it ends
    char* host_stack_top = nullptr;
    size_t host_depth_max = 0;
    uint8_t* stack_low = nullptr;  // nominal firmware stack, painted with the host depth
    uint8_t* stack_high = nullptr;
    uint8_t* painted_low = nullptr;
};

namespace {

constexpr int kSystemExceptions = 16;
constexpr int kExceptionCount = kSystemExceptions + VcpuIrqLineCount;
constexpr int kExcSvcall = 11;
constexpr int kExcPendsv = 14;
constexpr int kExcSystick = 15;
constexpr uint32_t kPriorityMask = (0xFFu << (8 - VcpuPriorityBits)) & 0xFFu;
constexpr int kThreadModePriority = 256;  // below every exception
constexpr uint64_t kNever = UINT64_MAX;
// How long the peripherals run on after a halt: 1/20 s.
constexpr uint64_t kHaltDrainPerSecond = 20;
constexpr uint32_t kPacedSampleEvery = 16;  // safe points between two reads of the host clock
// An idle core in paced time may run this far ahead of the host clock instead of sleeping: a host sleep
// costs tens of microseconds, far more than a DMA element or a UART character, so sleeping to every
// near deadline would slow such transfers to a fraction of their rate.
constexpr uint32_t kPacedIdleLeadPerSecond = 1000;  // 1 ms of simulated time
// How long a context that handed the baton on watches for its return before it sleeps.
constexpr int64_t kBatonSpinNs = 20000;

struct Event {
    VcpuEventFunction fn;
    void* context;
};

// The model events, earliest first and in the order they were scheduled among equal due cycles: a binary
// heap on (due, sequence). A node-based map cost an allocation and a free per event, and models schedule
// one per DMA element and per UART character.
class EventQueue {
public:
    VCPU_HOOK bool empty() const {
        return heap_.empty();
    }
    VCPU_HOOK uint64_t first_due() const {
        return heap_.front().due;
    }
    VCPU_HOOK const Event& first() const {
        return heap_.front().event;
    }
    VCPU_HOOK void push(uint64_t due, const Event& event) {
        heap_.push_back(Entry{due, sequence_++, event});
        size_t i = heap_.size() - 1;
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!earlier(heap_[i], heap_[parent])) break;
            std::swap(heap_[i], heap_[parent]);
            i = parent;
        }
    }
    VCPU_HOOK void pop() {
        heap_.front() = heap_.back();
        heap_.pop_back();
        const size_t n = heap_.size();
        size_t i = 0;
        for (;;) {
            const size_t left = 2 * i + 1;
            if (left >= n) break;
            size_t child = left;
            if (left + 1 < n && earlier(heap_[left + 1], heap_[left])) child = left + 1;
            if (!earlier(heap_[child], heap_[i])) break;
            std::swap(heap_[i], heap_[child]);
            i = child;
        }
    }
    VCPU_HOOK void clear() {
        heap_.clear();
    }

private:
    struct Entry {
        uint64_t due;
        uint64_t sequence;
        Event event;
    };
    VCPU_HOOK static bool earlier(const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    }
    std::vector<Entry> heap_;
    uint64_t sequence_ = 0;
};

struct Cpu {
    std::mutex lock;
    std::condition_variable idle_wake;  // a waiting WFI
    std::condition_variable drained;    // a context thread has ended
    bool initialised = false;
    VcpuConfig config{};
    VcpuContext* reset = nullptr;
    std::atomic<VcpuContext*> current{nullptr};  // baton holder (changed under lock)
    VcpuContext* next = nullptr;                 // the switch PendSV asked for
    std::set<VcpuContext*> contexts;
    int live = 0;
    // Host threads of contexts that have ended, still to be joined. A thread that has left the context may
    // still be freeing its state or tearing itself down (inside the allocator's or a sanitizer's locks): a
    // test that forks once vcpu_deinit returned must find no such thread, or its child can wait for ever on
    // a lock no thread of the child holds.
    std::vector<pthread_t> ended;

    uint32_t basepri = 0;
    uint32_t primask = 0;
    bool debugger = false;
    uint8_t priority[kExceptionCount]{};
    bool enabled[kExceptionCount]{};
    bool pending[kExceptionCount]{};
    int pending_count = 0;
    bool active[kExceptionCount]{};
    int active_stack[kExceptionCount]{};
    int active_priority[kExceptionCount]{};
    int active_depth = 0;
    VcpuHandler vector[kExceptionCount]{};

    bool raised[kExceptionCount]{};  // by host threads (under lock)
    std::vector<Event> posted;       // events posted by host threads (under lock), due at once
    std::atomic<bool> attention{false};

    uint64_t cycles = 0;
    uint32_t hz = 0;
    int64_t paced_base_ns = 0;
    uint64_t paced_base_cycles = 0;
    uint32_t paced_countdown = 0;
    bool systick_on = false;
    uint64_t systick_period = 0;
    uint64_t systick_next = kNever;
    uint32_t systick_missed = 0;  // periods that came due while SysTick was still pending
    EventQueue events;
    uint64_t deadline = kNever;
    uint64_t event_due = kNever;  // while a model event runs: the cycle it was due at
    std::atomic<bool> halted{false};
    std::atomic<bool> asleep{false};  // the core's thread sleeps in the paced idle wait (clock left behind)
    void (*deadlock_reporter)(void) = nullptr;
};

Cpu g;
thread_local VcpuContext* t_context = nullptr;
// Non-zero while the virtual CPU's own code runs on a context's thread: what
// it allocates is the host's, not the firmware's, and it has no safe points.
thread_local int t_host_depth = 0;

struct HostSection {
    VCPU_HOOK HostSection() {
        ++t_host_depth;
    }
    VCPU_HOOK ~HostSection() {
        --t_host_depth;
    }
};

[[noreturn]] VCPU_HOOK void fail(const char* what) {
    fprintf(stderr, "vcpu: %s\n", what);
    fflush(stderr);
    abort();
}

VCPU_HOOK int exception_number(int32_t irqn) {
    const int exc = irqn + kSystemExceptions;
    if (exc <= 0 || exc >= kExceptionCount) fail("interrupt number out of range");
    return exc;
}

VCPU_HOOK int64_t host_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

VCPU_HOOK uint64_t paced_cycles_now() {
    const double elapsed = double(host_ns() - g.paced_base_ns) * 1e-9;
    return g.paced_base_cycles + uint64_t(elapsed * g.config.pace_factor * double(g.hz));
}

VCPU_HOOK void paced_rebase() {
    g.paced_base_ns = host_ns();
    g.paced_base_cycles = g.cycles;
}

// The next SysTick or model event; the cycle limit is a guard, not something an idle core waits for.
VCPU_HOOK uint64_t next_event() {
    uint64_t d = g.systick_on ? g.systick_next : kNever;
    if (!g.events.empty() && g.events.first_due() < d) d = g.events.first_due();
    return d;
}

// Paced time follows the host clock, except where the host held the core's thread back: a sample that would
// carry the clock more than the idle lead past its next deadline stops at the deadline, and the rest of the
// host's time is forgotten (the pacing base moves). The firmware then meets every tick and timer at its own
// time, as on the chip: under load simulated time falls behind the host's instead of jumping over ticks.
VCPU_HOOK void paced_catch_up(uint64_t now) {
    if (now <= g.cycles) return;
    if (g.deadline != kNever && now > g.deadline + g.hz / kPacedIdleLeadPerSecond) {
        if (g.deadline > g.cycles) g.cycles = g.deadline;
        paced_rebase();
        return;
    }
    g.cycles = now;
}

// With the clock brought up to the host's: is the next deadline within the idle lead of the host clock?
// The lead is measured from the host clock, not from simulated time, so repeated jumps never drift
// further ahead than the lead.
VCPU_HOOK bool paced_deadline_is_near() {
    const uint64_t now = paced_cycles_now();
    paced_catch_up(now);
    return next_event() != kNever && g.deadline <= now + g.hz / kPacedIdleLeadPerSecond;
}

VCPU_HOOK void update_deadline() {
    uint64_t d = next_event();
    if (g.config.cycle_limit != 0 && g.config.cycle_limit < d) d = g.config.cycle_limit;
    g.deadline = d;
}

VCPU_HOOK void set_pending(int exc) {
    if (!g.pending[exc]) {
        g.pending[exc] = true;
        ++g.pending_count;
    }
}

VCPU_HOOK void clear_pending(int exc) {
    if (g.pending[exc]) {
        g.pending[exc] = false;
        --g.pending_count;
    }
}

// Runs the earliest model event, with its due cycle as the models' time (events nest: an event may take an
// interrupt, whose handler's register accesses run model code in its turn).
VCPU_HOOK void run_first_event() {
    const uint64_t due = g.events.first_due();
    const Event e = g.events.first();
    g.events.pop();
    const uint64_t outer = g.event_due;
    g.event_due = due;
    e.fn(e.context);
    g.event_due = outer;
}

// Runs whatever has come due at the current cycle: SysTick, model events, the cycle limit.
VCPU_HOOK void fire_due() {
    while (g.cycles >= g.deadline) {
        if (g.config.cycle_limit != 0 && g.cycles >= g.config.cycle_limit) {
            g.config.cycle_limit = 0;
            if (g.config.on_cycle_limit) g.config.on_cycle_limit();
            fail("cycle limit reached");
        }
        if (g.systick_on && g.cycles >= g.systick_next) {
            // In paced time a host that stopped the core's thread brings several periods due at once; they
            // merge into one pending SysTick, so the handler is told how many it stands for.
            if (g.pending[kExcSystick]) ++g.systick_missed;
            set_pending(kExcSystick);
            g.systick_next += g.systick_period;
        }
        while (!g.events.empty() && g.events.first_due() <= g.cycles) {
            run_first_event();
        }
        update_deadline();
    }
}

VCPU_HOOK void absorb_raised() {
    std::lock_guard<std::mutex> lk(g.lock);
    g.attention.store(false, std::memory_order_relaxed);
    for (int exc = 1; exc < kExceptionCount; ++exc) {
        if (g.raised[exc]) {
            g.raised[exc] = false;
            set_pending(exc);
        }
    }
    if (!g.posted.empty()) {
        HostSection host;
        for (const Event& e : g.posted) g.events.push(g.cycles, e);
        g.posted.clear();
        update_deadline();
    }
}

VCPU_HOOK bool exception_enabled(int exc) {
    return exc < kSystemExceptions || g.enabled[exc];
}

VCPU_HOOK int execution_priority() {
    int p = g.active_depth != 0 ? g.active_priority[g.active_depth - 1] : kThreadModePriority;
    if (g.basepri != 0 && int(g.basepri) < p) p = int(g.basepri);
    if (g.primask != 0) p = 0;
    return p;
}

// The pending exception that would be taken now, or 0.
VCPU_HOOK int deliverable() {
    if (g.pending_count == 0 || g.halted.load(std::memory_order_relaxed)) return 0;
    int best = 0;
    int best_priority = kThreadModePriority;
    for (int exc = 1; exc < kExceptionCount; ++exc) {
        if (g.pending[exc] && exception_enabled(exc) && g.priority[exc] < best_priority) {
            best = exc;
            best_priority = g.priority[exc];
        }
    }
    return best_priority < execution_priority() ? best : 0;
}

VCPU_HOOK void take(int exc) {
    clear_pending(exc);
    const VcpuHandler handler = g.vector[exc];
    if (handler == nullptr) {
        fprintf(stderr, "vcpu: exception %d taken without a handler\n", exc);
        fail("unhandled exception");
    }
    g.active[exc] = true;
    g.active_stack[g.active_depth] = exc;
    g.active_priority[g.active_depth] = g.priority[exc];
    ++g.active_depth;
    const uint64_t outer_event = g.event_due;  // the handler is firmware code: it runs at the clock's time
    g.event_due = kNever;
    handler();
    g.event_due = outer_event;
    --g.active_depth;
    g.active[exc] = false;
}

[[noreturn]] VCPU_HOOK void end_this_context(VcpuContext* self) {
    longjmp(self->exit_jump, 1);
}

// Threads hand the baton back and forth within microseconds (a driver and its interrupt's thread, a
// service and its worker), far less than a sleep and a wake-up on a futex cost. So a context that gave the
// baton away watches for it for a short while before it sleeps. A kill is seen once it sleeps.
VCPU_HOOK bool baton_returns_soon(VcpuContext* self) {
    const int64_t until = host_ns() + kBatonSpinNs;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (g.current.load(std::memory_order_acquire) == self) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (host_ns() >= until) return false;
    }
}

// Hands the baton to the context PendSV chose and waits until it comes back.
VCPU_HOOK void switch_now() {
    VcpuContext* const to = g.next;
    VcpuContext* const self = t_context;
    g.next = nullptr;
    if (to == self) return;
    const uint64_t outer_event = g.event_due;  // another context runs firmware code meanwhile
    g.event_due = kNever;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.current = to;
        to->wake.notify_one();
    }
    if (self->exit_on_switch) end_this_context(self);
    if (!baton_returns_soon(self)) {
        std::unique_lock<std::mutex> lk(g.lock);
        self->wake.wait(lk, [self] { return g.current == self || self->kill; });
        if (self->kill) {
            lk.unlock();
            end_this_context(self);
        }
    }
    g.event_due = outer_event;
}

VCPU_HOOK void deliver() {
    for (;;) {
        const int exc = deliverable();
        if (exc != 0) {
            take(exc);
        } else if (g.active_depth == 0 && g.next != nullptr && !g.halted.load(std::memory_order_relaxed)) {
            switch_now();
        } else {
            return;
        }
    }
}

// The firmware stack is not executed on; it is painted with the host stack depth (scaled) so that the
// kernel's watermark reads a plausible figure.
VCPU_HOOK void paint_stack(VcpuContext* self) {
    const char* sp = static_cast<const char*>(__builtin_frame_address(0));
    if (sp >= self->host_stack_top) return;
    const size_t depth = size_t(self->host_stack_top - sp);
    if (depth <= self->host_depth_max) return;
    self->host_depth_max = depth;
    const size_t size = size_t(self->stack_high - self->stack_low);
    size_t used = depth / g.config.stack_paint_divisor;
    if (used > size) used = size;
    uint8_t* const low = self->stack_high - used;
    if (low < self->painted_low) {
        memset(low, 0, size_t(self->painted_low - low));
        self->painted_low = low;
    }
}

VCPU_HOOK void advance_for_safe_point() {
    if (g.config.clock_mode == VcpuClockStepped) {
        g.cycles += g.config.safe_point_cycles;
    } else if (g.paced_countdown-- == 0) {
        g.paced_countdown = kPacedSampleEvery;
        const uint64_t now = paced_cycles_now();
        paced_catch_up(now);
    }
}

VCPU_HOOK void safe_point_in(VcpuContext* self) {
    // The virtual CPU's own code is never preempted: it may hold the core's lock or be halfway through
    // changing the event table while it allocates, and the firmware's instrumented operator new/delete would
    // otherwise switch contexts or fire events there.
    if (g.halted.load(std::memory_order_relaxed) || t_host_depth != 0) return;
    if (self->stack_low != nullptr && g.active_depth == 0 && g.config.stack_paint_divisor != 0)
        paint_stack(self);
    advance_for_safe_point();
    if (g.cycles >= g.deadline) fire_due();
    if (g.attention.load(std::memory_order_relaxed)) absorb_raised();
    deliver();
}

// Stepped time with nothing scheduled that could wake the core: a host thread may still raise an interrupt,
// but a test in which none does has deadlocked. Say so, loudly, instead of hanging until an outer time-out.
VCPU_HOOK void wait_for_host_or_report(std::unique_lock<std::mutex>& lk) {
    const auto woken = [] { return g.attention.load() || g.halted.load(); };
    if (g.config.stepped_idle_wait_ms == 0) {
        g.idle_wake.wait(lk, woken);
        return;
    }
    if (g.idle_wake.wait_for(lk, std::chrono::milliseconds(g.config.stepped_idle_wait_ms), woken)) return;
    lk.unlock();
    fprintf(stderr,
            "vcpu: deadlock at cycle %llu (stepped time): the core is idle, nothing timed is waited for, no "
            "model "
            "event is due and no host thread woke it within %u ms\n",
            static_cast<unsigned long long>(g.cycles), g.config.stepped_idle_wait_ms);
    if (g.deadlock_reporter != nullptr) g.deadlock_reporter();
    fail("deadlock");
}

VCPU_HOOK void on_cycle_limit_default() {
    fprintf(stderr, "vcpu: simulated time ran past the cycle limit (a context that never blocks?)\n");
}

VCPU_HOOK void* context_thread(void* argument) {
    VcpuContext* const self = static_cast<VcpuContext*>(argument);
    t_context = self;
    self->host_stack_top = static_cast<char*>(__builtin_frame_address(0));
    bool run;
    {
        std::unique_lock<std::mutex> lk(g.lock);
        self->wake.wait(lk, [self] { return g.current == self || self->kill; });
        run = !self->kill;
    }
    if (run && setjmp(self->exit_jump) == 0) {
        self->entry(self->argument);
        fail("a context's entry function returned");
    }
    t_context = nullptr;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.contexts.erase(self);
        g.ended.push_back(pthread_self());
        --g.live;
        g.drained.notify_all();
    }
    delete self;
    return nullptr;
}

// Joins the host threads of the contexts that have ended so far; they no longer need the lock or the baton.
VCPU_HOOK void join_ended() {
    std::vector<pthread_t> ended;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        ended.swap(g.ended);
    }
    for (pthread_t thread : ended) pthread_join(thread, nullptr);
}

VCPU_HOOK void require_context(const char* what) {
    if (!g.initialised || t_context == nullptr) {
        fprintf(stderr, "vcpu: %s outside a context of the virtual CPU\n", what);
        fail("no context");
    }
}

VCPU_HOOK void reset_core() {
    g.basepri = 0;
    g.primask = 0;
    memset(g.priority, 0, sizeof g.priority);
    memset(g.enabled, 0, sizeof g.enabled);
    memset(g.pending, 0, sizeof g.pending);
    memset(g.active, 0, sizeof g.active);
    memset(g.raised, 0, sizeof g.raised);
    g.pending_count = 0;
    g.active_depth = 0;
    g.next = nullptr;
    g.systick_on = false;
    g.systick_next = kNever;
    g.systick_missed = 0;
    g.event_due = kNever;
    {
        HostSection host;
        g.events.clear();
    }
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.posted.clear();
    }
    g.attention.store(false);
    update_deadline();
}

// After the paced idle wait: the clock catches up with the host's before readers stop adding the sleep.
VCPU_HOOK void wake_clock() {
    const uint64_t now = paced_cycles_now();
    paced_catch_up(now);
    g.asleep.store(false, std::memory_order_release);
}

// The body of WFI once nothing is pending: the clock moves on to the next deadline, or the host thread sleeps
// until it is near or something wakes the core.
VCPU_HOOK void wait_for_interrupt() {
    if (g.config.clock_mode == VcpuClockStepped && next_event() != kNever) {
        // Every context is idle: jump to the next thing that can happen.
        g.cycles = g.deadline;
        fire_due();
    } else if (g.config.clock_mode == VcpuClockPaced && paced_deadline_is_near()) {
        if (g.deadline > g.cycles) g.cycles = g.deadline;
        fire_due();
    } else {
        std::unique_lock<std::mutex> lk(g.lock);
        if (g.config.clock_mode == VcpuClockStepped) {
            // Only a host thread can wake the core now.
            wait_for_host_or_report(lk);
        } else if (next_event() == kNever) {
            g.asleep.store(true, std::memory_order_release);
            g.idle_wake.wait(lk, [] { return g.attention.load() || g.halted.load(); });
            wake_clock();
        } else {
            // Sleep only up to the lead: the deadline is then near and is taken without a sleep.
            const uint64_t from = paced_cycles_now() + g.hz / kPacedIdleLeadPerSecond;
            const double seconds =
                g.deadline > from ? double(g.deadline - from) / double(g.hz) / g.config.pace_factor : 0.0;
            g.asleep.store(true, std::memory_order_release);
            g.idle_wake.wait_for(lk, std::chrono::duration<double>(seconds),
                                 [] { return g.attention.load() || g.halted.load(); });
            wake_clock();
        }
        lk.unlock();
        if (g.config.clock_mode == VcpuClockPaced) {
            const uint64_t now = paced_cycles_now();
            paced_catch_up(now);
        }
        if (g.cycles >= g.deadline) fire_due();
    }
}

}  // namespace

extern "C" {

VCPU_HOOK void vcpu_config_default(VcpuConfig* config) {
    memset(config, 0, sizeof *config);
    config->clock_mode = VcpuClockPaced;
    config->pace_factor = 1.0;
    config->core_clock_hz = 180000000;
    config->safe_point_cycles = 20;
    config->on_cycle_limit = on_cycle_limit_default;
    config->halt_action = VcpuHaltExit;
    config->halt_exit_status = 3;
    config->host_stack_bytes = 1u << 20;
    config->stack_paint_divisor = 2;
    config->stepped_idle_wait_ms = 10000;
}

VCPU_HOOK void vcpu_init(const VcpuConfig* config) {
    if (g.initialised) fail("vcpu_init while initialised");
    g.config = *config;
    if (g.config.pace_factor <= 0) g.config.pace_factor = 1.0;
    if (g.config.host_stack_bytes < (64u << 10)) g.config.host_stack_bytes = 64u << 10;
    g.debugger = false;
    g.deadlock_reporter = nullptr;
    memset(g.vector, 0, sizeof g.vector);
    reset_core();
    g.cycles = 0;
    g.hz = g.config.core_clock_hz;
    g.paced_countdown = 0;
    paced_rebase();
    g.halted.store(false);
    update_deadline();
    HostSection host;
    VcpuContext* const reset = new VcpuContext;
    reset->is_reset = true;
    reset->thread = pthread_self();
    reset->host_stack_top = static_cast<char*>(__builtin_frame_address(0));
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.reset = reset;
        g.current = reset;
        g.live = 0;
    }
    t_context = reset;
    g.initialised = true;
}

VCPU_HOOK void vcpu_deinit(void) {
    if (!g.initialised) return;
    if (t_context != g.reset) fail("vcpu_deinit outside the reset context");
    {
        std::unique_lock<std::mutex> lk(g.lock);
        for (VcpuContext* c : g.contexts) {
            c->kill = true;
            c->wake.notify_one();
        }
        g.drained.wait(lk, [] { return g.live == 0; });
    }
    join_ended();
    t_context = nullptr;
    delete g.reset;
    g.reset = nullptr;
    g.current = nullptr;
    g.initialised = false;
}

VCPU_HOOK bool vcpu_is_initialised(void) {
    return g.initialised;
}

VCPU_HOOK VcpuContext* vcpu_context_create(void (*entry)(void*), void* argument, void* stack_low,
                                           void* stack_high) {
    require_context("vcpu_context_create");
    HostSection host;
    join_ended();  // a run that makes and ends threads for ever keeps no more than a few unjoined
    VcpuContext* const c = new VcpuContext;
    c->entry = entry;
    c->argument = argument;
    c->stack_low = static_cast<uint8_t*>(stack_low);
    c->stack_high = static_cast<uint8_t*>(stack_high);
    c->painted_low = c->stack_high;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, g.config.host_stack_bytes);
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.contexts.insert(c);
        ++g.live;
    }
    if (pthread_create(&c->thread, &attr, context_thread, c) != 0) fail("cannot create a host thread");
    pthread_attr_destroy(&attr);
    return c;
}

VCPU_HOOK void vcpu_context_destroy(VcpuContext* context) {
    if (context == t_context) fail("vcpu_context_destroy on the running context");
    std::lock_guard<std::mutex> lk(g.lock);
    context->kill = true;
    context->wake.notify_one();
}

VCPU_HOOK void vcpu_context_exit_on_switch(VcpuContext* context) {
    if (context != t_context) fail("vcpu_context_exit_on_switch on another context");
    context->exit_on_switch = true;
}

VCPU_HOOK VcpuContext* vcpu_context_current(void) {
    return t_context;
}

VCPU_HOOK bool vcpu_in_firmware_context(void) {
    return t_context != nullptr && t_host_depth == 0;
}

VCPU_HOOK void vcpu_switch_to(VcpuContext* context) {
    g.next = context;
}

VCPU_HOOK void vcpu_start(VcpuContext* first) {
    require_context("vcpu_start");
    if (t_context != g.reset) fail("vcpu_start outside the reset context");
    g.next = first;
    switch_now();
    {
        std::unique_lock<std::mutex> lk(g.lock);
        g.drained.wait(lk, [] { return g.live == 0; });
    }
    join_ended();
    reset_core();
}

VCPU_HOOK void vcpu_stop(void) {
    require_context("vcpu_stop");
    VcpuContext* const self = t_context;
    if (self == g.reset) return;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.systick_on = false;
        for (VcpuContext* c : g.contexts) {
            c->kill = true;
            if (c != self) c->wake.notify_one();
        }
        g.current = g.reset;
        g.reset->wake.notify_one();
    }
    end_this_context(self);
}

VCPU_HOOK uint32_t vcpu_get_ipsr(void) {
    return g.active_depth != 0 ? uint32_t(g.active_stack[g.active_depth - 1]) : 0u;
}

VCPU_HOOK uint32_t vcpu_get_basepri(void) {
    vcpu_safe_point();
    return g.basepri;
}

VCPU_HOOK void vcpu_set_basepri(uint32_t value) {
    g.basepri = value & kPriorityMask;
    vcpu_safe_point();
}

VCPU_HOOK uint32_t vcpu_get_primask(void) {
    vcpu_safe_point();
    return g.primask;
}

VCPU_HOOK void vcpu_set_primask(uint32_t value) {
    g.primask = value & 1u;
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_isb(void) {
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_dsb(void) {
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_wfi(void) {
    require_context("vcpu_wfi");
    vcpu_safe_point();
    if (g.halted.load() || g.pending_count != 0) return;
    wait_for_interrupt();
    vcpu_safe_point();
}

VCPU_HOOK uint32_t vcpu_wfi_tickless(uint32_t max_ticks, bool any_timed_wait) {
    require_context("vcpu_wfi_tickless");
    // Stepped time with nothing timed keeps the untimed wait: it is what reports a deadlock.
    const bool stepped = g.config.clock_mode == VcpuClockStepped;
    if (!g.systick_on || max_ticks == 0 || (stepped && !any_timed_wait)) {
        if (any_timed_wait) {
            vcpu_wfi();
        } else {
            vcpu_wfi_untimed();
        }
        return 0;
    }
    vcpu_safe_point();
    if (g.halted.load() || g.pending_count != 0) return 0;
    const uint64_t first = g.systick_next;
    const uint64_t last = first + uint64_t(max_ticks) * g.systick_period;  // taken as usual
    g.systick_next = last;
    update_deadline();
    wait_for_interrupt();
    uint32_t passed = max_ticks;
    if (g.systick_on && g.systick_next == last) {
        // Woken before the last one: the ticks whose time has come have passed, the others are due again.
        passed = g.cycles >= first ? uint32_t((g.cycles - first) / g.systick_period) + 1 : 0;
        g.systick_next = first + uint64_t(passed) * g.systick_period;
        update_deadline();
    }
    vcpu_safe_point();
    return passed;
}

VCPU_HOOK void vcpu_wfi_untimed(void) {
    require_context("vcpu_wfi_untimed");
    vcpu_safe_point();
    if (g.config.clock_mode != VcpuClockStepped || g.halted.load() || g.pending_count != 0 ||
        !g.events.empty()) {
        vcpu_wfi();
        return;
    }
    {
        std::unique_lock<std::mutex> lk(g.lock);
        wait_for_host_or_report(lk);
    }
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_set_deadlock_reporter(void (*reporter)(void)) {
    g.deadlock_reporter = reporter;
}

VCPU_HOOK void vcpu_svc(void) {
    require_context("vcpu_svc");
    set_pending(kExcSvcall);
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_nvic_enable(int32_t irqn) {
    g.enabled[exception_number(irqn)] = true;
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_nvic_disable(int32_t irqn) {
    g.enabled[exception_number(irqn)] = false;
    vcpu_safe_point();
}

VCPU_HOOK bool vcpu_nvic_is_enabled(int32_t irqn) {
    return exception_enabled(exception_number(irqn));
}

VCPU_HOOK void vcpu_nvic_set_pending(int32_t irqn) {
    set_pending(exception_number(irqn));
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_nvic_clear_pending(int32_t irqn) {
    clear_pending(exception_number(irqn));
}

VCPU_HOOK bool vcpu_nvic_is_pending(int32_t irqn) {
    return g.pending[exception_number(irqn)];
}

VCPU_HOOK bool vcpu_nvic_is_active(int32_t irqn) {
    return g.active[exception_number(irqn)];
}

VCPU_HOOK void vcpu_nvic_set_priority(int32_t irqn, uint32_t priority) {
    g.priority[exception_number(irqn)] = uint8_t(priority & kPriorityMask);
    vcpu_safe_point();
}

VCPU_HOOK uint32_t vcpu_nvic_get_priority(int32_t irqn) {
    return g.priority[exception_number(irqn)];
}

VCPU_HOOK void vcpu_set_vector(int32_t irqn, VcpuHandler handler) {
    g.vector[exception_number(irqn)] = handler;
}

VCPU_HOOK VcpuHandler vcpu_get_vector(int32_t irqn) {
    return g.vector[exception_number(irqn)];
}

VCPU_HOOK void vcpu_pend_sv(void) {
    set_pending(kExcPendsv);
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_irq_raise(int32_t irqn) {
    const int exc = exception_number(irqn);
    if (g.halted.load()) return;
    if (t_context != nullptr && t_context == g.current) {
        set_pending(exc);
        vcpu_safe_point();
        return;
    }
    std::lock_guard<std::mutex> lk(g.lock);
    g.raised[exc] = true;
    g.attention.store(true);
    g.idle_wake.notify_all();
}

VCPU_HOOK void vcpu_systick_config(uint32_t reload, bool enable) {
    g.systick_on = enable && reload != 0;
    g.systick_period = uint64_t(reload) + 1;
    g.systick_next = g.systick_on ? g.cycles + g.systick_period : kNever;
    g.systick_missed = 0;
    update_deadline();
}

VCPU_HOOK bool vcpu_systick_is_enabled(void) {
    return g.systick_on;
}

VCPU_HOOK uint32_t vcpu_systick_take_missed(void) {
    const uint32_t missed = g.systick_missed;
    g.systick_missed = 0;
    return missed;
}

VCPU_HOOK uint32_t vcpu_dwt_cyccnt(void) {
    vcpu_safe_point();
    return uint32_t(g.cycles);
}

VCPU_HOOK uint64_t vcpu_cycles(void) {
    return g.cycles;
}

VCPU_HOOK uint64_t vcpu_cycles_now(void) {
    uint64_t cycles = g.cycles;
    // Asleep, the core changes neither its clock, its pacing base nor its deadline until it wakes.
    if (g.config.clock_mode == VcpuClockPaced && g.asleep.load(std::memory_order_acquire)) {
        uint64_t paced = paced_cycles_now();
        if (paced > g.deadline) paced = g.deadline;
        if (paced > cycles) cycles = paced;
    }
    return cycles;
}

VCPU_HOOK uint64_t vcpu_event_time(void) {
    return g.event_due != kNever ? g.event_due : g.cycles;
}

VCPU_HOOK uint32_t vcpu_core_clock(void) {
    return g.hz;
}

VCPU_HOOK void vcpu_set_core_clock(uint32_t hz) {
    if (hz == 0) fail("core clock of 0 Hz");
    paced_rebase();
    g.hz = hz;
}

VCPU_HOOK void vcpu_advance(uint64_t cycles) {
    require_context("vcpu_advance");
    const uint64_t target = g.cycles + cycles;
    while (g.deadline <= target && !g.halted.load()) {
        if (g.deadline > g.cycles) g.cycles = g.deadline;
        fire_due();
        deliver();
    }
    if (target > g.cycles) g.cycles = target;
    if (g.config.clock_mode == VcpuClockPaced) g.paced_base_cycles += cycles;
    vcpu_safe_point();
}

VCPU_HOOK void vcpu_event_at(uint64_t when, VcpuEventFunction fn, void* context) {
    HostSection host;
    g.events.push(when, Event{fn, context});
    update_deadline();
}

VCPU_HOOK void vcpu_event_post(VcpuEventFunction fn, void* context) {
    if (t_context != nullptr && t_context == g.current) {
        vcpu_event_at(g.cycles, fn, context);
        return;
    }
    std::lock_guard<std::mutex> lk(g.lock);
    g.posted.push_back(Event{fn, context});
    g.attention.store(true);
    g.idle_wake.notify_all();
}

VCPU_HOOK bool vcpu_debugger_attached(void) {
    return g.debugger;
}

VCPU_HOOK void vcpu_set_debugger_attached(bool attached) {
    g.debugger = attached;
}

// A halted core stops; its peripherals do not. The model events of the next
// cycles still run (a UART shifts out what its FIFO holds, as on the chip),
// with no interrupt taken, before the process may end.
VCPU_HOOK void run_models_after_halt(uint64_t cycles) {
    const uint64_t end = g.cycles + cycles;
    while (!g.events.empty() && g.events.first_due() <= end) {
        if (g.events.first_due() > g.cycles) g.cycles = g.events.first_due();
        run_first_event();
    }
}

VCPU_HOOK void vcpu_halt(void) {
    g.halted.store(true);
    g.systick_on = false;
    run_models_after_halt(g.hz / kHaltDrainPerSecond);
    if (g.config.on_halt) g.config.on_halt();
    fflush(stdout);
    fflush(stderr);
    if (g.config.halt_action == VcpuHaltExit) {
        if (g.config.before_exit) g.config.before_exit();
        _exit(g.config.halt_exit_status);
    }
    std::unique_lock<std::mutex> lk(g.lock);
    for (;;) g.idle_wake.wait(lk);
}

VCPU_HOOK void vcpu_breakpoint_halt(void) {
    g.halted.store(true);
    g.systick_on = false;
    if (g.config.on_halt) g.config.on_halt();
    fflush(stdout);
    fflush(stderr);
    raise(SIGTRAP);
}

VCPU_HOOK bool vcpu_is_halted(void) {
    return g.halted.load();
}

VCPU_HOOK void vcpu_safe_point(void) {
    VcpuContext* const self = t_context;
    if (self != nullptr) safe_point_in(self);
}

// Safe points in code built with -finstrument-functions.
VCPU_HOOK void __cyg_profile_func_enter(void* function, void* call_site) {
    (void)function;
    (void)call_site;
    VcpuContext* const self = t_context;
    if (self != nullptr) safe_point_in(self);
}

VCPU_HOOK void __cyg_profile_func_exit(void* function, void* call_site) {
    (void)function;
    (void)call_site;
    VcpuContext* const self = t_context;
    if (self != nullptr) safe_point_in(self);
}

}  // extern "C"
