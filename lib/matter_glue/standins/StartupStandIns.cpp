// Small stand-ins for what the platform start calls beyond the platform
// manager, the system layer, the clock and the key-value store: the
// configuration manager, the connectivity manager and the UDP end points.
// Each does the least that lets the start succeed; the real ones replace
// this file.

#include <inet/UDPEndPoint.h>
#include <lib/support/NoDestructor.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConnectivityManager.h>
#include <platform/hlx/ConfigurationManagerImpl.h>

namespace chip {
namespace DeviceLayer {

namespace {
uint32_t sOperationalHours = 0;
}  // namespace

ConfigurationManagerImpl& ConfigurationManagerImpl::GetDefaultInstance() {
    static NoDestructor<ConfigurationManagerImpl> instance;
    return *instance;
}

ConfigurationManager& ConfigurationMgrImpl() {
    return ConfigurationManagerImpl::GetDefaultInstance();
}

CHIP_ERROR ConfigurationManagerImpl::Init() {
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetRebootCount(uint32_t& rebootCount) {
    rebootCount = 0;
    return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
}

CHIP_ERROR ConfigurationManagerImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    totalOperationalHours = sOperationalHours;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::StoreTotalOperationalHours(uint32_t totalOperationalHours) {
    sOperationalHours = totalOperationalHours;
    return CHIP_NO_ERROR;
}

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
