// Which configuration manager the stack asks. The providers its generic
// answers read are the installed ones (DeviceProviders.cpp).

#include <platform/ConfigurationManager.h>
#include <platform/internal/GenericConfigurationManagerImpl.h>

namespace chip {
namespace DeviceLayer {

namespace {
ConfigurationManager* sInstance = nullptr;
}  // namespace

ConfigurationManager& ConfigurationMgr() {
    if (sInstance == nullptr) sInstance = &ConfigurationMgrImpl();
    return *sInstance;
}

void SetConfigurationMgr(ConfigurationManager* configurationManager) {
    sInstance = configurationManager;
}

}  // namespace DeviceLayer
}  // namespace chip
