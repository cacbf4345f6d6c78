// lwIP's operating-system port on the runtime, on the virtual CPU in stepped
// time: the mailbox, semaphore and thread calls with their time-outs, the
// statistics lwIP's netstat reads, the light-weight protection, and what
// stops the system.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>

#include "FreeRTOS.h"
#include "check.h"
#include "kernel.h"
#include "task.h"
#include "lwip/err.h"
#include "lwip/mem.h"
#include "lwip/pbuf.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip_glue.h"
#include "memmgr.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

// Status expected from a child that was stopped by a crash; the children that must run to their
// end are checked for 0.
constexpr int kCrashStatus = 3;

// A runtime thread running body, joined and freed when it goes out of scope.
class Helper {
public:
    // The body is stored before the thread starts, since the thread may run it before the
    // constructor returns. The thread holds a pointer to this object, so the object must stay
    // where it is.
    Helper(const char* name, std::function<void()> body) : body_(std::move(body)) {
        thread_ = vorn_thread_alloc_ex(name, 4096, entry, this);
        vorn_thread_start(thread_);
    }
    // The join comes before the free and waits for the body to end. Locals that the body captures
    // by reference must be declared before the Helper, so that they outlive it; a body that never
    // returned would hang the test here.
    ~Helper() {
        vorn_thread_join(thread_);
        vorn_thread_free(thread_);
    }

private:
    // The thread call takes a plain function and a pointer, so this turns the pointer back into
    // the object and calls its body.
    static int32_t entry(void* self) {
        static_cast<Helper*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    VornThread* thread_;
};

int g_marker;
// An address that serves as a message and as a mark for an untouched place; what g_marker holds is
// not used.
void* const kSentinel = &g_marker;

TEST(LwipGlueMailbox, FetchTimesOutAfterItsTimeAndStoresNull) {
    vorn_test_run([] {
        sys_mbox_t mbox = {nullptr};
        ASSERT_EQ(sys_mbox_new(&mbox, 6), ERR_OK);
        struct Case {
            u32_t timeout_ms;
            bool with_place;
        };
        // The last case passes no place for the message, so the fetch has to time out without
        // storing anything.
        const Case cases[] = {{20, true}, {1, true}, {250, false}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.timeout_ms);
            // Set to something other than null, so that a null afterwards proves the fetch wrote
            // it.
            void* message = kSentinel;
            const uint32_t start = vorn_get_tick();
            EXPECT_EQ(sys_arch_mbox_fetch(&mbox, c.with_place ? &message : nullptr, c.timeout_ms),
                      SYS_ARCH_TIMEOUT);
            // Time is stepped and one tick counts as one millisecond here, so the wait can be
            // compared exactly: a time-out of 250 moves the tick by 250.
            EXPECT_EQ(vorn_get_tick() - start, c.timeout_ms);
            if (c.with_place) {
                EXPECT_EQ(message, nullptr);
            }
        }
        sys_mbox_free(&mbox);
        EXPECT_FALSE(sys_mbox_valid(&mbox));
    });
}

TEST(LwipGlueMailbox, FetchTakesAMessagePostedWhileItWaits) {
    vorn_test_run([] {
        sys_mbox_t mbox = {nullptr};
        ASSERT_EQ(sys_mbox_new(&mbox, 6), ERR_OK);
        struct Case {
            u32_t timeout_ms;  // 0: without limit
            uint32_t post_after;
        };
        // The second case waits 100000 ticks to show that a time-out of 0 does not expire. The
        // third posts with no delay, so the fetch must succeed without time passing.
        const Case cases[] = {{20, 5}, {0, 100000}, {20, 0}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.timeout_ms);
            const uint32_t start = vorn_get_tick();
            void* message = nullptr;
            // Lives for one pass of the loop, so the poster is joined before the next case starts
            // and before the mailbox is freed.
            Helper poster("Poster", [&] {
                vorn_delay_tick(c.post_after);
                sys_mbox_post(&mbox, kSentinel);
            });
            // Success gives 1 after 5 ticks as well as after 100000, so the result says that a
            // message came and not how long it took.
            EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &message, c.timeout_ms), 1u);
            EXPECT_EQ(message, kSentinel);
            EXPECT_EQ(vorn_get_tick() - start, c.post_after);
        }
        sys_mbox_free(&mbox);
    });
}

