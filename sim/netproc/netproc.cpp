// The simulated network processor's core: start and stop, the SDK's two event threads, the command path and
// the event path from the processor's interrupt to the driver (see netproc.h).
//
// Locking: the component's state is host memory under one host mutex, held only for short copies and never
// across a runtime call (a runtime call is a safe point where the virtual CPU may switch contexts, and the
// next context could want the mutex). The SDK's own objects (the command mutex, the event flags) are runtime
// objects made through the OS adapter, and waiting happens only on them.
//
// A stop deletes them, so it first lets every command that has taken (or waits for) the command mutex end:
// deleting a mutex that is held or waited on would leave the holder releasing another processor's mutex
// and the waiter in a freed list. A command opened after the stop has begun is answered "not initialised"
// at once, as the driver answers while the processor reboots, so that a stream of commands cannot hold a
// stop off.
#include "netproc/netproc.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "FreeRTOS.h"
#include "chip_sdk/sl_status.h"
#include "cmsis_os2.h"
#include "netproc/netproc_calls.h"
#include "netproc_internal.h"
#include "task.h"
#include "vcpu/vcpu.h"

namespace {

constexpr uint32_t kFlagRx = 1u << 0;
constexpr uint32_t kFlagStop = 1u << 1;
constexpr uint32_t kFlagResponse = 1u << 0;
constexpr size_t kQueueSize = 128;
constexpr uint32_t kIrqPriority = 8u << 2;  // level 8: may use the kernel's interrupt forms
constexpr size_t kTimers = 128;

const osThreadAttr_t kCommandEngineAttr = {"sli_wifi_command_engine", 0, nullptr, 0, nullptr, 1636, 26, 0};
const osThreadAttr_t kAsyncRxAttr = {"si91x_async_rx_event", 0, nullptr, 0, nullptr, 1536, 27, 0};

struct Packet {
    bool response;
    uint64_t seq;  // response: the command it answers
    uint32_t status;
    NetprocEvent event;
};

// A fixed ring: the component allocates nothing while the firmware runs.
struct Ring {
    Packet items[kQueueSize];
    size_t head;
    size_t count;

    bool push(const Packet& p) {
        if (count == kQueueSize) return false;
        items[(head + count) % kQueueSize] = p;
        ++count;
        return true;
    }
    bool pop(Packet* p) {
        if (count == 0) return false;
        *p = items[head];
        head = (head + 1) % kQueueSize;
        --count;
        return true;
    }
};

// A timer of the processor: relative until the command engine bases it on the tick it sees.
struct Timer {
    bool used;
    bool based;
    uint32_t delay;  // relative form
    uint32_t due;    // the firmware's tick
    NetprocTimerFunction fn;
    void* context;
};

struct Netproc {
    std::mutex lock;
    NetprocConfig config = {1, NetprocEventThreadAsyncRx};
    NetprocDeliverFunction deliver[NetprocEngineCount];
    bool running;
    uint64_t dropped;  // events lost to a full ring
    // Runtime objects while running.
    osThreadId_t command_engine;
    osThreadId_t async_rx;
    osEventFlagsId_t engine_flags;
    osEventFlagsId_t async_flags;
    osEventFlagsId_t response_flags;
    osMutexId_t command_mutex;
    uint32_t command_users;  // calls that hold the command mutex or wait for it
    bool stopping;           // a stop waits for command_users to reach 0; no new command is let in
    Ring from_processor;     // interrupt side: filled by the models, emptied by the command engine
    Ring to_async;           // emptied by the asynchronous receive thread
    uint64_t response_seq;   // the command waiting for an answer, 0: none
    uint32_t response_status;
    Timer timers[kTimers];
};

Netproc g;

// The processor's functions; a later engine joins this table and NetprocEngineId.
const NetprocEngine* const kEngines[NetprocEngineCount] = {&netproc_wifi_engine, &netproc_crypto_engine,
                                                           &netproc_ble_engine, &netproc_radio_engine};

void deliver(const Packet& p) {
    NetprocDeliverFunction fn = nullptr;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (p.event.engine < NetprocEngineCount) fn = g.deliver[p.event.engine];
    }
    if (fn != nullptr) fn(&p.event);
}

