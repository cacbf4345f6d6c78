// The commissioning fail-safe on a system-layer timer.

#include <app/FailSafeContext.h>

#include <lib/support/logging/CHIPLogging.h>
#include <platform/CHIPDeviceLayer.h>

namespace chip {
namespace app {

// Runs the commissioning fail-safe: arming starts a system-layer timer and records the accessing
// fabric, and a disarm or an expiry clears that state again. Expiry, whether the timer fires or is
// forced, ends in FailSafeTimerExpired, which posts an event for the rest of the device, while a
// disarm posts nothing. The timer is known by its callback and this object, so starting and
// cancelling must name the same pair.
CHIP_ERROR FailSafeContext::ArmFailSafe(FabricIndex accessingFabricIndex,
                                        System::Clock::Seconds16 expiryLength) {
    if (expiryLength.count() == 0) {
        DisarmFailSafe();
        return CHIP_NO_ERROR;
    }
    // The members change only once the timer has started, so a failed start returns with them
    // untouched.
    ReturnErrorOnFailure(DeviceLayer::SystemLayer().StartTimer(
        std::chrono::duration_cast<System::Clock::Timeout>(expiryLength), HandleArmFailSafeTimer, this));
    mFailSafeArmed = true;
    mFabricIndex = accessingFabricIndex;
    ChipLogProgress(FailSafe, "Fail-safe armed for %u s", static_cast<unsigned>(expiryLength.count()));
    return CHIP_NO_ERROR;
}

void FailSafeContext::DisarmFailSafe() {
    DeviceLayer::SystemLayer().CancelTimer(HandleArmFailSafeTimer, this);
    mFailSafeArmed = false;
    mAddNocCommandHasBeenInvoked = false;
    mFabricIndex = kUndefinedFabricIndex;
}

void FailSafeContext::ForceFailSafeTimerExpiry() {
    if (!mFailSafeArmed) return;
    // Without the cancel, the pending timer would still fire and post a second expiry event.
    DeviceLayer::SystemLayer().CancelTimer(HandleArmFailSafeTimer, this);
    FailSafeTimerExpired();
}

void FailSafeContext::HandleArmFailSafeTimer(System::Layer* layer, void* aAppState) {
    (void)layer;
    static_cast<FailSafeContext*>(aAppState)->FailSafeTimerExpired();
}

void FailSafeContext::FailSafeTimerExpired() {
    DeviceLayer::ChipDeviceEvent event = {};
    event.Type = DeviceLayer::DeviceEventType::kFailSafeTimerExpired;
    // Copied before the reset below, or the event would carry kUndefinedFabricIndex.
    event.FailSafeTimerExpired.fabricIndex = mFabricIndex;
    event.FailSafeTimerExpired.addNocCommandHasBeenInvoked = mAddNocCommandHasBeenInvoked;
    event.FailSafeTimerExpired.updateNocCommandHasBeenInvoked = false;
    mFailSafeArmed = false;
    mAddNocCommandHasBeenInvoked = false;
    mFabricIndex = kUndefinedFabricIndex;
    ChipLogProgress(FailSafe, "Fail-safe timer expired");
    CHIP_ERROR err = DeviceLayer::PlatformMgr().PostEvent(&event);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(FailSafe, "FailSafeTimerExpired not posted: %" CHIP_ERROR_FORMAT, err.Format());
    }
}

}  // namespace app
}  // namespace chip
