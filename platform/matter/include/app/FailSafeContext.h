#pragma once

// The commissioning fail-safe: armed for a fabric for a number of seconds on
// the system layer; its expiry posts FailSafeTimerExpired (0x8010).

#include <lib/core/CHIPError.h>
#include <lib/core/DataModelTypes.h>
#include <system/SystemClock.h>
#include <system/SystemLayer.h>

namespace chip {
namespace app {

class FailSafeContext {
public:
    /** Arms (or re-arms) the fail-safe; 0 seconds disarms it. */
    CHIP_ERROR ArmFailSafe(FabricIndex accessingFabricIndex, System::Clock::Seconds16 expiryLength);
    void DisarmFailSafe();
    /** Runs the expiry now, as the timer would. */
    void ForceFailSafeTimerExpiry();

    bool IsFailSafeArmed() const {
        return mFailSafeArmed;
    }
    FabricIndex GetFabricIndex() const {
        return mFabricIndex;
    }
    void SetAddNocCommandInvoked(FabricIndex fabricIndex) {
        mAddNocCommandHasBeenInvoked = true;
        mFabricIndex = fabricIndex;
    }

private:
    static void HandleArmFailSafeTimer(System::Layer* layer, void* aAppState);
    void FailSafeTimerExpired();

    bool mFailSafeArmed = false;
    bool mAddNocCommandHasBeenInvoked = false;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
};

}  // namespace app
}  // namespace chip