// "sli_wifi_command_engine": takes what the processor sent, completes the waiting command, and hands
// events on (or delivers them itself, by configuration).
// Bases new timers on the current tick; the ticks until the first is due (osWaitForever: none).
uint32_t timers_wait() {
    const uint32_t now = uint32_t(xTaskGetTickCount());
    uint32_t wait = osWaitForever;
    std::lock_guard<std::mutex> lk(g.lock);
    for (Timer& t : g.timers) {
        if (!t.used) continue;
        if (!t.based) {
            t.due = now + t.delay;
            t.based = true;
        }
        const int32_t left = int32_t(t.due - now);
        const uint32_t ticks = left > 0 ? uint32_t(left) : 0;
        if (ticks < wait) wait = ticks;
    }
    return wait;
}

// Runs the due timers, earliest first, each without the lock.
void timers_run() {
    for (;;) {
        NetprocTimerFunction fn = nullptr;
        void* context = nullptr;
        {
            const uint32_t now = uint32_t(xTaskGetTickCount());
            std::lock_guard<std::mutex> lk(g.lock);
            Timer* first = nullptr;
            for (Timer& t : g.timers)
                if (t.used && t.based && int32_t(t.due - now) <= 0 &&
                    (first == nullptr || int32_t(t.due - first->due) < 0))
                    first = &t;
            if (first == nullptr) return;
            fn = first->fn;
            context = first->context;
            first->used = false;
        }
        fn(context);
    }
}

void raise_irq(void* context);

bool timer_add(bool based, uint32_t when, NetprocTimerFunction fn, void* context) {
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (!g.running) return false;
        Timer* slot = nullptr;
        for (Timer& t : g.timers)
            if (!t.used && slot == nullptr) slot = &t;
        if (slot == nullptr) return false;
        *slot = Timer{true, based, based ? 0 : when, based ? when : 0, fn, context};
    }
    // The command engine looks at its timers again. Posted, not placed: the air's readers add timers from
    // host threads, and the event table belongs to the running context.
    vcpu_event_post(raise_irq, nullptr);
    return true;
}

void command_engine_thread(void* argument) {
    (void)argument;
    for (;;) {
        const uint32_t flags =
            osEventFlagsWait(g.engine_flags, kFlagRx | kFlagStop, osFlagsWaitAny, timers_wait());
        if ((flags & osFlagsError) == 0 && (flags & kFlagStop) != 0) return;
        timers_run();
        for (;;) {
            Packet p;
            bool on_engine = false;
            bool complete = false;
            bool forward = false;
            {
                std::lock_guard<std::mutex> lk(g.lock);
                if (!g.from_processor.pop(&p)) break;
                if (p.response) {
                    complete = p.seq == g.response_seq && g.response_seq != 0;
                    if (complete) g.response_status = p.status;
                } else if (g.config.event_thread == NetprocEventThreadCommandEngine) {
                    on_engine = true;
                } else {
                    forward = g.to_async.push(p);
                    if (!forward) ++g.dropped;
                }
            }
            if (complete) osEventFlagsSet(g.response_flags, kFlagResponse);
            if (forward) osEventFlagsSet(g.async_flags, kFlagRx);
            if (on_engine) deliver(p);
        }
    }
}

// "si91x_async_rx_event": delivers the processor's events to the driver's callbacks.
void async_rx_thread(void* argument) {
    (void)argument;
    for (;;) {
        const uint32_t flags =
            osEventFlagsWait(g.async_flags, kFlagRx | kFlagStop, osFlagsWaitAny, osWaitForever);
        if ((flags & osFlagsError) == 0 && (flags & kFlagStop) != 0) return;
        for (;;) {
            Packet p;
            {
                std::lock_guard<std::mutex> lk(g.lock);
                if (!g.to_async.pop(&p)) break;
            }
            deliver(p);
        }
    }
}

