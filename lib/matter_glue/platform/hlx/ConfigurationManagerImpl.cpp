// The device's configuration manager.

#include <platform/hlx/ConfigurationManagerImpl.h>

#include <stdio.h>

#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/KeyValueStoreManager.h>
#include <platform/PlatformManager.h>
#include <platform/hlx/KeyValueStoreManagerImpl.h>

namespace chip {
namespace DeviceLayer {

using Internal::SilabsConfig;

ConfigurationManagerImpl& ConfigurationManagerImpl::GetDefaultInstance() {
    static NoDestructor<ConfigurationManagerImpl> instance;
    return *instance;
}

ConfigurationManager& ConfigurationMgrImpl() {
    return ConfigurationManagerImpl::GetDefaultInstance();
}

CHIP_ERROR ConfigurationManagerImpl::Init() {
    const CHIP_ERROR err = Internal::GenericConfigurationManagerImpl<SilabsConfig>::Init();
    // Counted even when the id step failed: the count is of stack starts, and a start that goes on
    // without an id is still one.
    IncreaseBootCount();
    return err;
}

void ConfigurationManagerImpl::IncreaseBootCount() {
    uint32_t count = 0;
    if (SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_BootCount) &&
        GetRebootCount(count) != CHIP_NO_ERROR) {
        count = 0;
    }
    const CHIP_ERROR err = SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, count + 1);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Failed to store the boot count: %" CHIP_ERROR_FORMAT, err.Format());
    }
}

CHIP_ERROR ConfigurationManagerImpl::GetPrimaryWiFiMACAddress(uint8_t* buf) {
    (void)buf;
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t bufSize) {
    if (buf != nullptr && bufSize > 0)
        (void)snprintf(buf, bufSize, "%zu", static_cast<size_t>(kSoftwareVersion));
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersion(uint32_t& softwareVer) {
    softwareVer = kSoftwareVersion;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetRebootCount(uint32_t& rebootCount) {
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, rebootCount);
}

CHIP_ERROR ConfigurationManagerImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    if (!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_TotalOperationalHours)) {
        totalOperationalHours = 0;
        return CHIP_NO_ERROR;
    }
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours,
                                         totalOperationalHours);
}

CHIP_ERROR ConfigurationManagerImpl::StoreTotalOperationalHours(uint32_t totalOperationalHours) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours,
                                          totalOperationalHours);
}

CHIP_ERROR ConfigurationManagerImpl::GetBootReason(uint32_t& bootReason) {
    bootReason = 0;  // unspecified: the chip does not say why it started
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::InitiateFactoryReset() {
    // The server's reset runs as work on the Matter thread, queued by the host's Reset: the erase is done in
    // that same work, not queued behind it, so that whatever the host sent after the Reset (a start-up mode
    // already queued) takes effect after the erase instead of being erased by it.
    if (PlatformMgr().IsChipStackLockedByCurrentThread()) {
        DoFactoryReset(0);
        return CHIP_NO_ERROR;
    }
    return PlatformMgr().ScheduleWork(DoFactoryReset, 0);
}

bool ConfigurationManagerImpl::CanFactoryReset() {
    return true;
}

CHIP_ERROR ConfigurationManagerImpl::ReadPersistedStorageValue(uint32_t key, uint32_t& value) {
    const uint8_t index = static_cast<uint8_t>(key & 0xFF);
    // The store's counter read cannot tell a missing counter from a failed read; a fresh device's
    // caller must see "not found", not an internal error.
    if (!SilabsConfig::ConfigValueExists(SilabsConfig::kMinConfigKey_MatterCounter + index)) {
        return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    const CHIP_ERROR err = SilabsConfig::ReadConfigValueCounter(index, value);
    return err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND ? CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND : err;
}

CHIP_ERROR ConfigurationManagerImpl::WritePersistedStorageValue(uint32_t key, uint32_t value) {
    return SilabsConfig::WriteConfigValueCounter(static_cast<uint8_t>(key & 0xFF), value);
}

void ConfigurationManagerImpl::DoFactoryReset(intptr_t arg) {
    (void)arg;
    ChipLogProgress(DeviceLayer, "Performing factory reset");
    const CHIP_ERROR err = SilabsConfig::FactoryResetConfig();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Factory reset failed: %s", ErrorStr(err));
    }
    PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, bool& val) {
    return SilabsConfig::ReadConfigValue(key, val);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, uint32_t& val) {
    return SilabsConfig::ReadConfigValue(key, val);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, uint64_t& val) {
    return SilabsConfig::ReadConfigValue(key, val);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    return SilabsConfig::ReadConfigValueStr(key, buf, bufSize, outLen);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize,
                                                        size_t& outLen) {
    return SilabsConfig::ReadConfigValueBin(key, buf, bufSize, outLen, 0);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, bool val) {
    return SilabsConfig::WriteConfigValue(key, val);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, uint32_t val) {
    return SilabsConfig::WriteConfigValue(key, val);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, uint64_t val) {
    return SilabsConfig::WriteConfigValue(key, val);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueStr(Key key, const char* str) {
    return SilabsConfig::WriteConfigValueStr(key, str);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    return SilabsConfig::WriteConfigValueStr(key, str, strLen);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    return SilabsConfig::WriteConfigValueBin(key, data, dataLen);
}

void ConfigurationManagerImpl::RunConfigUnitTest() {}

}  // namespace DeviceLayer
}  // namespace chip