TEST(LwipGlueMailbox, TrypostRefusesTheSeventhAndCountsItFetchKeepsOrder) {
    vorn_test_run([] {
        sys_mbox_t mbox = {nullptr};
        ASSERT_EQ(sys_mbox_new(&mbox, 6), ERR_OK);
        static int items[7];
        // The counter belongs to the whole process and may already hold refusals, so the test
        // compares the increase. The plain and the interrupt variant are refused once each, which
        // makes 2.
        const STAT_COUNTER errors_before = lwip_stats.sys.mbox.err;
        for (int i = 0; i < 6; ++i) {
            // lwIP may post a null message; it is a message like any other.
            EXPECT_EQ(sys_mbox_trypost(&mbox, i == 3 ? nullptr : &items[i]), ERR_OK) << i;
        }
        const uint32_t start = vorn_get_tick();
        EXPECT_EQ(sys_mbox_trypost(&mbox, &items[6]), ERR_MEM);
        EXPECT_EQ(sys_mbox_trypost_fromisr(&mbox, &items[6]), ERR_MEM);
        EXPECT_EQ(vorn_get_tick(), start) << "a refused post must not wait";
        EXPECT_EQ(lwip_stats.sys.mbox.err, errors_before + 2);
        for (int i = 0; i < 6; ++i) {
            // Tells the null message at place 3, which must be stored, from a fetch that stored
            // nothing.
            void* message = kSentinel;
            EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &message), 0u) << i;
            EXPECT_EQ(message, i == 3 ? nullptr : &items[i]) << i;
        }
        void* message = kSentinel;
        // Differs from the fetch that times out: that one stores null, while this one leaves the
        // pointer as it was.
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &message), SYS_MBOX_EMPTY);
        EXPECT_EQ(message, kSentinel) << "an empty try leaves the place alone";
        sys_mbox_free(&mbox);
    });
}

TEST(LwipGlueMailbox, PostWaitsForRoomWithoutLimit) {
    vorn_test_run([] {
        sys_mbox_t mbox = {nullptr};
        ASSERT_EQ(sys_mbox_new(&mbox, 1), ERR_OK);
        // Fills the only place, so the next post has to wait.
        sys_mbox_post(&mbox, kSentinel);
        const uint32_t start = vorn_get_tick();
        {
            // Takes the first message at tick 300, which makes room and ends the post below. The
            // inner block joins this thread before the mailbox is freed.
            Helper taker("Taker", [&] {
                vorn_delay_tick(300);
                void* message = nullptr;
                EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &message, 0), 1u);
            });
            sys_mbox_post(&mbox, nullptr);
            EXPECT_EQ(vorn_get_tick() - start, 300u);
        }
        sys_mbox_free(&mbox);
    });
}

