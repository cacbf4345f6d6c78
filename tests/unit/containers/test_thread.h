#pragma once

// A runtime thread that runs a test's body, for the other side of a pipe.

#include <stdint.h>

#include <functional>

#include "thread.h"

class TestThread {
public:
    /** Allocates and starts the thread. */
    TestThread(const char* name, std::function<void()> body, uint32_t stack_size = 8192);
    /** Joins (when not joined yet) and frees the thread. */
    ~TestThread();
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    void join();
    bool finished() const {
        return finished_;
    }

private:
    static int32_t entry(void* self);

    std::function<void()> body_;
    VornThread* thread_;
    volatile bool finished_ = false;
    bool joined_ = false;
};

#include "vorn_test.h"

/** vorn_test_run with body in a runtime thread "Body" (standard streams and
 * event loops need one), joined before the run ends. */
void test_thread_run(const std::function<void()>& body, uint32_t stack_size = 16384);
/** The same in a child process, for cases that crash. */
VornTestDeath test_thread_run_death(const std::function<void()>& body, uint32_t stack_size = 16384);
