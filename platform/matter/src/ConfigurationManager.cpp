// Which configuration manager the stack asks.

#include <platform/ConfigurationManager.h>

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