// The processor's interrupt: a packet is waiting. The set from an interrupt is carried out by the kernel's
// timer task, so the command engine wakes after it.
void netproc_irq_handler(void) {
    osEventFlagsId_t flags;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        flags = g.running ? g.engine_flags : nullptr;
    }
    if (flags != nullptr) osEventFlagsSet(flags, kFlagRx);
}

void raise_irq(void* context) {
    (void)context;
    vcpu_irq_raise(NETPROC_IRQN);
}

// Callers may hold a model's lock, and raising the line on a context is a safe point where another
// context could run and want that lock: the line is raised from an event of the virtual CPU instead,
// at the same cycle.
void post(const Packet& p) {
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (!g.running) return;
        if (!g.from_processor.push(p)) {
            ++g.dropped;
            return;
        }
    }
    vcpu_event_at(vcpu_cycles(), raise_irq, nullptr);
}

}  // namespace

extern "C" {

void netproc_config_default(NetprocConfig* config) {
    config->latency_ms = 1;
    config->event_thread = NetprocEventThreadAsyncRx;
}

void netproc_configure(const NetprocConfig* config) {
    std::lock_guard<std::mutex> lk(g.lock);
    g.config = *config;
}

const NetprocConfig* netproc_config(void) {
    return &g.config;
}

void netproc_reset(void) {
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.running = false;
        g.from_processor = Ring{};
        g.to_async = Ring{};
        g.response_seq = 0;
        g.dropped = 0;
        g.command_users = 0;
        g.stopping = false;
        for (auto& fn : g.deliver) fn = nullptr;
    }
    for (const NetprocEngine* engine : kEngines) engine->power_on();
}

void netproc_set_deliver(NetprocEngineId id, NetprocDeliverFunction fn) {
    std::lock_guard<std::mutex> lk(g.lock);
    if (id < NetprocEngineCount) g.deliver[id] = fn;
}

bool netproc_start(void) {
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (g.running) return false;
        g.from_processor = Ring{};
        g.to_async = Ring{};
        g.response_seq = 0;
        for (Timer& t : g.timers) t.used = false;
    }
    osEventFlagsId_t engine_flags = osEventFlagsNew(nullptr);
    osEventFlagsId_t async_flags = osEventFlagsNew(nullptr);
    osEventFlagsId_t response_flags = osEventFlagsNew(nullptr);
    osMutexId_t command_mutex = osMutexNew(nullptr);
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.engine_flags = engine_flags;
        g.async_flags = async_flags;
        g.response_flags = response_flags;
        g.command_mutex = command_mutex;
        g.command_users = 0;
        g.stopping = false;
        g.running = true;
    }
    vcpu_set_vector(NETPROC_IRQN, netproc_irq_handler);
    vcpu_nvic_set_priority(NETPROC_IRQN, kIrqPriority);
    vcpu_nvic_enable(NETPROC_IRQN);
    g.command_engine = osThreadNew(command_engine_thread, nullptr, &kCommandEngineAttr);
    g.async_rx = osThreadNew(async_rx_thread, nullptr, &kAsyncRxAttr);
    for (const NetprocEngine* engine : kEngines) engine->on_start();
    return true;
}

