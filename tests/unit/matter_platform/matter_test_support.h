#pragma once

// Fixtures of the Matter platform-layer tests: fakes of what the platform
// start calls beyond the platform manager, the system layer and the clock
// (each records its call and returns a chosen error), a runner that gives
// every test a fresh process (the layer's objects are singletons), and a
// "MatterSrv" thread that starts the stack and runs its event loop.

#include <stdint.h>

#include <functional>
#include <string>

#include <lib/core/CHIPError.h>

#include "thread.h"
#include "vorn_test.h"

/** Adds a call to g_fake_calls. */
void matter_fake_record(const char* call);

/** What the fakes did, in order, as "kvs config ..." (space-separated). */
extern std::string g_fake_calls;

/** The error each fake returns; 0 by default. */
struct FakeErrors {
    uint32_t kvs = 0;
    uint32_t drbg = 0;
    uint32_t config = 0;
    uint32_t udp = 0;
    uint32_t connectivity = 0;
    uint32_t get_operational_hours = 0;
};
extern FakeErrors g_fake_errors;

/** The fake configuration manager's stored operational hours. */
extern uint32_t g_fake_operational_hours;
/** Types of the events the connectivity manager's hook saw, as "0x8000 ...". */
extern std::string g_fake_platform_events;

/** Runs body on a fresh virtual CPU in a child process; the test fails when a check inside failed
 * or the child did not end cleanly. */
void matter_test_run(const std::function<void()>& body, const VornTestOptions& options = VornTestOptions());

/** Runs body in a child; true when it crashed with every text of texts in its crash report. */
bool matter_test_crashed_with(const std::function<void()>& body, std::initializer_list<const char*> texts,
                              std::string* log = nullptr);

/** A runtime thread running body once, started at construction; the destructor joins and frees it. */
class TestThread {
public:
    TestThread(const char* name, uint32_t priority, std::function<void()> body, uint32_t stack = 8192);
    ~TestThread();
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    VornThread* thread() const {
        return thread_;
    }
    bool done() const {
        return done_;
    }

private:
    static int32_t entry(void* self);

    std::function<void()> body_;
    VornThread* thread_;
    volatile bool done_ = false;
};

/** The stack's start on a "MatterSrv" thread (priority Normal), then its event loop for ever. */
class MatterThread {
public:
    /** With hold_loop the thread waits after the start until start_loop(). */
    explicit MatterThread(bool hold_loop = false);
    ~MatterThread() = default;

    /** The start's result; valid once started() is true. */
    CHIP_ERROR init_result() const {
        return CHIP_ERROR(init_result_);
    }
    bool started() const {
        return started_;
    }
    VornThread* thread() const {
        return thread_;
    }
    void start_loop() {
        hold_loop_ = false;
    }

private:
    static int32_t entry(void* self);

    VornThread* thread_;
    volatile bool hold_loop_;
    volatile bool started_ = false;
    volatile uint32_t init_result_ = 0;
};

/** Runs fn with the stack lock held (from any thread). */
void with_stack_lock(const std::function<void()>& fn);

/** Runs fn on the Matter thread (ScheduleWork) and waits until it has run. */
void on_matter_thread(const std::function<void()>& fn);
