#pragma once

// The platform manager on the vorn runtime: the event queue, the stack lock,
// the event loop and the hand-off of the system layer's earliest deadline.
// A template over the final class, beneath it the stack's generic part.
//
// The loop holds the stack lock at all times except while it waits on the
// queue, so every event is dispatched and every timer fired with it held.

#include <string.h>

#include <atomic>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "message_queue.h"
#include "mutex.h"
#include "thread.h"

#include <lib/support/CodeUtils.h>
#include <platform/LockTracker.h>
#include <platform/internal/GenericPlatformManagerImpl.h>
#include <platform/hlx/SystemLayerImplVorn.h>

namespace chip {
namespace DeviceLayer {
namespace Internal {

template <class ImplClass>
class GenericPlatformManagerImpl_Vorn : public GenericPlatformManagerImpl<ImplClass> {
public:
    /** Events the queue holds; a post waits at most kPostTimeoutTicks for room. */
    static constexpr uint32_t kEventQueueLength = 64;
    static constexpr uint32_t kPostTimeoutTicks = 1;

protected:
    TimeOut_t mNextTimerBaseTime;  // kernel time-out state when the deadline was armed
    TickType_t
        mNextTimerDurationTicks;  // ticks from mNextTimerBaseTime to the deadline (rewritten as it runs)
    bool mChipTimerActive;        // a deadline is armed
    VornThread* mEventLoopTask = nullptr;  // the thread that started the stack and runs the loop
    VornMutex* mChipStackLock = nullptr;   // the stack lock, not recursive
    VornMessageQueue* mChipEventQueue = nullptr;
    std::atomic<bool> mShouldRunEventLoop{false};

    /** The vorn part of the start; then the stack's generic start. */
    CHIP_ERROR _InitChipStack() {
        vTaskSetTimeOutState(&mNextTimerBaseTime);
        mNextTimerDurationTicks = 0;
        mChipTimerActive = false;

        // The loop thread is the one that starts the stack; the lock checks compare against it.
        mEventLoopTask = vorn_thread_get_current();
        vorn_check(mEventLoopTask != nullptr);

        if (mChipStackLock == nullptr) mChipStackLock = vorn_mutex_alloc(VornMutexTypeNormal);
        if (mChipEventQueue != nullptr) {
            vorn_message_queue_reset(mChipEventQueue);
        } else {
            mChipEventQueue = vorn_message_queue_alloc(kEventQueueLength, sizeof(ChipDeviceEvent));
        }
        mShouldRunEventLoop.store(false);

        return GenericPlatformManagerImpl<ImplClass>::_InitChipStack();
    }

    void _LockChipStack() {
        vorn_check(mChipStackLock != nullptr);
        // The lock is not recursive: taking it again would wait for ever on oneself.
        vorn_check(vorn_mutex_get_owner(mChipStackLock) != vorn_thread_get_current_id());
        vorn_check(vorn_mutex_acquire(mChipStackLock, VornWaitForever) == VornStatusOk);
    }

    void _UnlockChipStack() {
        vorn_check(mChipStackLock != nullptr);
        vorn_check(vorn_mutex_release(mChipStackLock) == VornStatusOk);
    }

    /** True before the stack has a loop thread or a lock (start-up runs single-threaded), else
     * whether the caller holds the lock. */
    bool _IsChipStackLockedByCurrentThread() const {
        if (mEventLoopTask == nullptr || mChipStackLock == nullptr) return true;
        // By id, not by VornThread: a kernel task without a VornThread must not count as the
        // holder of a free lock (both would be null).
        return vorn_mutex_get_owner(mChipStackLock) == vorn_thread_get_current_id();
    }

    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) {
        if (mChipEventQueue == nullptr) return CHIP_ERROR_INTERNAL;
        VornStatus status = vorn_message_queue_put(mChipEventQueue, event, kPostTimeoutTicks);
        if (status != VornStatusOk) {
            ChipLogError(DeviceLayer, "Failed to post event to CHIP Platform event queue");
            return CHIP_ERROR_OS(static_cast<uint32_t>(status));
        }
        return CHIP_NO_ERROR;
    }

    /** There is no separate background queue. */
    CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event) {
        return _PostEvent(event);
    }

    void _RunEventLoop() {
        _LockChipStack();

        bool expected = false;
        if (!mShouldRunEventLoop.compare_exchange_strong(expected, true)) {
            ChipLogError(DeviceLayer, "Error trying to run the event loop while it is already running");
            _UnlockChipStack();
            return;
        }

        while (mShouldRunEventLoop.load()) {
            uint32_t waitTicks = NextWaitTicks();

            ChipDeviceEvent event;
            _UnlockChipStack();
            VornStatus status = vorn_message_queue_get(mChipEventQueue, &event, waitTicks);
            _LockChipStack();

            // Everything queued so far is dispatched in one go before the timers are looked at again.
            while (status == VornStatusOk) {
                Impl()->_DispatchEvent(&event);
                status = vorn_message_queue_get(mChipEventQueue, &event, 0);
            }
        }

        _UnlockChipStack();
    }

    /** Arms the single deadline; called by the system layer with the stack lock held. */
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout delay) {
        // The deadline is shared with the loop, which reads it under the lock: a caller without
        // the lock would race it.
        assertChipStackLockedByCurrentThread();
        mChipTimerActive = true;
        vTaskSetTimeOutState(&mNextTimerBaseTime);
        mNextTimerDurationTicks = static_cast<TickType_t>(delay.count());  // 1 tick per ms
        // The kernel reads the all-ones count as "never"; the longest delay stays a deadline.
        if (mNextTimerDurationTicks == portMAX_DELAY) mNextTimerDurationTicks = portMAX_DELAY - 1;

        // A loop waiting on the queue must recompute its wait; from the loop thread itself it
        // recomputes before it waits again.
        if (vorn_thread_get_current() != mEventLoopTask) {
            ChipDeviceEvent noop;
            memset(&noop, 0, sizeof noop);
            noop.Type = DeviceEventType::kNoOp;
            return _PostEvent(&noop);
        }
        return CHIP_NO_ERROR;
    }

private:
    ImplClass* Impl() {
        return static_cast<ImplClass*>(this);
    }

    /** How long the loop may wait for an event: for ever without a deadline, 0 after a timer pass
     * (its callbacks may have queued work), else the ticks left. */
    uint32_t NextWaitTicks() {
        if (!mChipTimerActive) return VornWaitForever;
        if (xTaskCheckForTimeOut(&mNextTimerBaseTime, &mNextTimerDurationTicks) == pdTRUE) {
            mChipTimerActive = false;
            CHIP_ERROR err = System::SystemLayerImpl().HandlePlatformTimer();
            if (err != CHIP_NO_ERROR) {
                ChipLogError(DeviceLayer, "Error handling CHIP timers: %" CHIP_ERROR_FORMAT, err.Format());
            }
            return 0;
        }
        return mNextTimerDurationTicks;
    }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
