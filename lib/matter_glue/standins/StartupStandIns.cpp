// Small stand-ins for what the platform start calls beyond the platform
// manager, the system layer, the clock, the key-value store and the
// configuration manager: the connectivity manager and the UDP end points.
// Each does the least that lets the start succeed; the real ones replace
// this file.

#include <inet/UDPEndPoint.h>
#include <lib/support/NoDestructor.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConnectivityManager.h>

namespace chip {
namespace DeviceLayer {

ConnectivityManagerImpl ConnectivityManagerImpl::sInstance;

CHIP_ERROR ConnectivityManagerImpl::_Init() {
    return CHIP_NO_ERROR;
}

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    ChipLogDetail(DeviceLayer, "Platform event of type %hu", event->Type);
}

Inet::EndPointManager<Inet::UDPEndPoint>* UDPEndPointManager() {
    static NoDestructor<Inet::EndPointManager<Inet::UDPEndPoint>> manager;
    return manager.get();
}

}  // namespace DeviceLayer
}  // namespace chip
