/*
 * Records the event-loop notifications the objects under test make, and runs test bodies, handler
 * code and helper kernel tasks for them. The notify function appends to one shared array, which
 * notify_count scans and sync_test_run empties before each body. A probe, when set, sees the same
 * calls live, while the notifying object is still in the middle of its work.
 */
#include "sync_test_support.h"

#include <string.h>

#include <utility>

#include "vcpu/vcpu.h"

// ---------------------------------------------------------------- notifications
// Replaces the runtime's default notify, so the tests see every call the
// objects make without an event loop.

namespace {

struct NotifyRecord {
    const VornEventLoopLink* link;
    VornEventLoopEvent event;
};

constexpr int kNotifyCapacity = 256;
NotifyRecord notify_records[kNotifyCapacity];
volatile int notify_used = 0;
int fake_item_storage;
std::function<void(VornEventLoopEvent)> notify_probe;

}  // namespace

extern "C" void vorn_event_loop_link_notify(VornEventLoopLink* link, VornEventLoopEvent event) {
    // After 256 records further notifications are no longer stored but still reach the probe, so a
    // count is exact only up to that number.
    if (notify_used < kNotifyCapacity) {
        notify_records[notify_used] = {link, event};
        notify_used = notify_used + 1;
    }
    if (notify_probe) notify_probe(event);
}

void set_notify_probe(std::function<void(VornEventLoopEvent event)> probe) {
    notify_probe = std::move(probe);
}

int notify_count(const VornEventLoopLink* link, VornEventLoopEvent event) {
    int count = 0;
    for (int i = 0; i < notify_used; ++i) {
        if ((link == nullptr || notify_records[i].link == link) && notify_records[i].event == event) ++count;
    }
    return count;
}

VornEventLoopItem* fake_item(void) {
    return reinterpret_cast<VornEventLoopItem*>(&fake_item_storage);
}

// ---------------------------------------------------------------- runs

void sync_test_run(const std::function<void()>& body) {
    vorn_test_run([&] {
        notify_used = 0;
        // A probe may capture locals of an earlier run, so it is dropped before body can cause a
        // notification.
        notify_probe = nullptr;
        body();
    });
}

VornTestDeath sync_test_death(const std::function<void()>& body) {
    return vorn_test_run_death(body);
}

// ---------------------------------------------------------------- handler mode

void isr_run(const std::function<void()>& fn) {
    vorn_test_run_in_interrupt(fn, 60);
}

// ---------------------------------------------------------------- helper tasks

TestTask::TestTask(const char* name, uint32_t priority, std::function<void()> body) : body_(std::move(body)) {
    memset(&tcb_, 0, sizeof(tcb_));
    handle_ =
        xTaskCreateStatic(entry, name, sizeof(stack_) / sizeof(stack_[0]), this, priority, stack_, &tcb_);
}

TestTask::~TestTask() {
    vTaskDelete(handle_);
}

bool TestTask::join(uint32_t limit) {
    // done_ is tested before each sleep, so a finished task costs no tick and a limit of 0 just
    // reports the current state.
    for (uint32_t i = 0; i < limit && !done_; ++i) vTaskDelay(1);
    return done_;
}

void TestTask::entry(void* self) {
    TestTask* task = static_cast<TestTask*>(self);
    task->body_();
    task->done_ = true;
    // A FreeRTOS task function must not return, so the task parks here until the destructor
    // deletes it; the loop suspends it again if something resumes it.
    for (;;) vTaskSuspend(nullptr);
}
