/*
 * Runs a test body on a runtime thread: the constructor starts it, the static entry calls the
 * stored body, and two helpers wrap such a thread in a whole test run, in this process or in a
 * child.
 */
#include "test_thread.h"

#include <gtest/gtest.h>

#include <iostream>

TestThread::TestThread(const char* name, std::function<void()> body, uint32_t stack_size)
    : body_(std::move(body)) {
    thread_ = vorn_thread_alloc_ex(name, stack_size, entry, this);
    vorn_thread_start(thread_);
}

TestThread::~TestThread() {
    join();
    vorn_thread_free(thread_);
}

void TestThread::join() {
    // An explicit join is followed by the destructor's, which returns here, so the runtime joins
    // the thread once.
    if (joined_) return;
    vorn_thread_join(thread_);
    joined_ = true;
}

int32_t TestThread::entry(void* self) {
    TestThread* thread = static_cast<TestThread*>(self);
    thread->body_();
    // Set after the body has returned, so finished() stays false while it blocks.
    thread->finished_ = true;
    return 0;
}

void test_thread_run(const std::function<void()>& body, uint32_t stack_size) {
    vorn_test_run([&] {
        TestThread thread("Body", body, stack_size);
        thread.join();
    });
    // A runtime thread's printf goes to its standard output, the log: so do
    // the failure reports of checks made in the body.
    if (::testing::Test::HasFailure()) std::cerr << vorn_test_log() << std::endl;
}

VornTestDeath test_thread_run_death(const std::function<void()>& body, uint32_t stack_size) {
    return vorn_test_run_death([&] {
        TestThread thread("Body", body, stack_size);
        thread.join();
    });
}
