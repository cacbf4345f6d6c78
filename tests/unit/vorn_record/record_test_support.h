#pragma once

// Helpers of the record, hub and state-cell tests: runtime threads around a
// std::function, a handler-mode runner and a crash check.

#include <stdint.h>

#include <functional>
#include <string>

#include "thread.h"
#include "vorn_test.h"

/** A runtime thread running body once, started at construction. The
 * destructor joins and frees it. */
class TestThread {
public:
    TestThread(const char* name, uint32_t priority, std::function<void()> body);
    ~TestThread();
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    bool done() const {
        return done_;
    }
    VornThreadId id() const {
        return vorn_thread_get_id(thread_);
    }

private:
    static int32_t entry(void* self);

    std::function<void()> body_;
    VornThread* thread_;
    volatile bool done_ = false;
};

/** Runs fn in handler mode, on an interrupt line below the kernel's ceiling. */
void isr_run(const std::function<void()>& fn);

/** Runs body in a child; true when it crashed with text in its log. */
bool crashed_with(const std::function<void()>& body, const char* text, std::string* log = nullptr);
