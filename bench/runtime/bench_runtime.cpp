// The runtime's hot paths beside their peers on the host, each timed in the same run and printed as a
// ratio (ours / peer; below 1 is faster): the heap's allocate/free pairs and a fragmentation trace against
// glibc's calloc/free (the heap zeroes every block it hands out, as calloc does) and malloc/free, both as
// linked in the simulator and built with the chip's scheduler lock; the formatter against glibc's snprintf
// on typical log formats; CRC-16 and CRC-32 against zlib's crc32; a queue hand-over and a context switch
// of the runtime on the virtual CPU against two host threads doing the same through a mutex and condition
// variables; an event-loop dispatch against libuv's loop.
//
// Each figure is the best of many short timed rounds (the least disturbed by other work on the host), and
// times the operations alone: no thread start, no boot of the virtual CPU. Built by the bench preset, the
// firmware's code is compiled as on the chip (-O2, no instrumentation hooks).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>
#if KELU_BENCH_LIBUV
#include <uv.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "crc32_calc.h"
#include "event_loop.h"
#include "heap_alone.h"
#include "intercom_frame.h"
#include "memmgr.h"
#include "message_queue.h"
#include "printf_tiny.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

// Many short rounds: on a shared host the least disturbed one is the figure, for ours and the peer alike.
constexpr int kRounds = 60;
constexpr uint64_t kRoundShare = 50;  // a round runs a fiftieth of the operations a case names

using Clock = std::chrono::steady_clock;

double ns_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::nano>(to - from).count();
}

// fn(ops) runs one round and returns the host nanoseconds of its operations alone (set-up and tear-down
// left out); the figure is the best round's time per operation.
template <typename Fn>
double best_timed_ns_per_op(uint64_t ops, Fn&& fn) {
    double best = 1e30;
    ops = ops / kRoundShare > 0 ? ops / kRoundShare : 1;
    for (int round = 0; round < kRounds; ++round) {
        const double ns = fn(ops) / double(ops);
        if (ns < best) best = ns;
    }
    return best;
}

// For cases that have no set-up: the whole of fn(ops) is the operations.
template <typename Fn>
double best_ns_per_op(uint64_t ops, Fn&& fn) {
    return best_timed_ns_per_op(ops, [&fn](uint64_t n) {
        const auto start = Clock::now();
        fn(n);
        return ns_between(start, Clock::now());
    });
}

void row(const char* what, double ours, double peer, const char* peer_name) {
    printf("  %-44s %10.1f ns %10.1f ns  %6.2f  (%s)\n", what, ours, peer, ours / peer, peer_name);
}

void header(const char* group) {
    printf("\n%s\n  %-44s %13s %13s  %6s\n", group, "case", "ours", "peer", "ratio");
}

volatile uintptr_t g_sink;

// ---------------------------------------------------------------- heap

void* host_calloc(size_t size) {
    return calloc(1, size);
}

template <void* (*Alloc)(size_t), void (*Free)(void*)>
void pairs(uint64_t ops, size_t size) {
    for (uint64_t i = 0; i < ops; ++i) {
        void* p = Alloc(size);
        g_sink = reinterpret_cast<uintptr_t>(p);
        Free(p);
    }
}

// A fixed pseudo-random plan: sizes 8..512, 256 live blocks, each step frees a random live block and
// allocates a new one in its place.
struct Trace {
    std::vector<size_t> sizes, victims;
    Trace() : sizes(4096), victims(4096) {
        std::mt19937 rng(1234);
        for (size_t i = 0; i < sizes.size(); ++i) {
            sizes[i] = 8 + rng() % 505;
            victims[i] = rng() % 256;
        }
    }
};

