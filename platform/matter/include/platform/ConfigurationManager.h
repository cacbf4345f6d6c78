#pragma once

// The configuration manager: the device's persisted settings as the stack
// asks for them, and the factory reset. The platform supplies the instance
// (ConfigurationMgrImpl); SetConfigurationMgr replaces it. The generic
// template (internal/GenericConfigurationManagerImpl.h) answers most of
// these over a typed configuration store; the platform's class keeps or
// replaces each answer.

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <system/SystemClock.h>

namespace chip {
namespace Ble {

/** What a commissionable device advertises over BLE: discriminator and advertisement version,
 * vendor and product id, little-endian as they go on the air. */
struct ChipBLEDeviceIdentificationInfo {
    static constexpr uint8_t kAdvertisementVersion = 0;

    uint8_t OpCode;
    uint8_t DeviceDiscriminatorAndAdvVersion[2];
    uint8_t DeviceVendorId[2];
    uint8_t DeviceProductId[2];
    uint8_t AdditionalDataFlag;

    void Init() {
        *this = ChipBLEDeviceIdentificationInfo{};
    }
    uint16_t GetDeviceDiscriminator() const {
        return static_cast<uint16_t>(
            (DeviceDiscriminatorAndAdvVersion[0] | DeviceDiscriminatorAndAdvVersion[1] << 8) & 0x0FFF);
    }
    void SetDeviceDiscriminator(uint16_t discriminator) {
        const uint16_t v = static_cast<uint16_t>((discriminator & 0x0FFF) | kAdvertisementVersion << 12);
        DeviceDiscriminatorAndAdvVersion[0] = static_cast<uint8_t>(v);
        DeviceDiscriminatorAndAdvVersion[1] = static_cast<uint8_t>(v >> 8);
    }
    uint16_t GetVendorId() const {
        return static_cast<uint16_t>(DeviceVendorId[0] | DeviceVendorId[1] << 8);
    }
    void SetVendorId(uint16_t vendorId) {
        DeviceVendorId[0] = static_cast<uint8_t>(vendorId);
        DeviceVendorId[1] = static_cast<uint8_t>(vendorId >> 8);
    }
    uint16_t GetProductId() const {
        return static_cast<uint16_t>(DeviceProductId[0] | DeviceProductId[1] << 8);
    }
    void SetProductId(uint16_t productId) {
        DeviceProductId[0] = static_cast<uint8_t>(productId);
        DeviceProductId[1] = static_cast<uint8_t>(productId >> 8);
    }
};

}  // namespace Ble

namespace DeviceLayer {

class ConfigurationManager {
public:
    static constexpr size_t kMaxSerialNumberLength = 32;
    static constexpr size_t kMaxUniqueIDLength = 32;
    static constexpr size_t kPrimaryMACAddressLength = 6;
    static constexpr size_t kMaxMACAddressLength = 8;
    static constexpr size_t kMaxCommissionableDeviceNameLength = 32;
    static constexpr size_t kMaxPairingInstructionLength = 128;

    virtual ~ConfigurationManager() = default;

    virtual CHIP_ERROR GetPrimaryMACAddress(MutableByteSpan buf) = 0;
    virtual CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) = 0;
    virtual CHIP_ERROR GetPrimary802154MACAddress(uint8_t* buf) = 0;
    virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) = 0;
    /** Seconds since 2000-01-01 00:00:00 UTC at which the firmware was built. */
    virtual CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) = 0;
    /** An override kept in memory only (lost at restart). */
    virtual CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) = 0;
    virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
    virtual CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) = 0;
    virtual CHIP_ERROR StoreSerialNumber(const char* serialNum, size_t serialNumLen) = 0;
    virtual CHIP_ERROR StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) = 0;
    virtual CHIP_ERROR StoreSoftwareVersion(uint32_t softwareVer) = 0;
    virtual CHIP_ERROR StoreHardwareVersion(uint16_t hardwareVer) = 0;
    virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
    virtual CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) = 0;
    virtual CHIP_ERROR GetRebootCount(uint32_t& rebootCount) = 0;
    virtual CHIP_ERROR StoreRebootCount(uint32_t rebootCount) = 0;
    /** Whole hours of uptime counted so far. */
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) = 0;
    virtual CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) = 0;
    virtual CHIP_ERROR GetBootReason(uint32_t& bootReason) = 0;
    virtual CHIP_ERROR StoreBootReason(uint32_t bootReason) = 0;
    virtual CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) = 0;
    virtual CHIP_ERROR GenerateUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetFailSafeArmed(bool& val) = 0;
    virtual CHIP_ERROR SetFailSafeArmed(bool val) = 0;
    virtual CHIP_ERROR GetBLEDeviceIdentificationInfo(Ble::ChipBLEDeviceIdentificationInfo& deviceIdInfo) = 0;
    virtual bool IsFullyProvisioned() = 0;
    /** Schedules the reset on the Matter thread; the scheduling's result. */
    virtual CHIP_ERROR InitiateFactoryReset() = 0;
    virtual void LogDeviceConfig() = 0;
    virtual bool IsCommissionableDeviceTypeEnabled() = 0;
    virtual CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) = 0;
    virtual bool IsCommissionableDeviceNameEnabled() = 0;
    virtual CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetInitialPairingHint(uint16_t& pairingHint) = 0;
    virtual CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSecondaryPairingHint(uint16_t& pairingHint) = 0;
    virtual CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t bufSize) = 0;
    /** 0 indoor, 1 outdoor, 2 both. */
    virtual CHIP_ERROR GetLocationCapability(uint8_t& location) {
        location = 0;
        return CHIP_NO_ERROR;
    }

    /** Called once by the platform start. */
    virtual CHIP_ERROR Init() = 0;
    virtual bool CanFactoryReset() = 0;
    /** The stack's persisted counters, by key. */
    virtual CHIP_ERROR ReadPersistedStorageValue(uint32_t key, uint32_t& value) = 0;
    virtual CHIP_ERROR WritePersistedStorageValue(uint32_t key, uint32_t value) = 0;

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
