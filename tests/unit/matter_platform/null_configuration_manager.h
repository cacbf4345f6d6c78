/*
 * Answers the generic configuration code without any storage behind it: reads of stored values
 * report not found and writes of them are refused. A caller can thus tell an unset value from a
 * failed write by the error code. The boot count and the operational hours succeed instead, with
 * zero, and the class keeps no state. A derived fake overrides the calls that a test wants to
 * steer.
 */
#pragma once

// A configuration manager for tests of the platform's other parts: the
// generic answers over a store that holds nothing and takes nothing, so the
// start does no flash work for it and its timing is the other parts' own.

#include <platform/hlx/SilabsConfig.h>
#include <platform/internal/GenericConfigurationManagerImpl.h>

// SilabsConfig supplies the Key type for the overrides below; none of them calls into it.
class NullConfigurationManager : public chip::DeviceLayer::Internal::GenericConfigurationManagerImpl<
                                     chip::DeviceLayer::Internal::SilabsConfig> {
public:
    using Key = chip::DeviceLayer::Internal::SilabsConfig::Key;

    CHIP_ERROR Init() override {
        return CHIP_NO_ERROR;
    }
    // Success with 0, so a caller sees a valid first count and not a missing value.
    CHIP_ERROR GetRebootCount(uint32_t& rebootCount) override {
        rebootCount = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override {
        hours = 0;
        return CHIP_NO_ERROR;
    }
    // Reports success but drops the value, so the next read still gives 0.
    CHIP_ERROR StoreTotalOperationalHours(uint32_t) override {
        return CHIP_NO_ERROR;
    }
    // The buffer is not written, so a caller must check the error before it uses the address.
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t*) override {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR GetSoftwareVersionString(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetSoftwareVersion(uint32_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetBootReason(uint32_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR InitiateFactoryReset() override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    bool CanFactoryReset() override {
        return false;
    }
    // These numbered values have their own not-found code, 0xA0, while the keyed ones below use
    // 0x201; code that compares errors must not mix them.
    CHIP_ERROR ReadPersistedStorageValue(uint32_t, uint32_t&) override {
        return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    CHIP_ERROR WritePersistedStorageValue(uint32_t, uint32_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }

private:
    // The output stays as the caller left it, here and in the other reads.
    CHIP_ERROR ReadConfigValue(Key, bool&) override {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    CHIP_ERROR ReadConfigValue(Key, uint32_t&) override {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    CHIP_ERROR ReadConfigValue(Key, uint64_t&) override {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    // The length output is left alone too, so it can't be read as 0 after a failure.
    CHIP_ERROR ReadConfigValueStr(Key, char*, size_t, size_t&) override {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    CHIP_ERROR ReadConfigValueBin(Key, uint8_t*, size_t, size_t&) override {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    // Refused, not silently dropped, unlike the operational hours: generic code that saves a
    // setting gets an error to pass on.
    CHIP_ERROR WriteConfigValue(Key, bool) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR WriteConfigValue(Key, uint32_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR WriteConfigValue(Key, uint64_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR WriteConfigValueStr(Key, const char*) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR WriteConfigValueStr(Key, const char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR WriteConfigValueBin(Key, const uint8_t*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    void RunConfigUnitTest() override {}
};