template <void* (*Alloc)(size_t), void (*Free)(void*)>
void fragmentation(uint64_t ops, const Trace& trace) {
    void* live[256];
    for (size_t i = 0; i < 256; ++i) live[i] = Alloc(trace.sizes[i]);
    for (uint64_t step = 0; step < ops; ++step) {
        const size_t v = trace.victims[step % trace.victims.size()];
        Free(live[v]);
        live[v] = Alloc(trace.sizes[step % trace.sizes.size()]);
    }
    for (void* p : live) Free(p);
}

void bench_heap() {
    // "with lock" is the firmware's pvPortMalloc/vPortFree as linked, called from the host's main thread:
    // each call also reads the interrupt state and suspends and resumes the scheduler through the
    // simulator port, whose critical section writes BASEPRI through the virtual CPU's functions (on the
    // chip, single instructions). "alone" is the same allocator source built once more with the lock as
    // the chip pays it (heap_alone.h). Both zero the block on allocation and on release.
    header("heap (allocate + free; with lock: as linked in the simulator; alone: the chip's lock)");
    for (size_t size : {16u, 256u, 1500u}) {
        char name[64];
        const double locked =
            best_ns_per_op(200000, [size](uint64_t n) { pairs<pvPortMalloc, vPortFree>(n, size); });
        const double alone = best_ns_per_op(
            200000, [size](uint64_t n) { pairs<heap_alone_malloc, heap_alone_free>(n, size); });
        const double zeroed =
            best_ns_per_op(200000, [size](uint64_t n) { pairs<host_calloc, free>(n, size); });
        const double plain = best_ns_per_op(200000, [size](uint64_t n) { pairs<malloc, free>(n, size); });
        snprintf(name, sizeof name, "pair of %zu bytes, with lock", size);
        row(name, locked, zeroed, "glibc calloc/free");
        snprintf(name, sizeof name, "pair of %zu bytes, alone", size);
        row(name, alone, zeroed, "glibc calloc/free");
        row(name, alone, plain, "glibc malloc/free");
    }
    const Trace trace;
    const double locked =
        best_ns_per_op(200000, [&trace](uint64_t n) { fragmentation<pvPortMalloc, vPortFree>(n, trace); });
    const double alone = best_ns_per_op(
        200000, [&trace](uint64_t n) { fragmentation<heap_alone_malloc, heap_alone_free>(n, trace); });
    const double zeroed =
        best_ns_per_op(200000, [&trace](uint64_t n) { fragmentation<host_calloc, free>(n, trace); });
    const double plain =
        best_ns_per_op(200000, [&trace](uint64_t n) { fragmentation<malloc, free>(n, trace); });
    row("fragmentation trace, 256 live, with lock", locked, zeroed, "glibc calloc/free");
    row("fragmentation trace, 256 live, alone", alone, zeroed, "glibc calloc/free");
    row("fragmentation trace, 256 live, alone", alone, plain, "glibc malloc/free");
}

// ---------------------------------------------------------------- formatter

char g_text[160];
const char kLong[] =
    "the station left the access point after the beacon was lost for eight intervals in a row; "
    "it scans again on every channel";

#define FORMAT_CASES(X)                                                                     \
    X("record header", "%6lu.%03lu [%c][%s] ", 1234ul, 567ul, 'I', "WifiSrv")               \
    X("message", "Connected to %s on channel %d, RSSI %d dBm", "home-network", 11, -54)     \
    X("integers", "%lu %5d %08lx %u", 123456789ul, -42, 0xdeadbeeful, 7u)                   \
    X("address", "%02x:%02x:%02x:%02x:%02x:%02x", 0x8cu, 0x1fu, 0x64u, 0x03u, 0xa2u, 0x5eu) \
    X("short strings", "%s [%s] %s", "12345", "Wifi", "connected to the access point")      \
    X("long %s (120 characters)", "text: %s", kLong)                                        \
    X("padded %s", "%-24s|%24s|", "left", "right")                                          \
    X("float", "%.3f", -2.5)

template <typename Fn>
double format_ns(Fn&& fn) {
    return best_ns_per_op(200000, [&fn](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) g_sink = uintptr_t(fn());
    });
}

