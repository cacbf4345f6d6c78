#pragma once

// The system layer on the vorn runtime: the stack's timers in a fixed pool
// and a list sorted by due time, of which only the earliest is handed to
// the platform manager's event loop as its one deadline. Everything here
// runs with the stack lock held (the expiry pass runs on the event loop).

#include <lib/support/ObjectLifeCycle.h>
#include <system/SystemLayer.h>
#include <system/SystemTimer.h>

namespace chip {
namespace System {

class LayerImplVorn : public Layer {
public:
    /** Due timers an expiry pass fires at most, so that queued events are not starved. */
    static constexpr unsigned kMaxTimersPerPass = CHIP_SYSTEM_CONFIG_NUM_TIMERS;

    LayerImplVorn() = default;
    ~LayerImplVorn() override;

    CHIP_ERROR Init() override;
    void Shutdown() override;
    bool IsInitialized() const override;
    CHIP_ERROR StartTimer(Clock::Timeout aDelay, TimerCompleteCallback aComplete, void* aAppState) override;
    CHIP_ERROR ExtendTimerTo(Clock::Timeout aDelay, TimerCompleteCallback aComplete,
                             void* aAppState) override;
    bool IsTimerActive(TimerCompleteCallback aComplete, void* aAppState) override;
    Clock::Timeout GetRemainingTime(TimerCompleteCallback aComplete, void* aAppState) override;
    void CancelTimer(TimerCompleteCallback aComplete, void* aAppState) override;
    CHIP_ERROR ScheduleWork(TimerCompleteCallback aComplete, void* aAppState) override;

    /** Hands the delay to the platform manager's deadline; 0x03 when not initialised. */
    CHIP_ERROR StartPlatformTimer(Clock::Timeout aDelay);
    /** The expiry pass, called by the event loop when the deadline has come. */
    CHIP_ERROR HandlePlatformTimer();

private:
    TimerPool<TimerList::Node> mTimerPool;
    TimerList mTimerList;
    bool mHandlingTimerComplete = false;
    ObjectLifeCycle mLayerState;
};

/** The device's one system layer. */
LayerImplVorn& SystemLayerImpl();

}  // namespace System
}  // namespace chip
