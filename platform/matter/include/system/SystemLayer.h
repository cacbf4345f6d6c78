#pragma once

// The system layer: timers and deferred work of the stack, served by the
// platform (LayerImplVorn on this device). Timers and work run on the Matter
// thread with the stack lock held.

#include <lib/core/CHIPError.h>
#include <lib/support/LambdaBridge.h>
#include <system/SystemClock.h>

namespace chip {
namespace System {

class Layer;

/** A timer's or a work item's function: (the layer, the caller's context). */
using TimerCompleteCallback = void (*)(Layer* aLayer, void* appState);

class Layer {
public:
    Layer() = default;
    virtual ~Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    virtual CHIP_ERROR Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsInitialized() const = 0;

    /** One timer per (callback, context): starting it again replaces it. */
    virtual CHIP_ERROR StartTimer(Clock::Timeout aDelay, TimerCompleteCallback aComplete,
                                  void* aAppState) = 0;
    /** Starts the timer anew only when less than aDelay is left on it (or it is missing). */
    virtual CHIP_ERROR ExtendTimerTo(Clock::Timeout aDelay, TimerCompleteCallback aComplete,
                                     void* aAppState) = 0;
    virtual bool IsTimerActive(TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual Clock::Timeout GetRemainingTime(TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual void CancelTimer(TimerCompleteCallback aComplete, void* aAppState) = 0;
    /** Runs aComplete(this, aAppState) soon on the Matter thread, after the events already queued. */
    virtual CHIP_ERROR ScheduleWork(TimerCompleteCallback aComplete, void* aAppState) = 0;

    /** Runs lambda on the Matter thread (through the platform's event queue). */
    template <typename Lambda>
    CHIP_ERROR ScheduleLambda(const Lambda& lambda);

private:
    CHIP_ERROR ScheduleLambdaBridge(LambdaBridge&& bridge);
};

/** The platform's hooks the system layer reaches the event loop with. */
class PlatformEventing {
public:
    /** Posts a lambda event to the platform's event queue. */
    static CHIP_ERROR ScheduleLambdaBridge(Layer& aLayer, LambdaBridge&& bridge);
    /** Arms the platform's single deadline for the layer's earliest timer. */
    static CHIP_ERROR StartTimer(Layer& aLayer, Clock::Timeout aTimeout);
};

template <typename Lambda>
CHIP_ERROR Layer::ScheduleLambda(const Lambda& lambda) {
    LambdaBridge bridge;
    bridge.Initialize(lambda);
    return ScheduleLambdaBridge(static_cast<LambdaBridge&&>(bridge));
}

inline CHIP_ERROR Layer::ScheduleLambdaBridge(LambdaBridge&& bridge) {
    return PlatformEventing::ScheduleLambdaBridge(*this, static_cast<LambdaBridge&&>(bridge));
}

}  // namespace System
}  // namespace chip