void bench_formatter() {
    header("formatter (one call into a 160-byte buffer)");
#define FORMAT_ROW(name, ...)                                                          \
    row(name, format_ns([] { return snprintf_(g_text, sizeof g_text, __VA_ARGS__); }), \
        format_ns([] { return snprintf(g_text, sizeof g_text, __VA_ARGS__); }), "glibc snprintf");
    FORMAT_CASES(FORMAT_ROW)
#undef FORMAT_ROW
}

// ---------------------------------------------------------------- CRC

void bench_crc() {
    header("CRC over 1024 bytes");
    static uint8_t block[1024];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(i * 7 + 3);
    const double zlib = best_ns_per_op(20000, [](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) g_sink = crc32(0, block, sizeof block);
    });
    const double ours32 = best_ns_per_op(20000, [](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) g_sink = crc32_calc_buffer(0, block, sizeof block);
    });
    const double ours16 = best_ns_per_op(20000, [](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) g_sink = intercom_crc16(0, block, sizeof block);
    });
    if (crc32_calc_buffer(0, block, sizeof block) != crc32(0, block, sizeof block)) {
        fprintf(stderr, "CRC-32 differs from zlib's\n");
        exit(1);
    }
    // The firmware's CRC-32 is the 4-bit (16-entry) table method by design: 64 bytes of table instead of
    // zlib's 8 KiB of slicing tables. The ratio is the price of that choice, not a fault to chase.
    row("CRC-32 (crc32_calc_buffer, 4-bit table: fixed)", ours32, zlib, "zlib crc32, slicing tables");
    row("CRC-16 of the link (intercom_crc16)", ours16, zlib, "zlib crc32");
}

// ---------------------------------------------------------------- threads

// Every figure here is the host time from the moment both threads are ready to the moment both are done:
// starting and joining the threads (and, for the runtime, booting the virtual CPU and the kernel, about
// 0.4 ms a round) is left out.

// The host peer: two threads and a bounded queue under one mutex, as a runtime queue is on a host OS.
struct HostQueue {
    std::mutex lock;
    std::condition_variable not_empty, not_full;
    std::deque<uint32_t> items;
    size_t depth;
    void put(uint32_t v) {
        std::unique_lock<std::mutex> lk(lock);
        not_full.wait(lk, [this] { return items.size() < depth; });
        items.push_back(v);
        not_empty.notify_one();
    }
    uint32_t get() {
        std::unique_lock<std::mutex> lk(lock);
        not_empty.wait(lk, [this] { return !items.empty(); });
        const uint32_t v = items.front();
        items.pop_front();
        not_full.notify_one();
        return v;
    }
};

// Runs peer on a second host thread and body on this one; returns the host nanoseconds from the moment
// the peer runs to the moment both are done.
template <typename Peer, typename Body>
double host_pair_ns(Peer&& peer, Body&& body) {
    std::promise<void> ready;
    std::future<void> peer_runs = ready.get_future();
    Clock::time_point peer_done;
    std::thread thread([&] {
        ready.set_value();
        peer();
        peer_done = Clock::now();
    });
    peer_runs.wait();
    const auto start = Clock::now();
    body();
    const auto body_done = Clock::now();
    thread.join();
    return ns_between(start, std::max(body_done, peer_done));
}

double host_queue_ns(uint64_t ops, size_t depth) {
    return best_timed_ns_per_op(ops, [depth](uint64_t n) {
        HostQueue q;
        q.depth = depth;
        return host_pair_ns(
            [&q, n] {
                for (uint64_t i = 0; i < n; ++i) g_sink = q.get();
            },
            [&q, n] {
                for (uint64_t i = 0; i < n; ++i) q.put(uint32_t(i));
            });
    });
}

uint64_t g_ops;
VornMessageQueue* g_queue[2];
Clock::time_point g_peer_done;

