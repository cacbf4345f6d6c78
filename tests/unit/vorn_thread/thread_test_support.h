#pragma once

// Helpers of the thread tests: runtime threads around a std::function, and a
// handler-mode runner.

#include <stdint.h>

#include <functional>
#include <string>

#include "thread.h"
#include "vorn_test.h"

/** A runtime thread that runs body once. The object is freed by the
 * destructor, which joins first when the thread was started. */
class BodyThread {
public:
    BodyThread(const char* name, uint32_t priority, std::function<void()> body, uint32_t stack_size = 8192);
    ~BodyThread();
    BodyThread(const BodyThread&) = delete;
    BodyThread& operator=(const BodyThread&) = delete;

    void start();
    void join();
    VornThread* thread() const {
        return thread_;
    }
    VornThreadId id() const {
        return vorn_thread_get_id(thread_);
    }

private:
    static int32_t entry(void* self);

    std::function<void()> body_;
    VornThread* thread_;
    bool started_ = false;
};

/** Starts body in a runtime thread and waits until it is Stopped. */
void run_in_thread(const std::function<void()>& body, uint32_t priority = VornThreadPriorityNormal);

/** Runs fn in handler mode on an interrupt line below the kernel's ceiling;
 * returns after the handler and the context switch it asked for. */
void isr_run(const std::function<void()>& fn);

/** The kernel name of the calling task. */
std::string current_task_name();

/** vorn_test_run_death, true when the child crashed with text in its log. */
bool crashed_with(const std::function<void()>& body, const char* text, std::string* log = nullptr,
                  const VornTestOptions& options = VornTestOptions());
