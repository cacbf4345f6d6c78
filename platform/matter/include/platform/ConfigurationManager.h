#pragma once

// The configuration manager: the device's persisted settings as the stack
// asks for them. The platform supplies the instance (ConfigurationMgrImpl);
// SetConfigurationMgr replaces it.

#include <stdint.h>

#include <lib/core/CHIPError.h>

namespace chip {
namespace DeviceLayer {

class ConfigurationManager {
public:
    virtual ~ConfigurationManager() = default;

    /** Called once by the platform start. */
    virtual CHIP_ERROR Init() = 0;
    virtual CHIP_ERROR GetRebootCount(uint32_t& rebootCount) = 0;
    /** Whole hours of uptime counted so far. */
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) = 0;
    virtual CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) = 0;

protected:
    ConfigurationManager() = default;
    ConfigurationManager(const ConfigurationManager&) = delete;
    ConfigurationManager& operator=(const ConfigurationManager&) = delete;
};

/** The installed configuration manager: the platform's unless SetConfigurationMgr chose another. */
ConfigurationManager& ConfigurationMgr();
void SetConfigurationMgr(ConfigurationManager* configurationManager);

/** The platform's own instance. */
ConfigurationManager& ConfigurationMgrImpl();

}  // namespace DeviceLayer
}  // namespace chip
