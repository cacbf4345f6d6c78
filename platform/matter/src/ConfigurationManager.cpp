// Which configuration manager the stack asks, and the providers its generic
// answers read.

#include <platform/ConfigurationManager.h>
#include <platform/internal/GenericConfigurationManagerImpl.h>

namespace chip {
namespace DeviceLayer {

namespace {
ConfigurationManager* sInstance = nullptr;
DeviceInstanceInfoProvider* sInstanceInfoProvider = nullptr;
CommissionableDataProvider* sCommissionableDataProvider = nullptr;
}  // namespace

ConfigurationManager& ConfigurationMgr() {
    if (sInstance == nullptr) sInstance = &ConfigurationMgrImpl();
    return *sInstance;
}

void SetConfigurationMgr(ConfigurationManager* configurationManager) {
    sInstance = configurationManager;
}

DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() {
    return sInstanceInfoProvider;
}

void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider) {
    sInstanceInfoProvider = provider;
}

CommissionableDataProvider* GetCommissionableDataProvider() {
    return sCommissionableDataProvider;
}

void SetCommissionableDataProvider(CommissionableDataProvider* provider) {
    sCommissionableDataProvider = provider;
}

}  // namespace DeviceLayer
}  // namespace chip