TEST(LwipGlueStats, MailboxesAndMutexesCountUsedAndMax) {
    vorn_test_run([] {
        // Zeroed first because the counters are global and the checks below use absolute numbers.
        lwip_stats.sys.mbox = {};
        lwip_stats.sys.mutex = {};
        lwip_stats.sys.sem = {};
        sys_mbox_t a = {nullptr}, b = {nullptr};
        sys_mutex_t m = {nullptr}, n = {nullptr};
        sys_sem_t s = {nullptr};
        sys_mbox_new(&a, 6);
        sys_mbox_new(&b, 2);
        EXPECT_EQ(lwip_stats.sys.mbox.used, 2);
        EXPECT_EQ(lwip_stats.sys.mbox.max, 2);
        // used follows the objects alive while max keeps the peak: after two creations and one
        // free they read 1 and 2.
        sys_mbox_free(&b);
        EXPECT_EQ(lwip_stats.sys.mbox.used, 1);
        EXPECT_EQ(lwip_stats.sys.mbox.max, 2);
        EXPECT_EQ(sys_mutex_new(&m), ERR_OK);
        EXPECT_EQ(sys_mutex_new(&n), ERR_OK);
        sys_mutex_free(&n);
        EXPECT_FALSE(sys_mutex_valid(&n));
        EXPECT_EQ(lwip_stats.sys.mutex.used, 1);
        EXPECT_EQ(lwip_stats.sys.mutex.max, 2);
        EXPECT_EQ(sys_sem_new(&s, 0), ERR_OK);
        EXPECT_EQ(lwip_stats.sys.sem.used, 1);
        sys_sem_free(&s);
        EXPECT_EQ(lwip_stats.sys.sem.used, 0);
        sys_mutex_free(&m);
        sys_mbox_free(&a);
    });
}

TEST(LwipGlueMutex, ASecondThreadWaitsForTheHolder) {
    vorn_test_run([] {
        sys_mutex_t mutex = {nullptr};
        sys_mutex_new(&mutex);
        sys_mutex_lock(&mutex);
        const uint32_t start = vorn_get_tick();
        uint32_t taken_at = 0;
        {
            Helper other("Other", [&] {
                // Blocks here until the main thread unlocks. If the lock did not hold it off,
                // taken_at would be 0 and not 40.
                sys_mutex_lock(&mutex);
                taken_at = vorn_get_tick() - start;
                sys_mutex_unlock(&mutex);
            });
            vorn_delay_tick(40);
            sys_mutex_unlock(&mutex);
        }
        // Read only after the block has joined the other thread, so the value has been written.
        EXPECT_EQ(taken_at, 40u);
        sys_mutex_free(&mutex);
    });
}

TEST(LwipGlueSemaphore, WaitTimesOutOrEndsAtTheSignal) {
    vorn_test_run([] {
        struct Case {
            u8_t initial;
            u32_t timeout_ms;      // 0: without limit
            int32_t signal_after;  // -1: nobody signals
            u32_t result;
            uint32_t waited;
        };
        // In the last row the initial count of 1 is taken at once, so no time passes although
        // nobody signals. The third signals after 5000 ticks to show that a time-out of 0 has no
        // limit.
        const Case cases[] = {
            {0, 30, -1, SYS_ARCH_TIMEOUT, 30},
            {0, 30, 10, 1, 10},
            {0, 0, 5000, 1, 5000},
            {1, 30, -1, 1, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << int(c.initial) << "/" << c.timeout_ms << "/" << c.signal_after);
            sys_sem_t sem = {nullptr};
            ASSERT_EQ(sys_sem_new(&sem, c.initial), ERR_OK);
            const uint32_t start = vorn_get_tick();
            {
                Helper signaller("Signaller", [&] {
                    // Ends at once when no signal is wanted, which leaves the wait to its initial
                    // count or its time-out.
                    if (c.signal_after < 0) return;
                    vorn_delay_tick(uint32_t(c.signal_after));
                    sys_sem_signal(&sem);
                });
                EXPECT_EQ(sys_arch_sem_wait(&sem, c.timeout_ms), c.result);
                EXPECT_EQ(vorn_get_tick() - start, c.waited);
            }
            // The signaller has been joined by now, so it cannot signal a semaphore that is
            // already freed.
            sys_sem_free(&sem);
        }
    });
}

