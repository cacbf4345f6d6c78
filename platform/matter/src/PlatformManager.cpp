// The platform manager's operations that are not pure dispatch, and the
// platform's eventing hooks of the system layer.

#include <string.h>

#include <lib/support/CodeUtils.h>
#include <platform/LockTracker.h>
#include <platform/PlatformManager.h>
#include <system/SystemLayer.h>

namespace chip {
namespace DeviceLayer {

void PlatformManager::PostEventOrDie(const ChipDeviceEvent* event) {
    CHIP_ERROR status = PostEvent(event);
    VerifyOrDieWithMsg(status == CHIP_NO_ERROR, DeviceLayer, "Failed to post event %u: %s",
                       static_cast<unsigned>(event->Type), ErrorStr(status));
}

}  // namespace DeviceLayer

namespace System {

CHIP_ERROR PlatformEventing::ScheduleLambdaBridge(Layer& aLayer, LambdaBridge&& bridge) {
    (void)aLayer;
    DeviceLayer::ChipDeviceEvent event;
    memset(&event, 0, sizeof event);
    event.Type = DeviceLayer::DeviceEventType::kChipLambdaEvent;
    event.LambdaEvent = bridge;
    return DeviceLayer::PlatformMgr().PostEvent(&event);
}

CHIP_ERROR PlatformEventing::StartTimer(Layer& aLayer, Clock::Timeout aTimeout) {
    (void)aLayer;
    return DeviceLayer::PlatformMgr().StartChipTimer(aTimeout);
}

}  // namespace System

namespace Platform {
namespace Internal {

void AssertChipStackLockedByCurrentThread(const char* file, int line) {
    if (!DeviceLayer::PlatformMgr().IsChipStackLockedByCurrentThread()) {
        ChipLogError(DeviceLayer, "Chip stack locking error at '%s:%d'. Code is unsafe/racy", file, line);
        chipAbort();
    }
}

}  // namespace Internal
}  // namespace Platform
}  // namespace chip
