#pragma once

// The device's configuration manager: the generic answers over the
// configuration store, with the device's own software version, reboot
// count, operational hours, boot reason, persisted counters and factory
// reset. No state of its own: everything lives in the store.

#include <stdint.h>

#include <lib/support/NoDestructor.h>
#include <platform/ConfigurationManager.h>
#include <platform/hlx/SilabsConfig.h>
#include <platform/internal/GenericConfigurationManagerImpl.h>

namespace chip {
namespace DeviceLayer {

class ConfigurationManagerImpl final
    : public Internal::GenericConfigurationManagerImpl<Internal::SilabsConfig> {
public:
    using Key = Internal::SilabsConfig::Key;

    static constexpr uint32_t kSoftwareVersion = 3;

    static ConfigurationManagerImpl& GetDefaultInstance();

    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) override;
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) override;
    CHIP_ERROR GetRebootCount(uint32_t& rebootCount) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) override;
    CHIP_ERROR GetBootReason(uint32_t& bootReason) override;
    /** Runs DoFactoryReset at once when the caller holds the stack lock (the server's reset, on the Matter
     * thread), so that work queued behind the caller's runs after the erase; otherwise schedules it on the
     * Matter thread. The scheduling's result, else 0. */
    CHIP_ERROR InitiateFactoryReset() override;

    /** The unique id (made once per device), then one more start counted. */
    CHIP_ERROR Init() override;
    bool CanFactoryReset() override;
    /** Counter object 0x87400 + (key & 0xFF); a counter never written reads as 0xA0. */
    CHIP_ERROR ReadPersistedStorageValue(uint32_t key, uint32_t& value) override;
    CHIP_ERROR WritePersistedStorageValue(uint32_t key, uint32_t value) override;

    ~ConfigurationManagerImpl() override = default;

    /** Clears the run-time configuration and the key-value store, keeping the factory data, the
     * counters and the key store. Runs on the Matter thread; the device does not restart. */
    static void DoFactoryReset(intptr_t arg);

private:
    friend class NoDestructor<ConfigurationManagerImpl>;
    ConfigurationManagerImpl() = default;

    void IncreaseBootCount();

    CHIP_ERROR ReadConfigValue(Key key, bool& val) override;
    CHIP_ERROR ReadConfigValue(Key key, uint32_t& val) override;
    CHIP_ERROR ReadConfigValue(Key key, uint64_t& val) override;
    CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) override;
    CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen) override;
    CHIP_ERROR WriteConfigValue(Key key, bool val) override;
    CHIP_ERROR WriteConfigValue(Key key, uint32_t val) override;
    CHIP_ERROR WriteConfigValue(Key key, uint64_t val) override;
    CHIP_ERROR WriteConfigValueStr(Key key, const char* str) override;
    CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen) override;
    CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) override;
    void RunConfigUnitTest() override;
};

}  // namespace DeviceLayer
}  // namespace chip
