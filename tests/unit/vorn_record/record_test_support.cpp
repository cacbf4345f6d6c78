/*
 * Runs a std::function as a runtime thread, in handler mode or in a child expected to crash;
 * threads reach their body through the self pointer given to entry.
 */
#include "record_test_support.h"

#include "vcpu/vcpu.h"

TestThread::TestThread(const char* name, uint32_t priority, std::function<void()> body)
    : body_(std::move(body)), thread_(vorn_thread_alloc_ex(name, 4096, entry, this)) {
    // The thread starts last, once body_ and done_ are initialised, since entry may use both
    // immediately.
    vorn_thread_set_priority(thread_, priority);
    vorn_thread_start(thread_);
}

TestThread::~TestThread() {
    vorn_thread_join(thread_);
    vorn_thread_free(thread_);
}

int32_t TestThread::entry(void* self) {
    TestThread* thread = static_cast<TestThread*>(self);
    thread->body_();
    thread->done_ = true;
    return 0;
}

void isr_run(const std::function<void()>& fn) {
    vorn_test_run_in_interrupt(fn, 62);
}

bool crashed_with(const std::function<void()>& body, const char* text, std::string* log) {
    VornTestDeath death = vorn_test_run_death(body);
    // Copied before the verdict, so a caller can print it when the check fails.
    if (log != nullptr) *log = death.log;
    return death.status == 3 && death.log.find("[CRASH]") != std::string::npos &&
           death.log.find(text) != std::string::npos;
}
