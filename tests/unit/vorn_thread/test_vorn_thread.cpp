/*
 * Checks the runtime's threads through their whole life: state changes, joining and reaping,
 * misuse, application ids, standard output and input, thread flags, stack space and heap tracing.
 * The test body runs in a bare kernel task, so calls that need a runtime thread are made inside a
 * BodyThread or run_in_thread. A thread that ends goes to Stopping and is handed to the reaper,
 * which sets Stopped, the state join waits for. Many tests choose priorities relative to the test
 * task or the reaper to fix who runs first. Results come back through captured locals, globals or
 * the log.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "task.h"

#include "kernel.h"
#include "memmgr.h"
#include "sim_testing/child_run.h"
#include "thread.h"
#include "thread_test_support.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_memory.h"

namespace {

int32_t return_seven(void*) {
    return 7;
}

// Blocks until flag 0x1 arrives, which no user of this body sends, so the thread is still running
// when a misuse call meets it.
int32_t wait_for_ever(void*) {
    vorn_thread_flags_wait(0x1, VornFlagWaitAny, VornWaitForever);
    return 0;
}

// ---------------------------------------------------------------- life cycle

struct StateRecord {
    // One state change and the kernel task it was reported from. The name is copied, because the
    // task may be deleted before the checks read it.
    VornThreadState state;
    char task[configMAX_TASK_NAME_LEN];
};

StateRecord g_states[8];
volatile int g_state_count = 0;
VornThread* g_seen_current = nullptr;
VornThreadId g_seen_current_id = nullptr;

void record_state(VornThread*, VornThreadState state, void* context) {
    EXPECT_EQ(context, nullptr);
    // Further changes are dropped instead of written past the array; one round of the test makes
    // four.
    if (g_state_count >= 8) return;
    g_states[g_state_count].state = state;
    // The last byte is never written and stays zero, so the name is always terminated. strncpy
    // pads a shorter name with zeros, so nothing of a longer one from the round before is left.
    strncpy(g_states[g_state_count].task, pcTaskGetName(nullptr), sizeof g_states[0].task - 1);
    g_state_count = g_state_count + 1;
}

// Notes what the running thread sees as itself, so the test can compare both values with the
// object and id it knows from outside.
int32_t note_current(void*) {
    g_seen_current = vorn_thread_get_current();
    g_seen_current_id = vorn_thread_get_current_id();
    return 0;
}

TEST(VornThread, LifeCycleRunsEachChangeInItsThreadAndRestarts) {
    vorn_test_run([] {
        EXPECT_EQ(vorn_thread_get_current(), nullptr);  // the test task is a bare kernel task
        VornThread* thread = vorn_thread_alloc_ex("Life", 4096, note_current, nullptr);
        vorn_thread_set_state_callback(thread, record_state);
        EXPECT_EQ(vorn_thread_get_state(thread), VornThreadStateStopped);

        for (int round = 0; round < 2; ++round) {  // the same object starts again
            SCOPED_TRACE(round);
            // Both are reset in each round, so the second start cannot pass on what the first one
            // left behind.
            g_state_count = 0;
            g_seen_current = nullptr;
            vorn_thread_start(thread);
            EXPECT_TRUE(vorn_thread_join(thread));
            // join returns only once the reaper has set Stopped.
            ASSERT_EQ(g_state_count, 4);
            // The task column shows who makes each change: the caller of start, then the thread
            // itself twice, then the reaper, whose task is named Init.
            const struct {
                VornThreadState state;
                const char* task;
            } expected[] = {
                {VornThreadStateStarting, "Test"},
                {VornThreadStateRunning, "Life"},
                {VornThreadStateStopping, "Life"},
                {VornThreadStateStopped, "Init"},
            };
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(g_states[i].state, expected[i].state) << i;
                EXPECT_STREQ(g_states[i].task, expected[i].task) << i;
            }
            EXPECT_EQ(vorn_thread_get_state(thread), VornThreadStateStopped);
            EXPECT_EQ(g_seen_current, thread);
            EXPECT_EQ(g_seen_current_id, vorn_thread_get_id(thread));
        }
        vorn_thread_free(thread);
    });
}

// Runs in the reaper, inside the report of the last change, so the object is gone when this
// returns and the test must not free it again.
void free_when_stopped(VornThread* thread, VornThreadState state, void*) {
    if (state == VornThreadStateStopped) vorn_thread_free(thread);
}

// The reaper's Stopped callback may free the thread; a join that began
// before must not look at the object afterwards (AddressSanitizer checks
// this). The thread must not outrank the joiner, or it could be gone before
// the join begins.
TEST(VornThread, JoinSurvivesAStoppedCallbackThatFreesTheThread) {
    vorn_test_run([] {
        // One priority below the joiner's and one equal to it, the two sides of the rule above.
        for (uint32_t priority : {15u, 16u}) {
            VornThread* thread = vorn_thread_alloc_ex("Hook thread", 4096, return_seven, nullptr);
            vorn_thread_set_priority(thread, priority);
            vorn_thread_set_state_callback(thread, free_when_stopped);
            vorn_thread_start(thread);
            EXPECT_TRUE(vorn_thread_join(thread));
        }
    });
}

// The context carries a plain number of calls to make and is never used as a pointer.
int32_t spin_then_return(void* context) {
    // Each call is a safe point: the thread's length moves where the ticks fall on the reaper's steps.
    for (uintptr_t i = 0; i < uintptr_t(context); ++i) (void)vorn_thread_get_current();
    return 0;
}

// A joiner may free the thread as soon as join returns, and the reaper must not read the object after
// releasing it (AddressSanitizer checks this). The joiner outranks the reaper, so it runs the moment its
// poll sees Stopped, wherever the reaper is; the lengths, one call apart, sweep a whole tick.
TEST(VornThread, JoinerMayFreeTheThreadAtOnce) {
    VornTestOptions options;
    options.priority = VornThreadPriorityHigh;
    vorn_test_run(
        [] {
            // Each round uses a new thread object, so a late read by the reaper would hit memory
            // that has just been freed.
            for (uintptr_t length = 0; length < 4600; ++length) {
                VornThread* thread = vorn_thread_alloc_ex("Short", 4096, spin_then_return, (void*)length);
                vorn_thread_start(thread);
                EXPECT_TRUE(vorn_thread_join(thread));
                vorn_thread_free(thread);
            }
        },
        options);
}

TEST(VornThread, ReaperTakesNineThreadsEndingAtOnce) {
    VornTestOptions options;
    options.priority = 17;  // above the reaper, below the workers
    vorn_test_run(
        [] {
            std::vector<std::unique_ptr<BodyThread>> threads;
            // std::vector may move its elements as it grows, so it holds pointers and the
            // BodyThread objects stay where they are.
            for (int i = 0; i < 9; ++i) {
                threads.emplace_back(new BodyThread(
                    "Quick", 18, [] {}, 2048));
                // The worker outranks the test task, and the test task outranks the reaper, so all
                // nine end while none is collected.
                threads.back()->start();  // runs to its end at once
            }
            int suspended = 0;
            for (auto& t : threads) {
                // No thread may show Stopped yet, because the reaper has had no time to run.
                EXPECT_EQ(vorn_thread_get_state(t->thread()), VornThreadStateStopping);
                if (eTaskGetState(t->id()) == eSuspended) suspended++;
            }
            // Eight handed over; the ninth waits for room in its last step.
            EXPECT_EQ(suspended, 8);
            EXPECT_EQ(eTaskGetState(threads.back()->id()), eBlocked);
            // The first join sleeps and lets the reaper run. Each thread it takes makes room, so
            // the ninth gets in as well, and all nine must reach Stopped.
            for (auto& t : threads) {
                t->join();
                EXPECT_EQ(vorn_thread_get_state(t->thread()), VornThreadStateStopped);
            }
        },
        options);
}

// ---------------------------------------------------------------- misuse

struct CrashCase {
    const char* name;
    std::function<void()> body;
    const char* text;
    bool reaper;
};

VornThread* running_thread() {
    VornThread* thread = vorn_thread_alloc_ex("Busy", 4096, wait_for_ever, nullptr);
    vorn_thread_start(thread);
    // The tick lets the new thread run up to its endless wait, so the caller gets one that is
    // really running.
    vorn_delay_tick(1);
    return thread;
}

// Allocates without starting. The body returns, which a service thread must not do, so starting
// one is itself a crash case.
VornThread* service_thread(uint32_t stack_size = 1024) {
    return vorn_thread_alloc_service("Svc", stack_size, return_seven, nullptr);
}

// The tests only install this callback or compare its address; none of them sends a signal.
bool consume_signal(uint32_t, void*, void*) {
    return true;
}

TEST(VornThread, MisuseCrashes) {
    const char* check = "vorn_check failed";
    const CrashCase cases[] = {
        {"start while running", [] { vorn_thread_start(running_thread()); }, check, true},
        {"start without callback",
         [] {
             VornThread* t = vorn_thread_alloc();
             // The stack is given, so the missing callback is the one reason left for start to
             // fail. The next case turns this around.
             vorn_thread_set_stack_size(t, 1024);
             vorn_thread_start(t);
         },
         check, true},
        {"start without stack",
         [] {
             VornThread* t = vorn_thread_alloc();
             vorn_thread_set_callback(t, return_seven);
             vorn_thread_start(t);
         },
         check, true},
        {"free a service thread", [] { vorn_thread_free(service_thread()); }, check, true},
        {"free a running thread", [] { vorn_thread_free(running_thread()); }, check, true},
        {"join itself", [] { run_in_thread([] { vorn_thread_join(vorn_thread_get_current()); }); }, check,
         true},
        {"join a service thread", [] { vorn_thread_join(service_thread()); }, check, true},
        {"yield in an interrupt", [] { isr_run([] { vorn_thread_yield(); }); }, check, true},
        {"priority 32", [] { vorn_thread_set_priority(vorn_thread_alloc(), 32); }, check, true},
        {"set_name while running", [] { vorn_thread_set_name(running_thread(), "x"); }, check, true},
        {"set_callback while running", [] { vorn_thread_set_callback(running_thread(), return_seven); },
         check, true},
        {"set_priority while running", [] { vorn_thread_set_priority(running_thread(), 10); }, check, true},
        {"signal callback set by another thread while running",
         [] { vorn_thread_set_signal_callback(running_thread(), consume_signal, nullptr); }, check, true},
        {"stack size 0", [] { vorn_thread_set_stack_size(vorn_thread_alloc(), 0); }, check, true},
        {"stack size 6", [] { vorn_thread_set_stack_size(vorn_thread_alloc(), 6); }, check, true},
        {"stack size 0x40000", [] { vorn_thread_set_stack_size(vorn_thread_alloc(), 0x40000); }, check, true},
        {"service stack size 6", [] { service_thread(6); }, check, true},
        {"service stack size changed", [] { vorn_thread_set_stack_size(service_thread(), 2048); }, check,
         true},
        {"state of a null thread", [] { vorn_thread_get_state(nullptr); }, check, true},
        {"stdout without a runtime thread", [] { vorn_thread_stdout_write("x", 1); }, check, true},
        {"stdin without a runtime thread",
         [] {
             // The buffer and size are valid, so the read fails only because the calling test task
             // has no runtime thread.
             char c;
             vorn_thread_stdin_read(&c, 1, 0);
         },
         check, true},
        {"suspend a null id", [] { vorn_thread_suspend(nullptr); }, check, true},
        {"service thread returns",
         [] {
             // Start itself succeeds. The crash comes when the body returns in the new thread, and
             // the delay gives it time to get there.
             vorn_thread_start(service_thread());
             vorn_delay_tick(5);
         },
         "Service threads MUST NOT return", true},
        {"resumed after the hand-over",
         [] {
             VornThread* t = vorn_thread_alloc_ex("Done", 4096, return_seven, nullptr);
             // 17 is above the test task, so the thread runs to its end inside start.
             vorn_thread_set_priority(t, 17);
             vorn_thread_start(t);  // runs to its end: nobody reaps it
             EXPECT_EQ(vorn_thread_get_state(t), VornThreadStateStopping);
             // The ended task has handed itself over and is suspended, with no reaper to delete
             // it. Resuming it lets it run on past that point, where it must crash.
             vTaskResume(vorn_thread_get_id(t));
         },
         "You are doing it wrong", false},
    };
    for (const CrashCase& c : cases) {
        VornTestOptions options;
        options.start_reaper = c.reaper;
        std::string log;
        EXPECT_TRUE(crashed_with(c.body, c.text, &log, options)) << c.name << "\n" << log;
    }
}

TEST(VornThread, AcceptedEdgesOfTheSetters) {
    vorn_test_run([] {
        VornThread* thread = vorn_thread_alloc();
        // Both sizes are multiples of 4 at the ends of the range: 0x3FFFC is the last one before
        // 0x40000, which is refused above, as are 0 and 6.
        vorn_thread_set_stack_size(thread, 0x3FFFC);
        vorn_thread_set_stack_size(thread, 4);
        vorn_thread_set_priority(thread, 0);
        // 31 is the highest priority accepted; 32 crashes.
        vorn_thread_set_priority(thread, 31);
        vorn_thread_set_name(thread, nullptr);
        vorn_thread_set_appid(thread, nullptr);
        // Another task may set the callback here because the thread is stopped; on a running
        // thread the same call crashes.
        vorn_thread_set_signal_callback(thread, consume_signal, nullptr);
        EXPECT_EQ(vorn_thread_get_signal_callback(thread), consume_signal);
        vorn_thread_free(thread);

        // The thread itself may change its signal callback while it runs.
        run_in_thread([] {
            vorn_thread_set_signal_callback(vorn_thread_get_current(), nullptr, nullptr);
            EXPECT_EQ(vorn_thread_get_signal_callback(vorn_thread_get_current()), nullptr);
        });
    });
}

// ---------------------------------------------------------------- application ids

std::string appid_of_a_new_thread() {
    std::string seen;
    // The thread is allocated here, in the calling task, and that is what decides its id. The text
    // is copied inside the body, while the thread still exists.
    BodyThread child("Child", VornThreadPriorityNormal,
                     [&seen] { seen = vorn_thread_get_appid(vorn_thread_get_current_id()); });
    child.start();
    // The child writes to seen, so it must have ended before the string is returned.
    child.join();
    return seen;
}

TEST(VornThread, ApplicationIdComesFromTheAllocatingThread) {
    vorn_test_run([] {
        // The test task is a kernel task without a runtime thread.
        EXPECT_EQ(appid_of_a_new_thread(), "unknown");

        // What is set on the parent, what the parent then reads as its own id, and what a child
        // allocated in its body inherits.
        struct {
            const char* parent_appid;
            const char* parent_sees;
            const char* child_gets;
        } cases[] = {
            {"app.parent", "app.parent", "app.parent"},
            {nullptr, "unknown", "unknown"},
        };
        for (const auto& c : cases) {
            std::string parent_sees, child_gets;
            BodyThread parent("Parent", VornThreadPriorityNormal, [&] {
                parent_sees = vorn_thread_get_appid(vorn_thread_get_current_id());
                child_gets = appid_of_a_new_thread();
            });
            // Set before the parent starts, so it is in place when the parent's body allocates the
            // child.
            vorn_thread_set_appid(parent.thread(), c.parent_appid);
            parent.start();
            parent.join();
            EXPECT_EQ(parent_sees, c.parent_sees);
            EXPECT_EQ(child_gets, c.child_gets);
        }

        // A null id, the test task and the idle task have no runtime thread behind them and read
        // as "system". A thread allocated from such a task reads "unknown" instead.
        EXPECT_STREQ(vorn_thread_get_appid(nullptr), "system");
        EXPECT_STREQ(vorn_thread_get_appid(vorn_thread_get_current_id()), "system");
        EXPECT_STREQ(vorn_thread_get_appid(xTaskGetIdleTaskHandle()), "system");
        BodyThread busy("Busy", VornThreadPriorityNormal,
                        [] { vorn_thread_flags_wait(0x1, VornFlagWaitAny, VornWaitForever); });
        vorn_thread_set_appid(busy.thread(), "app.busy");
        busy.start();
        vorn_delay_tick(1);
        EXPECT_STREQ(vorn_thread_get_appid(busy.id()), "app.busy");
        const char* in_isr = nullptr;
        // The same id that read "app.busy" in a thread gives "system" in a handler.
        isr_run([&] { in_isr = vorn_thread_get_appid(busy.id()); });
        EXPECT_STREQ(in_isr, "system");
        // Ends the wait busy is blocked in, so its body can return.
        vorn_thread_flags_set(busy.id(), 0x1);
    });
}

// Holds a copy of the id, because it is printed only after the scheduler has ended.
std::string g_early_appid;

int32_t note_appid_and_end(void*) {
    g_early_appid = vorn_thread_get_appid(vorn_thread_get_current_id());
    // Makes vTaskStartScheduler return in the test below, so the thread stops here with its work
    // done.
    vTaskEndScheduler();
    return 0;
}

// In a child: the early thread never ends, so it can never be freed.
TEST(VornThread, ThreadAllocatedBeforeTheSchedulerIsADriver) {
    SimChildResult result = sim_child_run([] {
        // The virtual CPU and the thread support are brought up by hand, because the thread has to
        // be allocated and started while no scheduler runs.
        VcpuConfig config;
        vcpu_config_default(&config);
        config.clock_mode = VcpuClockStepped;
        config.core_clock_hz = 180000000;
        vcpu_init(&config);
        SystemCoreClock = config.core_clock_hz;
        vorn_thread_init();
        VornThread* early = vorn_thread_alloc_ex("Early", 4096, note_appid_and_end, nullptr);
        vorn_thread_start(early);  // only made ready
        vTaskStartScheduler();
        vcpu_deinit();
        // The id leaves the child as printed text, which the check below looks for in its output.
        printf("appid=%s\n", g_early_appid.c_str());
    });
    EXPECT_TRUE(result.exited);
    EXPECT_NE(result.output.find("appid=driver\n"), std::string::npos) << result.output;
}

// ---------------------------------------------------------------- standard output and input

struct Sink {
    std::vector<std::string> blocks;
};

// The bytes are copied with their size, so the block does not depend on a terminating zero or on
// the caller's buffer afterwards.
void capture(const char* data, size_t size, void* context) {
    static_cast<Sink*>(context)->blocks.emplace_back(data, size);
}

struct Write {
    const char* data;  // null: a null write
    size_t size;
};

// A line feed sends what was buffered first, as its own block: "ab" then "cd\n" arrives as two
// blocks, not as "abcd\n". Text after the last line feed stays buffered, so "a\nb" sends "a\n" at
// once and "b" when the thread ends.
TEST(VornThread, StdoutSendsWholeLinesAndFlushesAtTheEnd) {
    const struct {
        const char* name;
        std::vector<Write> writes;
        std::vector<std::string> sent;    // while the thread runs
        std::vector<std::string> at_end;  // flushed when it ends
    } cases[] = {
        {"buffered, then a line", {{"ab", 2}, {"cd\n", 3}}, {"ab", "cd\n"}, {}},
        {"a line into an empty buffer", {{"x\n", 2}}, {"x\n"}, {}},
        {"a line feed in the middle", {{"a\nb", 3}}, {"a\n"}, {"b"}},
        {"two line feeds in the middle", {{"a\nb\nc", 5}}, {"a\n", "b\n"}, {"c"}},
        {"a null write flushes", {{"ab", 2}, {nullptr, 3}}, {"ab"}, {}},
        {"an empty write flushes", {{"ab", 2}, {"zz", 0}}, {"ab"}, {}},
        {"bytes after the last line", {{"k", 1}, {"l", 1}}, {}, {"kl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorn_test_run([&c] {
            Sink sink;
            std::vector<std::string> sent;
            run_in_thread([&] {
                vorn_thread_set_stdout_callback(capture, &sink);
                for (const Write& w : c.writes) {
                    // A null or empty write only flushes and returns 0, whatever size came with
                    // the null and however many bytes were flushed.
                    size_t expected = (w.data == nullptr || w.size == 0) ? 0 : w.size;
                    EXPECT_EQ(vorn_thread_stdout_write(w.data, w.size), expected);
                }
                // Copied while the thread is still running, before its end flushes the rest into
                // the same sink.
                sent = sink.blocks;
            });
            EXPECT_EQ(sent, c.sent);
            // After the thread has ended the sink must hold the early blocks followed by the
            // flushed remainder, in that order and with nothing else.
            std::vector<std::string> all = c.sent;
            all.insert(all.end(), c.at_end.begin(), c.at_end.end());
            EXPECT_EQ(sink.blocks, all);
        });
    }
}

TEST(VornThread, NewStdoutDestinationGetsOnlyWhatFollows) {
    vorn_test_run([] {
        Sink first, second;
        run_in_thread([&] {
            vorn_thread_set_stdout_callback(capture, &first);
            vorn_thread_stdout_write("ab", 2);
            // The buffered "ab" goes to the old destination before the change takes effect;
            // otherwise it would turn up in front of "c\n" in the second sink.
            vorn_thread_set_stdout_callback(capture, &second);
            vorn_thread_stdout_write("c\n", 2);
            vorn_thread_stdout_write("d", 1);
            // "d" has no line feed and would stay buffered until the thread ends; flush sends it
            // now and returns 0.
            EXPECT_EQ(vorn_thread_stdout_flush(), 0);
        });
        EXPECT_EQ(first.blocks, std::vector<std::string>({"ab"}));
        EXPECT_EQ(second.blocks, std::vector<std::string>({"c\n", "d"}));
    });
}

TEST(VornThread, StdoutWithoutCallbackReachesTheLogRaw) {
    vorn_test_run([] {
        run_in_thread([] {
            // Without a callback the bytes reach the log as they are, with no tag or line ending
            // added. "tail" has no line feed and follows when the thread ends.
            vorn_thread_stdout_write("raw line\n", 9);
            vorn_thread_stdout_write("tail", 4);
        });
    });
    EXPECT_EQ(vorn_test_log(), "raw line\ntail");
}

// An input source: text is what is still unread, while timeout and calls record what reached the
// callback.
struct Feed {
    std::string text;
    uint32_t timeout = 0;
    int calls = 0;
};

size_t feed_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    Feed* feed = static_cast<Feed*>(context);
    feed->calls++;
    feed->timeout = timeout;
    // Gives at most size bytes and fewer when less is left: "abcdef" read in fours yields 4 bytes
    // and then 2.
    size_t n = feed->text.size() < size ? feed->text.size() : size;
    memcpy(buffer, feed->text.data(), n);
    feed->text.erase(0, n);
    return n;
}

TEST(VornThread, StdinAsksTheReadCallback) {
    vorn_test_run([] {
        Feed feed{"abcdef"};
        run_in_thread([&] {
            char buffer[8] = {};
            // The buffer is larger than any read here asks for, and the time-out of 10 belongs to
            // no callback, so 0 comes back.
            EXPECT_EQ(vorn_thread_stdin_read(buffer, 4, 10), 0u);  // no source yet
            vorn_thread_set_stdin_callback(feed_read, &feed);
            EXPECT_EQ(vorn_thread_stdin_read(buffer, 4, 25), 4u);
            EXPECT_EQ(std::string(buffer, 4), "abcd");
            EXPECT_EQ(feed.timeout, 25u);
            // Only "ef" is left, so the call returns the short count instead of asking again for
            // the missing two bytes.
            EXPECT_EQ(vorn_thread_stdin_read(buffer, 4, 0), 2u);
            EXPECT_EQ(std::string(buffer, 2), "ef");
        });
        // The read made before a source was set did not reach feed_read, so two calls are counted,
        // not three.
        EXPECT_EQ(feed.calls, 2);
    });
}

// ---------------------------------------------------------------- thread flags

TEST(VornThread, FlagsWithoutWaiting) {
    // The steps run in order on one task and share its pending bits, so each result depends on
    // those before it. After 0x1 and 0x6 the task has 0x7; waiting for any of 0x3 returns 0x7 and
    // leaves 0x4, which the later wait for 0x4 takes.
    const struct {
        bool set;  // else wait
        uint32_t flags;
        uint32_t options;
        uint32_t result;
    } steps[] = {
        {true, 0x80000000, 0, VornFlagErrorParameter},
        {false, 0x80000001, VornFlagWaitAny, VornFlagErrorParameter},
        {false, 0x1, VornFlagWaitAny, VornFlagErrorResource},
        {true, 0x1, 0, 0x1},
        {true, 0x6, 0, 0x7},  // set reports every pending bit
        {false, 0x1, VornFlagWaitAny | VornFlagNoClear, 0x7},
        {false, 0x1, VornFlagWaitAny | VornFlagNoClear, 0x7},  // still there
        {false, 0x9, VornFlagWaitAll, VornFlagErrorResource},
        {false, 0x3, VornFlagWaitAny, 0x7},  // clears only the requested bits
        {false, 0x3, VornFlagWaitAny, VornFlagErrorResource},
        {false, 0x4, VornFlagWaitAll, 0x4},
        {false, 0x4, VornFlagWaitAny, VornFlagErrorResource},
    };
    vorn_test_run([&steps] {
        // The test task has no runtime thread, yet flags work on it, because they are addressed by
        // its kernel task id.
        VornThreadId self = vorn_thread_get_current_id();
        uint32_t start = vorn_get_tick();
        int index = 0;
        for (const auto& s : steps) {
            uint32_t result =
                s.set ? vorn_thread_flags_set(self, s.flags) : vorn_thread_flags_wait(s.flags, s.options, 0);
            EXPECT_EQ(result, s.result) << "step " << index++;
        }
        EXPECT_EQ(vorn_get_tick(), start);  // nothing waited
        EXPECT_EQ(vorn_thread_flags_set(nullptr, 0x1), VornFlagErrorParameter);
        uint32_t in_isr = 0;
        // A handler may not wait for flags at all, not even with a time-out of 0.
        isr_run([&] { in_isr = vorn_thread_flags_wait(0x1, VornFlagWaitAny, 0); });
        EXPECT_EQ(in_isr, VornFlagErrorISR);
    });
}

// A helper thread sets bits on the test task at given ticks.
struct TimedSet {
    uint32_t at;
    uint32_t flags;
};

std::unique_ptr<BodyThread> set_later(VornThreadId target, std::vector<TimedSet> sets) {
    // Target and sets are captured by copy, because the body runs on after this function has
    // returned and its parameters are gone.
    std::unique_ptr<BodyThread> setter(new BodyThread("Setter", VornThreadPriorityHigh, [target, sets] {
        uint32_t start = vorn_get_tick();
        for (const TimedSet& s : sets) {
            // Sleeps for what is left until the entry is due: for ticks 10 and 20 the second delay
            // is 20 - 10 = 10. The times must ascend, since an entry already past would make the
            // unsigned difference wrap to a huge delay.
            vorn_delay_tick(s.at - (vorn_get_tick() - start));
            vorn_thread_flags_set(target, s.flags);
        }
    }));
    // The setter outranks the test task, so it reads its start tick and goes to sleep in here, and
    // both sides count from the same tick.
    setter->start();
    return setter;
}

TEST(VornThread, FlagsWaitTimeline) {
    // In the first case 0x4 arrives at tick 40 and does not satisfy the wait, which must go on
    // with the 60 ticks left and end at 100, not at 140.
    const struct {
        const char* name;
        std::vector<TimedSet> sets;
        uint32_t flags;
        uint32_t options;
        uint32_t timeout;
        uint32_t result;
        uint32_t ticks;       // until the wait returned
        uint32_t left_after;  // pending bits afterwards
    } cases[] = {
        {"an unrequested bit does not restart the time-out",
         {{40, 0x4}},
         0x1,
         VornFlagWaitAny,
         100,
         VornFlagErrorTimeout,
         100,
         0x4},
        {"any: the first requested bit", {{10, 0x2}}, 0x3, VornFlagWaitAny, 100, 0x2, 10, 0x0},
        {"all: across two separate sets", {{10, 0x1}, {20, 0x2}}, 0x3, VornFlagWaitAll, 100, 0x3, 20, 0x0},
        {"all: a timed-out wait keeps what it saw",
         {{10, 0x1}},
         0x3,
         VornFlagWaitAll,
         30,
         VornFlagErrorTimeout,
         30,
         0x1},
        {"no clear", {{5, 0x8}}, 0x8, VornFlagWaitAny | VornFlagNoClear, 50, 0x8, 5, 0x8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorn_test_run([&c] {
            VornThreadId self = vorn_thread_get_current_id();
            // The setter is held until the end of the run, because it may still have bits to set
            // while the test task waits.
            std::unique_ptr<BodyThread> setter = set_later(self, c.sets);
            uint32_t start = vorn_get_tick();
            EXPECT_EQ(vorn_thread_flags_wait(c.flags, c.options, c.timeout), c.result);
            EXPECT_EQ(vorn_get_tick() - start, c.ticks);
            // No further bits can arrive once the setter has ended, so the pending bits read next
            // are final.
            setter->join();
            // Setting no bits reports the pending ones without changing them.
            EXPECT_EQ(vorn_thread_flags_set(self, 0), c.left_after);
        });
    }
}

TEST(VornThread, SetReportsWhatAHigherPriorityWaiterLeft) {
    vorn_test_run([] {
        uint32_t first = 0, second = 0;
        // The waiter outranks the test task and is already blocked in its first wait when start
        // returns.
        BodyThread waiter("Waiter", 20, [&] {
            first = vorn_thread_flags_wait(0x1, VornFlagWaitAny, VornWaitForever);
            second = vorn_thread_flags_wait(0x2, VornFlagWaitAny, VornWaitForever);
        });
        waiter.start();
        // The waiter runs and takes its bit before set returns.
        EXPECT_EQ(vorn_thread_flags_set(waiter.id(), 0x1), 0x0u);
        EXPECT_EQ(first, 0x1u);
        EXPECT_EQ(vorn_thread_flags_set(waiter.id(), 0x10), 0x10u);  // not requested: stays
        EXPECT_EQ(second, 0x0u);
        // 0x10 is still pending, so the waiter sees 0x12, clears only the requested 0x2 and leaves
        // 0x10 for set to report.
        EXPECT_EQ(vorn_thread_flags_set(waiter.id(), 0x2), 0x10u);
        EXPECT_EQ(second, 0x12u);
    });
}

TEST(VornThread, SetFromAnInterruptWakesTheWaiterAtItsExit) {
    vorn_test_run([] {
        volatile bool woken = false;
        // Starts as true, so the check passes only if the handler read woken as false.
        bool woken_in_handler = true;
        uint32_t pending = 0;
        BodyThread waiter("Waiter", 20, [&] {
            vorn_thread_flags_wait(0x1, VornFlagWaitAny, VornWaitForever);
            woken = true;
        });
        waiter.start();
        isr_run([&] {
            // The waiter cannot run inside the handler, so its bit is still pending and set
            // reports 0x1, where a set from a thread would report 0.
            pending = vorn_thread_flags_set(waiter.id(), 0x1);
            woken_in_handler = woken;
        });
        EXPECT_EQ(pending, 0x1u);
        EXPECT_FALSE(woken_in_handler);
        EXPECT_TRUE(woken);  // before the interrupted test task went on
    });
}

// ---------------------------------------------------------------- stack watermark and heap trace

void use_stack(int depth) {
    // Called with depth 8 this makes nine nested frames of at least 1024 bytes each, more than 9
    // KiB of the 32768 the thread below gets.
    volatile char block[1024];
    memset(const_cast<char*>(block), depth, sizeof block);
    if (depth > 0) {
        use_stack(depth - 1);
    } else {
        vcpu_safe_point();  // where the virtual CPU measures the host stack
    }
    // Reading the block after the nested call keeps every frame in use at the same time, so the
    // compiler cannot turn the recursion into a loop.
    EXPECT_EQ(block[0], static_cast<char>(depth));
}

TEST(VornThread, StackSpaceFallsWhenTheStackIsUsed) {
    vorn_test_run([] {
        uint32_t before = 0, after = 0;
        BodyThread thread(
            "Deep", VornThreadPriorityNormal,
            [&] {
                VornThreadId self = vorn_thread_get_current_id();
                before = vorn_thread_get_stack_space(self);
                use_stack(8);
                // Read after use_stack has returned, yet it must be lower than before: the figure
                // is the least space there has been, not the space free now.
                after = vorn_thread_get_stack_space(self);
            },
            32768);
        thread.start();
        thread.join();
        EXPECT_GT(before, 0u);
        EXPECT_LE(before, 32768u);
        EXPECT_LT(after, before);
        // A null id, and any id asked for in a handler, gives 0 instead of a measurement.
        EXPECT_EQ(vorn_thread_get_stack_space(nullptr), 0u);
        uint32_t in_isr = 1;
        isr_run([&] { in_isr = vorn_thread_get_stack_space(thread.id()); });
        EXPECT_EQ(in_isr, 0u);
    });
}

TEST(VornThread, TracedThreadsLogTheirAllocationBalance) {
    vorn_test_run([] {
        vPortFree(pvPortMalloc(8));  // the heap and its trace exist
        vorn_hal_memory_sim_set_heap_track_mode(VornHalMemoryHeapTrackModeAll);
        BodyThread clean("Clean", VornThreadPriorityNormal, [] { vPortFree(pvPortMalloc(100)); });
        BodyThread leaky("Leaky", VornThreadPriorityNormal, [] { pvPortMalloc(100); });
        // Whether a thread is traced was settled when it was allocated, so both still log their
        // balance although tracing is off before they start.
        vorn_hal_memory_sim_set_heap_track_mode(VornHalMemoryHeapTrackModeNone);
        clean.start();
        clean.join();
        leaky.start();
        leaky.join();
    });
    std::string log = vorn_test_log();
    EXPECT_NE(log.find("[I][VornThread] \x1b[0mClean allocation balance: 0\r\n"), std::string::npos) << log;
    // The thread asked for 100 bytes and the heap counts 112, since its blocks are larger than the
    // request. A balance other than 0 is logged as an error, a balance of 0 as information.
    EXPECT_NE(log.find("[E][VornThread] \x1b[0mLeaky allocation balance: 112\r\n"), std::string::npos) << log;
}

// Tree mode: a thread is traced when the thread that allocated it is. A
// traced parent's child is traced (and logs its balance); an untraced
// parent's child is not.
TEST(VornThread, TreeModeTracesThreadsOfATracedParent) {
    vorn_test_run([] {
        vPortFree(pvPortMalloc(8));
        vorn_hal_memory_sim_set_heap_track_mode(VornHalMemoryHeapTrackModeAll);
        // Allocated while everything is traced, so the parent is traced. Its child is allocated
        // later, inside the body, when tree mode already applies.
        BodyThread parent("Parent", VornThreadPriorityNormal, [] {
            BodyThread child("TracedChild", VornThreadPriorityNormal, [] { pvPortMalloc(40); });
            child.start();
            child.join();
        });
        // Has to come before the next thread is allocated: the test task is not traced, so in tree
        // mode its new thread is not traced either.
        vorn_hal_memory_sim_set_heap_track_mode(VornHalMemoryHeapTrackModeTree);
        BodyThread other("Untraced", VornThreadPriorityNormal, [] {
            BodyThread child("UntracedChild", VornThreadPriorityNormal, [] { pvPortMalloc(40); });
            child.start();
            child.join();
        });
        parent.start();
        parent.join();
        other.start();
        other.join();
        // Tree mode stays on until both parents have ended, because their children are allocated
        // while they run.
        vorn_hal_memory_sim_set_heap_track_mode(VornHalMemoryHeapTrackModeNone);
    });
    std::string log = vorn_test_log();
    // The child leaks one block of 40 bytes, which the heap counts as 48.
    EXPECT_NE(log.find("[E][VornThread] \x1b[0mTracedChild allocation balance: 48\r\n"), std::string::npos)
        << log;
    // This child leaks the same block, but an untraced thread logs no balance line at all.
    EXPECT_EQ(log.find("UntracedChild allocation balance"), std::string::npos) << log;
    EXPECT_EQ(log.find("Untraced allocation balance"), std::string::npos) << log;
}

}  // namespace
