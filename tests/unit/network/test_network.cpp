// The network stack's start-up hook and the stack on the port: record
// "network" once "LwipWorker" runs, the core-lock rule, received frames that
// never block the poster, and lwIP's timers in simulated time. lwIP starts
// once per process, so every case runs in a child of its own.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "check.h"
#include "hal_board.h"
#include "kernel.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "network.h"
#include "record.h"
#include "thread.h"
#include "thread_list.h"
#include "vorn_hal_random.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;

// What the start-up gives the hook: a board with its random generator and
// an empty record registry.
void board_start() {
    hal_board_reset();
    vorn_hal_random_init();
    vorn_record_init();
}

int32_t hook_thread(void* context) {
    (void)context;
    network_on_system_start();
    return 0;
}

// Starts the hook as the start-up does, in a thread of its own, and waits
// for record "network".
VornThread* start_network() {
    VornThread* hook = vorn_thread_alloc_ex("Hook thread", 512, hook_thread, nullptr);
    vorn_thread_start(hook);
    void* network = vorn_record_open("network");
    vorn_check(network == nullptr);
    return hook;
}

VornThreadId find_thread(const char* name, uint32_t* stack_size) {
    VornThreadList* list = vorn_thread_list_alloc();
    vorn_check(vorn_thread_enumerate(list));
    VornThreadId found = nullptr;
    for (size_t i = 0; i < vorn_thread_list_size(list); ++i) {
        VornThreadListItem* item = vorn_thread_list_get_at(list, i);
        if (strcmp(item->name, name) == 0) {
            found = item->thread;
            if (stack_size != nullptr) *stack_size = item->stack_size;
        }
    }
    vorn_thread_list_free(list);
    return found;
}

// Runs body in a child; true when it ended normally. Checks inside a child
// stop it with a crash naming what failed.
void expect_clean(const std::function<void()>& body, VornTestOptions options = VornTestOptions()) {
    const VornTestDeath run = vorn_test_run_death(body, options);
    EXPECT_EQ(run.status, 0) << run.log;
}

void expect_crash(const std::function<void()>& body, const char* text) {
    const VornTestDeath run = vorn_test_run_death(body);
    EXPECT_EQ(run.status, kCrashStatus) << run.log;
    EXPECT_NE(run.log.find(text), std::string::npos) << run.log;
}

VornThreadId g_ran_on;
uint32_t g_ran_at;
void note_thread(void* context) {
    (void)context;
    g_ran_on = vorn_thread_get_current_id();
    g_ran_at = vorn_get_tick();
}

TEST(NetworkStart, RecordComesOnceTheStackThreadRuns) {
    expect_clean([] {
        board_start();
        VornThread* hook = start_network();
        uint32_t stack = 0;
        const VornThreadId worker = find_thread("LwipWorker", &stack);
        if (worker == nullptr) vorn_crash("no LwipWorker when the record came");
        if (stack != 2048) vorn_crash("LwipWorker's stack is not 2048 bytes");
        // lwIP's one mailbox and its core lock; the start-up semaphore is the
        // hook's own and is gone again.
        if (lwip_stats.sys.mbox.used != 1 || lwip_stats.sys.mutex.used != 1) vorn_crash("objects");
        // Work handed to the stack runs on its thread.
        if (tcpip_callback(note_thread, nullptr) != ERR_OK) vorn_crash("tcpip_callback refused");
        vorn_delay_tick(1);
        if (g_ran_on != worker) vorn_crash("the callback ran elsewhere");
        // The cyclic timers (ND and reassembly every second, MLD) run for a
        // while without the stack stopping.
        vorn_delay_tick(5000);
        vorn_thread_join(hook);
        if (vorn_thread_get_state(hook) != VornThreadStateStopped) vorn_crash("the hook did not end");
        network_init_current_thread(nullptr);
    });
}

TEST(NetworkStart, DoneCallbackWithoutSemaphoreStops) {
    expect_crash([] { network_tcpip_init_done_callback(nullptr); }, "vorn_assert failed");
}

void timer_fired(void* context) {
    note_thread(context);
}

TEST(NetworkStack, TimersRunOnTheStackThreadAtTheirTime) {
    expect_clean([] {
        board_start();
        start_network();
        const VornThreadId worker = find_thread("LwipWorker", nullptr);
        LOCK_TCPIP_CORE();
        const uint32_t start = vorn_get_tick();
        sys_timeout(100, timer_fired, nullptr);
        UNLOCK_TCPIP_CORE();
        vorn_delay_tick(150);
        if (g_ran_on != worker) vorn_crash("the timer did not run on LwipWorker");
        if (g_ran_at - start != 100) vorn_crash("the timer ran off its time");
    });
}

TEST(NetworkStack, CallsIntoTheStackNeedTheCoreLock) {
    // Held: allowed.
    expect_clean([] {
        board_start();
        start_network();
        LOCK_TCPIP_CORE();
        struct udp_pcb* pcb = udp_new();
        if (pcb == nullptr) vorn_crash("no pcb");
        udp_remove(pcb);
        UNLOCK_TCPIP_CORE();
    });
    expect_crash(
        [] {
            board_start();
            start_network();
            udp_new();
        },
        "lwIP called without the core lock");
    expect_crash(
        [] {
            board_start();
            start_network();
            vorn_test_run_in_interrupt([] { udp_new(); });
        },
        "lwIP called from an interrupt");
}

int g_delivered;
err_t count_frame(struct pbuf* p, struct netif* inp) {
    (void)inp;
    ++g_delivered;
    pbuf_free(p);
    return ERR_OK;
}

TEST(NetworkStack, AFullMailboxRefusesAFrameWithoutWaiting) {
    VornTestOptions options;
    options.priority = 17;  // above "LwipWorker": it takes nothing until the test sleeps
    expect_clean(
        [] {
            board_start();
            start_network();
            const STAT_COUNTER errors_before = lwip_stats.sys.mbox.err;
            const uint32_t start = vorn_get_tick();
            struct pbuf* frames[7];
            for (int i = 0; i < 7; ++i) frames[i] = pbuf_alloc(PBUF_RAW, 64, PBUF_POOL);
            for (int i = 0; i < 6; ++i) {
                if (tcpip_inpkt(frames[i], nullptr, count_frame) != ERR_OK) vorn_crash("refused early");
            }
            if (tcpip_inpkt(frames[6], nullptr, count_frame) != ERR_MEM) vorn_crash("seventh taken");
            if (vorn_get_tick() != start) vorn_crash("the refused post waited");
            if (lwip_stats.sys.mbox.err != errors_before + 1) vorn_crash("the refusal was not counted");
            pbuf_free(frames[6]);
            vorn_delay_tick(1);
            if (g_delivered != 6) vorn_crash("the six queued frames were not delivered");
        },
        options);
}

}  // namespace