int32_t queue_consumer(void*) {
    uint32_t v;
    for (uint64_t i = 0; i < g_ops; ++i) vorn_message_queue_get(g_queue[0], &v, VornWaitForever);
    g_peer_done = Clock::now();
    return 0;
}

int32_t echo(void*) {
    uint32_t v;
    for (uint64_t i = 0; i < g_ops; ++i) {
        vorn_message_queue_get(g_queue[0], &v, VornWaitForever);
        vorn_message_queue_put(g_queue[1], &v, VornWaitForever);
    }
    g_peer_done = Clock::now();
    return 0;
}

int32_t yielder(void*) {
    for (uint64_t i = 0; i < g_ops; ++i) vorn_thread_yield();
    g_peer_done = Clock::now();
    return 0;
}

// Runs body in a runtime thread on a fresh virtual CPU (stepped time: no host sleeps) with a peer thread;
// returns the host time per operation from the moment the peer has run up to its first wait to the moment
// both are done.
double in_runtime(uint64_t ops, int32_t (*peer)(void*), void (*body)(uint64_t)) {
    return best_timed_ns_per_op(ops, [peer, body](uint64_t n) {
        double elapsed = 0;
        g_ops = n;
        vorn_test_run([peer, body, n, &elapsed] {
            g_queue[0] = vorn_message_queue_alloc(8, sizeof(uint32_t));
            g_queue[1] = vorn_message_queue_alloc(8, sizeof(uint32_t));
            VornThread* thread = vorn_thread_alloc_ex("Peer", 4096, peer, nullptr);
            vorn_thread_start(thread);
            vorn_thread_yield();
            const auto start = Clock::now();
            body(n);
            const auto body_done = Clock::now();
            vorn_thread_join(thread);
            elapsed = ns_between(start, std::max(body_done, g_peer_done));
            vorn_thread_free(thread);
            vorn_message_queue_free(g_queue[0]);
            vorn_message_queue_free(g_queue[1]);
        });
        return elapsed;
    });
}

void bench_threads() {
    header("threads (runtime on the virtual CPU; peer: two host threads, mutex and condition variables)");
    const double stream = in_runtime(100000, queue_consumer, [](uint64_t n) {
        for (uint32_t i = 0; i < n; ++i) vorn_message_queue_put(g_queue[0], &i, VornWaitForever);
    });
    row("queue stream, depth 8, per message", stream, host_queue_ns(100000, 8), "host queue");
    const double round_trip = in_runtime(20000, echo, [](uint64_t n) {
        uint32_t v = 0;
        for (uint64_t i = 0; i < n; ++i) {
            vorn_message_queue_put(g_queue[0], &v, VornWaitForever);
            vorn_message_queue_get(g_queue[1], &v, VornWaitForever);
        }
    });
    // A round trip through depth-1 host queues is two hand-overs, like the runtime's.
    const double host_round_trip = best_timed_ns_per_op(20000, [](uint64_t n) {
        HostQueue there, back;
        there.depth = back.depth = 1;
        return host_pair_ns(
            [&, n] {
                for (uint64_t i = 0; i < n; ++i) back.put(there.get());
            },
            [&, n] {
                for (uint64_t i = 0; i < n; ++i) {
                    there.put(uint32_t(i));
                    g_sink = back.get();
                }
            });
    });
    row("queue round trip to a second thread", round_trip, host_round_trip, "host queues");
    const double yield = in_runtime(20000, yielder, [](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) vorn_thread_yield();
    });
    // One yield of the pair is one switch each way, as a host ping-pong round is two thread wake-ups.
    row("context switch pair (yield between two threads)", yield, host_round_trip, "host queues round trip");
}

// ---------------------------------------------------------------- event loop

// One callback a turn, each pending the next from inside the loop, timed from the loop's start to the
// last callback (the loop's and its thread's set-up and tear-down left out).
VornEventLoop* g_loop;
uint64_t g_left;
Clock::time_point g_last_call;

