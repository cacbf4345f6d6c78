#pragma once

// Helpers shared by the synchronisation and messaging tests: a handler-mode
// runner, helper kernel tasks, and a recorder of event-loop notifications.

#include <stdint.h>

#include <functional>

#include "FreeRTOS.h"
#include "task.h"

#include "event_loop_link.h"
#include "vorn_test.h"

/** vorn_test_run with the recorder cleared first. */
void sync_test_run(const std::function<void()>& body);
/** vorn_test_run_death; the caller checks status and log. */
VornTestDeath sync_test_death(const std::function<void()>& body);

/** Runs fn in handler mode, on an interrupt line at level 6 (below the
 * kernel's ceiling, so the kernel's interrupt forms are allowed). Returns
 * after the handler and any context switch it asked for. */
void isr_run(const std::function<void()>& fn);

/** A raw kernel task (no runtime thread object) running body once. It stays
 * suspended after body returns; the destructor deletes it whatever its
 * state, so declare it after everything body uses. */
class TestTask {
public:
    TestTask(const char* name, uint32_t priority, std::function<void()> body);
    ~TestTask();
    TestTask(const TestTask&) = delete;
    TestTask& operator=(const TestTask&) = delete;

    bool done() const {
        return done_;
    }
    TaskHandle_t handle() const {
        return handle_;
    }
    /** Sleeps a tick at a time until body has returned; false after limit ticks. */
    bool join(uint32_t limit = 1000);

private:
    static void entry(void* self);

    StaticTask_t tcb_;
    StackType_t stack_[1024];
    std::function<void()> body_;
    volatile bool done_ = false;
    TaskHandle_t handle_ = nullptr;
};

/** Notifications seen since the run started, for one link (null: any). */
int notify_count(const VornEventLoopLink* link, VornEventLoopEvent event);

/** Called at every notification, as the object makes it; null for none.
 * sync_test_run clears it. */
void set_notify_probe(std::function<void(VornEventLoopEvent event)> probe);

/** Stand-in for an event-loop item, to make a link look subscribed. */
VornEventLoopItem* fake_item(void);
