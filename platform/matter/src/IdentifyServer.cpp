// The Identify server: IdentifyTime counts down once a second on the
// system layer, with the application's start and stop hooks.

#include <app/clusters/identify-server/identify-server.h>

#include <app-common/zap-generated/attributes/Accessors.h>
#include <app-common/zap-generated/ids/Attributes.h>
#include <app-common/zap-generated/ids/Clusters.h>
#include <app/util/af.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CHIPDeviceLayer.h>
#include "check.h"

using namespace chip;
namespace IdentifyCluster = chip::app::Clusters::Identify;

namespace {

// Counts IdentifyTime down to zero for endpoints that have an Identify object, calling the
// application's start hook when a countdown begins and its stop hook when it ends. Objects link
// themselves into one global list on construction and leave it on destruction, and the attribute
// accessors look them up there by endpoint. An attribute write and the one-second tick both go
// through SetIdentifyTime, which handles the timer, the value, the report and the hooks together.
Identify* sIdentifyList = nullptr;
constexpr System::Clock::Timeout kTick{1000};

// The value goes out low byte first whatever the host's byte order: 258 (0x0102) becomes 02 01.
void ReportIdentifyTime(EndpointId endpoint, uint16_t value) {
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    MatterPostAttributeChangeCallback(
        app::ConcreteAttributePath(endpoint, IdentifyCluster::Id,
                                   IdentifyCluster::Attributes::IdentifyTime::Id),
        ZCL_INT16U_ATTRIBUTE_TYPE, sizeof bytes, bytes);
}

}  // namespace

Identify::Identify(EndpointId endpoint, onIdentifyStartCb onIdentifyStart, onIdentifyStopCb onIdentifyStop,
                   IdentifyCluster::IdentifyTypeEnum identifyType, onEffectIdentifierCb onEffectIdentifier,
                   IdentifyCluster::EffectIdentifierEnum effectIdentifier,
                   IdentifyCluster::EffectVariantEnum effectVariant)
    : mEndpoint(endpoint),
      mOnIdentifyStart(onIdentifyStart),
      mOnIdentifyStop(onIdentifyStop),
      mIdentifyType(identifyType),
      mOnEffectIdentifier(onEffectIdentifier),
      mCurrentEffectIdentifier(effectIdentifier),
      mTargetEffectIdentifier(effectIdentifier),
      mEffectVariant(effectVariant) {
    // New objects go to the head of the list, so a second one for the same endpoint would hide the
    // first from Find.
    vorn_check(Find(endpoint) == nullptr);
    mNext = sIdentifyList;
    sIdentifyList = this;
}

Identify::~Identify() {
    // A timer left pending would call OnTick with a pointer to a destroyed object.
    if (DeviceLayer::SystemLayer().IsInitialized()) DeviceLayer::SystemLayer().CancelTimer(OnTick, this);
    // p is the address of the link leading to the current object, so unlinking the head and
    // unlinking a later object are the same assignment.
    for (Identify** p = &sIdentifyList; *p != nullptr; p = &(*p)->mNext) {
        if (*p == this) {
            *p = mNext;
            break;
        }
    }
}

Identify* Identify::Find(EndpointId endpoint) {
    for (Identify* identify = sIdentifyList; identify != nullptr; identify = identify->mNext) {
        if (identify->mEndpoint == endpoint) return identify;
    }
    return nullptr;
}

// Each call with a non-zero time starts the timer for one tick only, and OnTick calls back with
// one second less. SetIdentifyTime(3) on an idle object reports 3 and calls the start hook; the
// ticks then report 2, 1 and 0, and the last one calls the stop hook. A new non-zero time during
// the countdown does not call the start hook again, because mActive is already set.
CHIP_ERROR Identify::SetIdentifyTime(uint16_t seconds) {
    if (seconds > 0) {
        // Comes before any change of state, so a failed start leaves the time and mActive as they
        // were.
        ReturnErrorOnFailure(DeviceLayer::SystemLayer().StartTimer(kTick, OnTick, this));
    } else {
        DeviceLayer::SystemLayer().CancelTimer(OnTick, this);
    }
    const bool changed = mIdentifyTime != seconds;
    mIdentifyTime = seconds;
    if (changed) ReportIdentifyTime(mEndpoint, seconds);
    if (seconds > 0 && !mActive) {
        // Set before the hook runs, so a hook that calls SetIdentifyTime again does not start a
        // second time.
        mActive = true;
        ChipLogProgress(Zcl, "Identify started on endpoint %u for %u s", mEndpoint, seconds);
        if (mOnIdentifyStart != nullptr) mOnIdentifyStart(this);
    } else if (seconds == 0 && mActive) {
        mActive = false;
        ChipLogProgress(Zcl, "Identify stopped on endpoint %u", mEndpoint);
        if (mOnIdentifyStop != nullptr) mOnIdentifyStop(this);
    }
    return CHIP_NO_ERROR;
}

void Identify::OnTick(System::Layer* layer, void* appState) {
    (void)layer;
    Identify* identify = static_cast<Identify*>(appState);
    // Keeps the subtraction below from wrapping 0 round to 65535.
    if (identify->mIdentifyTime == 0) return;
    CHIP_ERROR err = identify->SetIdentifyTime(static_cast<uint16_t>(identify->mIdentifyTime - 1));
    if (err != CHIP_NO_ERROR) {
        // No timer for the next second: stop now rather than blink for ever.
        ChipLogError(Zcl, "Identify countdown failed: %" CHIP_ERROR_FORMAT, err.Format());
        (void)identify->SetIdentifyTime(0);
    }
}

namespace chip {
namespace app {
namespace Clusters {
namespace Identify {
namespace Attributes {
namespace IdentifyTime {
CHIP_ERROR Get(EndpointId endpoint, uint16_t* value) {
    ::Identify* identify = ::Identify::Find(endpoint);
    VerifyOrReturnError(identify != nullptr && value != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    *value = identify->IdentifyTime();
    return CHIP_NO_ERROR;
}
CHIP_ERROR Set(EndpointId endpoint, uint16_t value) {
    ::Identify* identify = ::Identify::Find(endpoint);
    VerifyOrReturnError(identify != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    return identify->SetIdentifyTime(value);
}
}  // namespace IdentifyTime
}  // namespace Attributes
}  // namespace Identify
}  // namespace Clusters
}  // namespace app
}  // namespace chip
