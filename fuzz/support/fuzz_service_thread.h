// A service's own thread for the channel targets: the services build their objects (event loops, queues,
// timers) in the thread that will own them, so the harness runs that code, and each message's handling,
// inside one runtime thread it keeps for the whole run and hands work to.
#pragma once

#include <stdint.h>

#include <functional>

#include "event_flag.h"
#include "kernel.h"
#include "thread.h"

class FuzzServiceThread {
public:
    /** Starts the thread (name, stack bytes); call from firmware code. */
    FuzzServiceThread(const char* name, uint32_t stack_size) {
        done_ = vorn_event_flag_alloc();
        thread_ = vorn_thread_alloc_ex(name, stack_size, entry, this);
        vorn_thread_start(thread_);
    }

    /** Runs work in the thread and returns when it is done. */
    void run(const std::function<void()>& work) {
        work_ = &work;
        vorn_thread_flags_set(vorn_thread_get_id(thread_), kGo);
        vorn_event_flag_wait(done_, kDone, VornFlagWaitAny, VornWaitForever);
    }

    VornThread* thread() const {
        return thread_;
    }

private:
    static constexpr uint32_t kGo = 0x40000000u;
    static constexpr uint32_t kDone = 1;

    static int32_t entry(void* context) {
        FuzzServiceThread* self = static_cast<FuzzServiceThread*>(context);
        for (;;) {
            vorn_thread_flags_wait(kGo, VornFlagWaitAny, VornWaitForever);
            (*self->work_)();
            vorn_event_flag_set(self->done_, kDone);
        }
    }

    VornThread* thread_;
    VornEventFlag* done_;
    const std::function<void()>* work_ = nullptr;
};
