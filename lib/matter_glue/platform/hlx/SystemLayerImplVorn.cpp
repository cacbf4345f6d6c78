// The system layer's timers and deferred work.

#include <platform/hlx/SystemLayerImplVorn.h>

#include <lib/support/NoDestructor.h>
#include <lib/support/CodeUtils.h>
#include <platform/LockTracker.h>
#include <platform/internal/GenericPlatformManagerImpl.h>

namespace chip {
namespace System {

// Never destroyed: the layer lives as long as the firmware, and a destructor run at exit would find it
// initialised.
LayerImplVorn& SystemLayerImpl() {
    // Built on the first call, so code that runs during static construction can already use it.
    static NoDestructor<LayerImplVorn> layer;
    return *layer;
}

LayerImplVorn::~LayerImplVorn() {
    // Destroy fails on a layer that is still initialised, so Shutdown must come before destruction
    // or the firmware halts here.
    VerifyOrDie(mLayerState.Destroy());
}

CHIP_ERROR LayerImplVorn::Init() {
    // Succeeds only from the uninitialised state: a second Init without a Shutdown between them is
    // refused.
    VerifyOrReturnError(mLayerState.SetInitializing(), CHIP_ERROR_INCORRECT_STATE);
    RegisterLwIPErrorFormatter();
    mLayerState.SetInitialized();
    return CHIP_NO_ERROR;
}

void LayerImplVorn::Shutdown() {
    mLayerState.ResetFromInitialized();
}

bool LayerImplVorn::IsInitialized() const {
    return mLayerState.IsInitialized();
}

// A repeated start replaces the pending timer. Add returns the earliest node, so the deadline
// moves only when the new timer comes first: with timers due at 500 and 900, one due at 700 leaves
// it alone, one due at 300 rearms it.
CHIP_ERROR LayerImplVorn::StartTimer(Clock::Timeout aDelay, TimerCompleteCallback aComplete,
                                     void* aAppState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(mLayerState.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);

    // One timer per (callback, context).
    CancelTimer(aComplete, aAppState);

    Clock::Timestamp awakenTime = SystemClock().GetMonotonicTimestamp() + aDelay;
    TimerList::Node* timer = mTimerPool.Create(*this, awakenTime, aComplete, aAppState);
    VerifyOrReturnError(timer != nullptr, CHIP_ERROR_NO_MEMORY);

    // Callbacks of an expiry pass may start timers; the pass arms the deadline once it is done.
    if (mTimerList.Add(timer) == timer && !mHandlingTimerComplete) {
        (void)StartPlatformTimer(aDelay);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR LayerImplVorn::ExtendTimerTo(Clock::Timeout aDelay, TimerCompleteCallback aComplete,
                                        void* aAppState) {
    // With a zero delay the comparison below could never hold, and the call would report success
    // without starting anything.
    VerifyOrReturnError(aDelay.count() > 0, CHIP_ERROR_INVALID_ARGUMENT);
    assertChipStackLockedByCurrentThread();
    // Only ever lengthens: with 300 ms left, a request for 500 restarts the timer and one for 200
    // changes nothing. A missing timer has 0 left, so it is started.
    if (GetRemainingTime(aComplete, aAppState) < aDelay) return StartTimer(aDelay, aComplete, aAppState);
    return CHIP_NO_ERROR;
}

bool LayerImplVorn::IsTimerActive(TimerCompleteCallback aComplete, void* aAppState) {
    return GetRemainingTime(aComplete, aAppState) > Clock::kZero;
}

Clock::Timeout LayerImplVorn::GetRemainingTime(TimerCompleteCallback aComplete, void* aAppState) {
    TimerList::Node* timer = mTimerList.GetTimer(aComplete, aAppState);
    if (timer == nullptr) return Clock::Timeout(0);
    Clock::Timestamp now = SystemClock().GetMonotonicTimestamp();
    // Timestamps are unsigned, so subtracting past an overdue time would wrap to a huge delay.
    if (timer->AwakenTime() <= now) return Clock::Timeout(0);
    return std::chrono::duration_cast<Clock::Timeout>(timer->AwakenTime() - now);
}

// The platform deadline stays armed even if the earliest timer goes; that pass then finds nothing
// due and rearms for the next one.
void LayerImplVorn::CancelTimer(TimerCompleteCallback aComplete, void* aAppState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturn(mLayerState.IsInitialized());
    TimerList::Node* timer = mTimerList.Remove(aComplete, aAppState);
    if (timer != nullptr) mTimerPool.Release(timer);
}

CHIP_ERROR LayerImplVorn::ScheduleWork(TimerCompleteCallback aComplete, void* aAppState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(mLayerState.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);

    // The node only holds the work until it runs: it counts against the pool, not the list.
    TimerList::Node* timer =
        mTimerPool.Create(*this, SystemClock().GetMonotonicTimestamp(), aComplete, aAppState);
    VerifyOrReturnError(timer != nullptr, CHIP_ERROR_NO_MEMORY);

    TimerPool<TimerList::Node>* pool = &mTimerPool;
    CHIP_ERROR err = ScheduleLambda([pool, timer] { pool->Invoke(timer); });
    // Invoke gives the node back when the work runs; if posting failed it never will, so it is
    // released here.
    if (err != CHIP_NO_ERROR) mTimerPool.Release(timer);
    return err;
}

CHIP_ERROR LayerImplVorn::StartPlatformTimer(Clock::Timeout aDelay) {
    VerifyOrReturnError(mLayerState.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    return PlatformEventing::StartTimer(*this, aDelay);
}

CHIP_ERROR LayerImplVorn::HandlePlatformTimer() {
    VerifyOrReturnError(mLayerState.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);

    // Due at or before now.
    const Clock::Timestamp limit = SystemClock().GetMonotonicTimestamp() + Clock::Milliseconds64(1);
    // The limit is fixed before the loop, but a callback that restarts itself with delay 0 within
    // the same millisecond is still due, so the cap is what ends the pass.
    for (unsigned fired = 0; fired < kMaxTimersPerPass; fired++) {
        TimerList::Node* timer = mTimerList.PopIfEarlier(limit);
        if (timer == nullptr) break;
        mHandlingTimerComplete = true;
        // Invoke releases the node before calling back, so a callback can restart its timer even
        // when the pool was full.
        mTimerPool.Invoke(timer);
        mHandlingTimerComplete = false;
    }

    TimerList::Node* earliest = mTimerList.Earliest();
    if (earliest != nullptr) {
        const Clock::Timestamp now = SystemClock().GetMonotonicTimestamp();
        Clock::Timeout delay(0);
        // Timers left over by the cap, or come due during the callbacks, keep delay 0 and get
        // another pass promptly.
        if (earliest->AwakenTime() > now) {
            delay = std::chrono::duration_cast<Clock::Timeout>(earliest->AwakenTime() - now);
        }
        (void)StartPlatformTimer(delay);
    }
    return CHIP_NO_ERROR;
}

}  // namespace System

namespace DeviceLayer {
System::Layer& SystemLayer() {
    return System::SystemLayerImpl();
}
}  // namespace DeviceLayer

}  // namespace chip
