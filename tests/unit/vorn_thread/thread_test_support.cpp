/*
 * Wraps a std::function in a runtime thread whose entry gets the BodyThread itself as context, and
 * adds small runners for interrupt and crash tests on top of the vorn_test helpers.
 */
#include "thread_test_support.h"

#include "FreeRTOS.h"
#include "task.h"

#include "vcpu/vcpu.h"

BodyThread::BodyThread(const char* name, uint32_t priority, std::function<void()> body, uint32_t stack_size)
    : body_(std::move(body)), thread_(vorn_thread_alloc_ex(name, stack_size, entry, this)) {
    vorn_thread_set_priority(thread_, priority);
}

BodyThread::~BodyThread() {
    // The thread reaches body_ through this object, so a started thread must end before the
    // members go away.
    if (started_) join();
    vorn_thread_free(thread_);
}

void BodyThread::start() {
    started_ = true;
    vorn_thread_start(thread_);
}

void BodyThread::join() {
    vorn_thread_join(thread_);
    // Keeps the destructor from joining a second time.
    started_ = false;
}

int32_t BodyThread::entry(void* self) {
    static_cast<BodyThread*>(self)->body_();
    return 0;
}

void run_in_thread(const std::function<void()>& body, uint32_t priority) {
    // The wait promised to callers happens in this object's destructor, on return.
    BodyThread thread("Worker", priority, body);
    thread.start();
}

void isr_run(const std::function<void()>& fn) {
    vorn_test_run_in_interrupt(fn, 61);
}

std::string current_task_name() {
    return pcTaskGetName(nullptr);
}

bool crashed_with(const std::function<void()>& body, const char* text, std::string* log,
                  const VornTestOptions& options) {
    VornTestDeath death = vorn_test_run_death(body, options);
    if (log != nullptr) *log = death.log;
    return death.status == 3 && death.log.find(text) != std::string::npos &&
           death.log.find("[CRASH]") != std::string::npos;
}
