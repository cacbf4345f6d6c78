#pragma once

// The device's configuration manager.

#include <lib/support/NoDestructor.h>
#include <platform/ConfigurationManager.h>

namespace chip {
namespace DeviceLayer {

class ConfigurationManagerImpl final : public ConfigurationManager {
public:
    static ConfigurationManagerImpl& GetDefaultInstance();

    CHIP_ERROR Init() override;
    CHIP_ERROR GetRebootCount(uint32_t& rebootCount) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) override;

private:
    friend class NoDestructor<ConfigurationManagerImpl>;
    ConfigurationManagerImpl() = default;
};

}  // namespace DeviceLayer
}  // namespace chip