TEST(LwipGlueSemaphore, TwoSignalsLeaveOneCount) {
    vorn_test_run([] {
        sys_sem_t sem = {nullptr};
        sys_sem_new(&sem, 0);
        sys_sem_signal(&sem);
        // The count does not go above one, so this second signal is lost: the first wait below
        // succeeds and the next one times out.
        sys_sem_signal(&sem);
        EXPECT_EQ(sys_arch_sem_wait(&sem, 10), 1u);
        EXPECT_EQ(sys_arch_sem_wait(&sem, 10), SYS_ARCH_TIMEOUT);
        sys_sem_free(&sem);
    });
}

// The defaults are values that a run of the thread replaces, so a field left unwritten fails its
// check.
struct ThreadSeen {
    void* arg = nullptr;
    std::string name;
    uint32_t stack_size = 0;
    int priority = -1;
    bool ran = false;
};
ThreadSeen g_seen;

// Runs on the new thread and reads its own name, stack size and priority from the inside.
void thread_body(void* arg) {
    g_seen.arg = arg;
    VornThread* self = vorn_thread_get_current();
    g_seen.stack_size = vorn_thread_get_stack_size(self);
    g_seen.priority = int(uxTaskPriorityGet(nullptr));
    g_seen.name = pcTaskGetName(nullptr);
    // Set last, so once it is true the other fields are filled in.
    g_seen.ran = true;
    // Must not end: the port stops the system when an lwIP thread function returns.
    for (;;) vorn_delay_tick(1000);
}

TEST(LwipGlueThread, RunsTheFunctionOnANamedThreadAtNormalPriority) {
    vorn_test_run([] {
        g_seen = ThreadSeen();
        const sys_thread_t handle = sys_thread_new("LwipWorker", thread_body, kSentinel, 2048, 2);
        // An assert, because the checks below follow this pointer.
        ASSERT_NE(handle.thread_handle, nullptr);
        // Gives the new thread its first chance to run before g_seen is read.
        vorn_delay_tick(1);
        EXPECT_TRUE(g_seen.ran);
        EXPECT_EQ(g_seen.arg, kSentinel);
        EXPECT_EQ(g_seen.name, "LwipWorker");
        EXPECT_EQ(g_seen.stack_size, 2048u);
        EXPECT_EQ(g_seen.priority, int(VornThreadPriorityNormal)) << "lwIP's priority is not used";
        EXPECT_EQ(handle.thread_handle->arg, kSentinel);
        EXPECT_EQ(handle.thread_handle->function, thread_body);
        // The thread is sleeping in its loop at this moment, so this state means started and not
        // yet ended, not holding the CPU.
        EXPECT_EQ(vorn_thread_get_state(handle.thread_handle->thread), VornThreadStateRunning);
    });
}

// Does at once what thread_body avoids by looping.
void returning_body(void* arg) {
    (void)arg;
}

// The stop cases, each in a child of its own.
TEST(LwipGlueStops, MisuseAndUnexpectedEndsStopTheSystem) {
    // The trace shows what; body runs in the child, and text must appear in the child's log.
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* text;
    };
    // Static, so the bodies can use them without a capture. Their storage starts zeroed, which
    // makes both handles null.
    static sys_mbox_t mbox;
    static sys_mutex_t mutex;
    const Case cases[] = {
        {"thread function returns",
         [] {
             sys_thread_new("Short", returning_body, nullptr, 1024, 2);
             // The thread needs time to run and return; without the delay the child could finish
             // normally first.
             vorn_delay_tick(10);
         },
         "lwIP thread returned"},
        {"null wrapper", [] { sys_thread_wrapper(nullptr); }, "vorn_check failed"},
        {"second sys_init",
         [] {
             sys_init();
             // The first call is the valid one, so it is the repeat that stops the system.
             sys_init();
         },
         "vorn_check failed"},
        {"mailbox of size 0", [] { sys_mbox_new(&mbox, 0); }, "vorn_check failed"},
        {"post to a mailbox not created",
         [] {
             mbox.mbx = nullptr;
             sys_mbox_post(&mbox, nullptr);
         },
         "vorn_check failed"},
        {"fetch from a null mailbox", [] { sys_arch_mbox_fetch(nullptr, nullptr, 10); }, "vorn_check failed"},
        {"mutex created twice",
         [] {
             mutex.mut = nullptr;
             sys_mutex_new(&mutex);
             // The first call fills in the handle, and creating over a handle that is in use is
             // what must stop.
             sys_mutex_new(&mutex);
         },
         "vorn_check failed"},
        {"null mutex", [] { sys_mutex_lock(nullptr); }, "vorn_check failed"},
        {"protect before sys_init", [] { sys_arch_protect(); }, "vorn_check failed"},
        {"unprotect without protect",
         [] {
             // Done first so that the stop comes from the missing protect and not, as in the case
             // above, from the missing sys_init.
             sys_init();
             sys_arch_unprotect(1);
         },
         "vorn_check failed"},
        // lwIP's own assertion text reaches the crash report.
        {"lwIP assertion", [] { pbuf_free(nullptr); }, "p != NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VornTestDeath death = vorn_test_run_death(c.body);
        EXPECT_EQ(death.status, kCrashStatus) << death.log;
        EXPECT_NE(death.log.find(c.text), std::string::npos) << death.log;
    }
}