void netproc_stop(void) {
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (!g.running || g.stopping) return;
        g.stopping = true;
    }
    // Stopped from inside a command, the stop would wait for itself.
    configASSERT(osMutexGetOwner(g.command_mutex) != osThreadGetId());
    // The processor still runs meanwhile, so the commands in flight are answered as usual. Each ends
    // within its own bounds (its stall, its latency, its response time-out); a poll each tick keeps the
    // stop's waiting off every object a command touches.
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(g.lock);
            if (g.command_users == 0) {
                g.running = false;
                break;
            }
        }
        osDelay(1);
    }
    vcpu_nvic_disable(NETPROC_IRQN);
    osEventFlagsSet(g.engine_flags, kFlagStop);
    osEventFlagsSet(g.async_flags, kFlagStop);
    osThreadTerminate(g.command_engine);
    osThreadTerminate(g.async_rx);
    osEventFlagsDelete(g.engine_flags);
    osEventFlagsDelete(g.async_flags);
    osEventFlagsDelete(g.response_flags);
    osMutexDelete(g.command_mutex);
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.command_engine = g.async_rx = nullptr;
        g.engine_flags = g.async_flags = g.response_flags = nullptr;
        g.command_mutex = nullptr;
        g.stopping = false;
        g.from_processor = Ring{};
        g.to_async = Ring{};
        g.response_seq = 0;
        for (Timer& t : g.timers) t.used = false;
    }
    for (const NetprocEngine* engine : kEngines) engine->on_stop();
}

bool netproc_is_running(void) {
    std::lock_guard<std::mutex> lk(g.lock);
    return g.running;
}

void netproc_post_event(const NetprocEvent* event) {
    Packet p = {};
    p.event = *event;
    post(p);
}

void netproc_post_response(uint32_t status) {
    Packet p = {};
    p.response = true;
    p.status = status;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        p.seq = g.response_seq;
    }
    if (p.seq != 0) post(p);
}

bool netproc_call_begin(NetprocCall* call, const char* name, bool command, const char* format, ...) {
    char args[NETPROC_CALL_ARGS_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(args, sizeof args, format, ap);
    va_end(ap);

    osMutexId_t mutex = nullptr;
    uint32_t latency = 0;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        if (command && g.running && g.stopping) {
            refused = true;
        } else if (command && g.running) {
            mutex = g.command_mutex;
            latency = g.config.latency_ms;
            ++g.command_users;
        }
    }
    // One command at a time: the processor takes the next only when it has answered this one.
    if (mutex != nullptr) osMutexAcquire(mutex, osWaitForever);
    call->name = name;
    call->command = mutex != nullptr;
    call->mutex = mutex;
    uint32_t stall_ms = 0;
    netproc_calls_enter(call, args, &stall_ms);
    call->refused = refused;
    if (refused) {
        if (!call->injected) call->status = SL_STATUS_NOT_INITIALIZED;
        return false;
    }
    if (stall_ms != 0) osDelay(stall_ms);
    if (latency != 0) osDelay(latency);
    if (call->command) {
        osEventFlagsClear(g.response_flags, kFlagResponse);
        std::lock_guard<std::mutex> lk(g.lock);
        g.response_seq = call->seq;
    }
    return !call->injected;
}

uint32_t netproc_call_end(NetprocCall* call, uint32_t status) {
    if (call->injected || call->refused) status = call->status;
    netproc_calls_leave(call, status);
    if (call->command) {
        {
            std::lock_guard<std::mutex> lk(g.lock);
            g.response_seq = 0;
        }
        // The mutex this call took: a stop waits for this release before it deletes it.
        osMutexRelease(static_cast<osMutexId_t>(call->mutex));
        std::lock_guard<std::mutex> lk(g.lock);
        --g.command_users;
    }
    return status;
}

uint32_t netproc_response_wait(uint32_t timeout_ms, uint32_t timeout_status) {
    osEventFlagsId_t flags;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        flags = g.response_flags;
    }
    if (flags == nullptr) return timeout_status;
    const uint32_t got = osEventFlagsWait(flags, kFlagResponse, osFlagsWaitAny, timeout_ms);
    std::lock_guard<std::mutex> lk(g.lock);
    const bool answered = (got & osFlagsError) == 0;
    g.response_seq = 0;  // a later answer is dropped
    return answered ? g.response_status : timeout_status;
}

bool netproc_timer_after(uint32_t delay_ms, NetprocTimerFunction fn, void* context) {
    return timer_add(false, delay_ms, fn, context);
}

bool netproc_timer_at_tick(uint32_t tick, NetprocTimerFunction fn, void* context) {
    return timer_add(true, tick, fn, context);
}

}  // extern "C"