void pended(void*) {
    if (--g_left == 0) {
        g_last_call = Clock::now();
        vorn_event_loop_stop(g_loop);
        return;
    }
    vorn_event_loop_pend_callback(g_loop, pended, nullptr);
}

Clock::time_point g_loop_start;

int32_t loop_thread(void*) {
    g_loop = vorn_event_loop_alloc();
    vorn_event_loop_pend_callback(g_loop, pended, nullptr);
    g_loop_start = Clock::now();
    vorn_event_loop_run(g_loop);
    vorn_event_loop_free(g_loop);
    return 0;
}

#if KELU_BENCH_LIBUV
// The peer: libuv's loop, where an async handle's callback sends the handle again, so the loop wakes
// through its eventfd and dispatches once a turn, as the runtime's loop does for a pended callback.
struct UvChain {
    uv_async_t async;
    uint64_t left;
    Clock::time_point last_call;
};

void uv_pended(uv_async_t* async) {
    UvChain* chain = static_cast<UvChain*>(async->data);
    if (--chain->left == 0) {
        chain->last_call = Clock::now();
        uv_close(reinterpret_cast<uv_handle_t*>(async), nullptr);
        return;
    }
    uv_async_send(async);
}

double uv_chain_ns(uint64_t n) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    UvChain chain;
    chain.left = n;
    uv_async_init(&loop, &chain.async, uv_pended);
    chain.async.data = &chain;
    uv_async_send(&chain.async);
    const auto start = Clock::now();
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return ns_between(start, chain.last_call);
}

// The same chain without a wake-up through the kernel: an idle handle's callback runs once every turn of a
// loop that watches no descriptor, closer to a pended callback, which only sets a bit of the loop
// thread's own notification.
struct UvTurns {
    uv_idle_t idle;
    uint64_t left;
    Clock::time_point last_call;
};

void uv_turn(uv_idle_t* idle) {
    UvTurns* turns = static_cast<UvTurns*>(idle->data);
    if (--turns->left == 0) {
        turns->last_call = Clock::now();
        uv_close(reinterpret_cast<uv_handle_t*>(idle), nullptr);
    }
}

double uv_idle_ns(uint64_t n) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    UvTurns turns;
    turns.left = n;
    uv_idle_init(&loop, &turns.idle);
    turns.idle.data = &turns;
    uv_idle_start(&turns.idle, uv_turn);
    const auto start = Clock::now();
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return ns_between(start, turns.last_call);
}
#endif

void bench_event_loop() {
    header("event loop (from the loop's start to its last callback)");
    const double ours = best_timed_ns_per_op(100000, [](uint64_t n) {
        g_left = n;
        vorn_test_run([] {
            // The loop's owner is a runtime thread of its own, as a service's is.
            VornThread* thread = vorn_thread_alloc_ex("Loop", 8192, loop_thread, nullptr);
            vorn_thread_start(thread);
            vorn_thread_join(thread);
            vorn_thread_free(thread);
        });
        return ns_between(g_loop_start, g_last_call);
    });
#if KELU_BENCH_LIBUV
    row("pended callback, one a turn", ours, best_timed_ns_per_op(100000, uv_chain_ns),
        "libuv uv_async_send");
    row("pended callback, one a turn", ours, best_timed_ns_per_op(100000, uv_idle_ns), "libuv idle handle");
#else
    printf("  %-44s %10.1f ns  (no peer: built without libuv, Debian libuv1-dev)\n",
           "pended callback, one a turn", ours);
#endif
}

}  // namespace

int main() {
#ifdef KELU_BENCH_BUILD
    printf("bench_runtime: the firmware's code at -O2 without the virtual CPU's hooks (bench preset)\n");
#else
    printf(
        "bench_runtime: this build instruments the firmware's code (hooks included in every figure); "
        "use the bench preset for the chip's compilation\n");
#endif
    bench_heap();
    bench_formatter();
    bench_crc();
    bench_threads();
    bench_event_loop();
    return 0;
}