TEST(LwipGlueProtect, NestsInOneThreadAndHoldsOffAnother) {
    // sys_init once per process: in a child.
    const VornTestDeath run = vorn_test_run_death([] {
        sys_init();
        // Both calls give 1, so the returned level is no nesting count. Passing this line leaves
        // the protection held twice. Failures in the child end in vorn_crash, because the parent
        // judges it by status and log.
        if (sys_arch_protect() != 1 || sys_arch_protect() != 1) vorn_crash("protect gave another level");
        const uint32_t start = vorn_get_tick();
        uint32_t entered_at = 0;
        {
            Helper other("Other", [&] {
                const sys_prot_t level = sys_arch_protect();
                entered_at = vorn_get_tick() - start;
                sys_arch_unprotect(level);
            });
            vorn_delay_tick(15);
            // Undoes one of the two levels at tick 15, and the other thread must still wait. The
            // second call at tick 30 lets it in, so an entry at 15 would mean that nesting is not
            // counted.
            sys_arch_unprotect(1);
            vorn_delay_tick(15);
            sys_arch_unprotect(1);
        }
        if (entered_at != 30) vorn_crash("protection let the other thread in early");
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST(LwipGlueHeap, RefusesLwipWhenTheSystemHeapRunsLow) {
    const VornTestDeath run = vorn_test_run_death([] {
        sys_init();  // lwIP counts a refusal under its protection
        void* small = mem_malloc(100);
        if (small == nullptr) vorn_crash("a small request was refused");
        mem_free(small);
        // Fill the system heap until its largest free block is just short of
        // a request plus the reserve the port keeps for the rest of the system.
        void* blocks[512];
        int count = 0;
        size_t largest = memmgr_heap_get_max_free_block();
        // Each round takes all but about 7000 bytes of the largest block, for example 43000 out of
        // 50000, until no block above 8192 is left. The limit of 512 keeps the count inside the
        // array.
        while (count < 512 && largest > 8192) {
            blocks[count++] = pvPortMalloc(largest - 7000);
            largest = memmgr_heap_get_max_free_block();
        }
        // 6000 bytes would still fit in a remainder of just under 7000, so the refusal comes from
        // the reserve and not from a lack of space.
        if (mem_malloc(6000) != nullptr) vorn_crash("lwIP got a block out of the reserve");
        for (int i = 0; i < count; ++i) vPortFree(blocks[i]);
        // The same request must now succeed, which shows that the refusal depended on the state of
        // the heap and does not last.
        void* again = mem_malloc(6000);
        if (again == nullptr) vorn_crash("refused after the heap was given back");
        mem_free(again);
    });
    EXPECT_EQ(run.status, 0) << run.log;
}

}  // namespace
