/*
 * Answers the stack's configuration queries from three sources: values kept in the configuration
 * store, constants fixed in the class, and the installed provider objects. Stored values travel
 * through the virtual Read/WriteConfigValue* functions with keys taken from ConfigClass, so the
 * code here does not touch the store directly. Start-up makes sure that a unique id exists,
 * generating and storing one when none can be read. The Bluetooth identification and the
 * configuration log depend on the providers: the first fails without them, while the log prints
 * placeholders. The firmware build time is the one value held in a member of the object.
 */
#pragma once

// The stack's generic configuration manager over a typed configuration store
// (ConfigClass: its keys and static read/write operations). It answers every
// operation the platform's class does not replace. Values it stores go
// through the platform's Read/WriteConfigValue* overrides, so a platform can
// route them; the keys come from ConfigClass.

#include <stdio.h>
#include <string.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/ConfigurationManager.h>
#include <platform/DeviceInstanceInfoProvider.h>

namespace chip {
namespace DeviceLayer {

/** The providers the generic answers read (vendor, product, discriminator); null until installed. */
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider();
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider);
CommissionableDataProvider* GetCommissionableDataProvider();
void SetCommissionableDataProvider(CommissionableDataProvider* provider);

namespace Internal {

// Still abstract: the deriving class has to define the protected Read/WriteConfigValue* functions
// and RunConfigUnitTest. ConfigClass must supply a Key type and the kConfigKey_* constants named
// below. Calls between the members are virtual, so replacing one, such as GetLocationCapability or
// StoreUniqueId, also changes the generic operations built on it.
template <class ConfigClass>
class GenericConfigurationManagerImpl : public ConfigurationManager {
public:
    // 2023-10-10 16:28:52 UTC, in seconds after 2000-01-01 00:00:00 UTC.
    static constexpr uint32_t kFirmwareBuildChipEpochTime = 750270532;
    static constexpr uint32_t kDeviceTypeId = 0xFFFF;
    static constexpr uint16_t kInitialPairingHint = 33;
    static constexpr uint16_t kSecondaryPairingHint = 36;
    static constexpr const char* kCommissionableDeviceName = "Test Kitchen";
    // Each byte becomes two digits, so 8 bytes give a 16-character id that needs a 17-byte buffer.
    // Raising this also needs kMaxUniqueIDLength to be large enough, because Init generates into a
    // buffer of that length plus one and fails if the id does not fit.
    static constexpr size_t kGeneratedUniqueIdBytes = 8;

    CHIP_ERROR Init() override {
        char uniqueId[kMaxUniqueIDLength + 1];
        // The id itself is not used here; the read only tests that one is present and fits.
        // Whatever error the read gives, not just a missing key, leads on to generating a new id
        // and writing it under the same key.
        if (GetUniqueId(uniqueId, sizeof uniqueId) == CHIP_NO_ERROR) return CHIP_NO_ERROR;
        ReturnErrorOnFailure(GenerateUniqueId(uniqueId, sizeof uniqueId));
        // The length passed leaves out the terminator, 16 for a generated id. A failed write is
        // returned, so Init does not report success with an id that was not stored.
        return StoreUniqueId(uniqueId, strlen(uniqueId));
    }

    CHIP_ERROR GetPrimaryMACAddress(MutableByteSpan buf) override {
        // The size must match exactly; a larger buffer is refused too, since the Wi-Fi call below
        // gets a bare pointer and cannot check the length itself.
        VerifyOrReturnError(buf.size() == kPrimaryMACAddressLength, CHIP_ERROR_INVALID_ARGUMENT);
        // Cleared first, so bytes that the Wi-Fi call leaves unwritten read as zero rather than as
        // the caller's old data.
        memset(buf.data(), 0, buf.size());
        if (GetPrimaryWiFiMACAddress(buf.data()) == CHIP_NO_ERROR) return CHIP_NO_ERROR;
        return CHIP_ERROR_MAC_ADDRESS_NOT_AVAILABLE;
    }
    CHIP_ERROR GetPrimary802154MACAddress(uint8_t* buf) override {
        (void)buf;
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }

    // A count of zero in the member means that no time was set, and the built-in constant is
    // returned instead. Setting zero therefore brings the constant back. The set value is not
    // written to the configuration store, so it lasts only as long as this object.
    CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) override {
        buildTime = mFirmwareBuildChipEpochTime.count() != 0
                        ? mFirmwareBuildChipEpochTime
                        : System::Clock::Seconds32(kFirmwareBuildChipEpochTime);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) override {
        mFirmwareBuildChipEpochTime = buildTime;
        return CHIP_NO_ERROR;
    }

    // Prefers the stored location. If it cannot be read, the location capability becomes the
    // answer and is stored, so that later calls can find it under the key.
    CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override {
        // The store's overloads take bool, uint32_t or uint64_t by reference, so the one-byte
        // location has to be read through a 32-bit variable.
        uint32_t value = 0;
        if (ReadConfigValue(ConfigClass::kConfigKey_RegulatoryLocation, value) == CHIP_NO_ERROR) {
            // Guards the narrowing below: a stored 2 is returned as 2, while 256 would turn into 0
            // and is reported as an error instead. In that case location is left untouched and the
            // capability is not consulted.
            VerifyOrReturnError(value <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
            location = static_cast<uint8_t>(value);
            return CHIP_NO_ERROR;
        }
        ReturnErrorOnFailure(GetLocationCapability(location));
        // A failed write is only logged, because the caller already has a usable location. The
        // next call then tries the read, and if need be the write, again.
        if (StoreRegulatoryLocation(location) != CHIP_NO_ERROR) {
            ChipLogError(DeviceLayer, "Failed to store RegulatoryLocation");
        }
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) override {
        return ReadConfigValueStr(ConfigClass::kConfigKey_CountryCode, buf, bufSize, codeLen);
    }

    CHIP_ERROR StoreSerialNumber(const char* serialNum, size_t serialNumLen) override {
        return WriteConfigValueStr(ConfigClass::kConfigKey_SerialNum, serialNum, serialNumLen);
    }
    CHIP_ERROR StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) override {
        return WriteConfigValueStr(ConfigClass::kConfigKey_ManufacturingDate, mfgDate, mfgDateLen);
    }
    CHIP_ERROR StoreSoftwareVersion(uint32_t softwareVer) override {
        (void)softwareVer;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR StoreHardwareVersion(uint16_t hardwareVer) override {
        // The cast selects the uint32_t overload. A bare uint16_t converts equally well to bool,
        // uint32_t and uint64_t, so the call would be ambiguous; the same holds for the uint8_t
        // location below.
        return WriteConfigValue(ConfigClass::kConfigKey_HardwareVersion, static_cast<uint32_t>(hardwareVer));
    }
    CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override {
        return WriteConfigValue(ConfigClass::kConfigKey_RegulatoryLocation, static_cast<uint32_t>(location));
    }
    CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) override {
        return WriteConfigValueStr(ConfigClass::kConfigKey_CountryCode, code, codeLen);
    }
    CHIP_ERROR StoreRebootCount(uint32_t rebootCount) override {
        (void)rebootCount;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR StoreBootReason(uint32_t bootReason) override {
        (void)bootReason;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }

    /** 0x19 when the id (with its terminator) does not fit. */
    CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) override {
        size_t uniqueIdLen = 0;
        ReturnErrorOnFailure(ReadConfigValueStr(ConfigClass::kConfigKey_UniqueId, buf, bufSize, uniqueIdLen));
        // The length read does not count the terminator, so it must be strictly below the buffer
        // size: a 16-character id passes with 17 bytes and fails with 16.
        VerifyOrReturnError(uniqueIdLen < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) override {
        return WriteConfigValueStr(ConfigClass::kConfigKey_UniqueId, uniqueId, uniqueIdLen);
    }
    /** Eight random bytes as sixteen upper-case hexadecimal digits and a terminator. */
    CHIP_ERROR GenerateUniqueId(char* buf, size_t bufSize) override {
        VerifyOrReturnError(buf != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
        // Strictly greater than 16, which leaves the seventeenth byte for the terminator written
        // after the loop.
        VerifyOrReturnError(bufSize > 2 * kGeneratedUniqueIdBytes, CHIP_ERROR_BUFFER_TOO_SMALL);
        uint8_t bytes[kGeneratedUniqueIdBytes];
        ReturnErrorOnFailure(Crypto::DRBG_get_bytes(bytes, sizeof bytes));
        static const char kHex[] = "0123456789ABCDEF";
        // The high half of the byte goes first: 0xA7 gives index 10, 'A', and then index 7, '7'.
        // Byte i fills positions 2i and 2i + 1, so the last byte ends at position 15.
        for (size_t i = 0; i < sizeof bytes; ++i) {
            buf[2 * i] = kHex[bytes[i] >> 4];
            buf[2 * i + 1] = kHex[bytes[i] & 0x0F];
        }
        buf[2 * kGeneratedUniqueIdBytes] = '\0';
        return CHIP_NO_ERROR;
    }

    CHIP_ERROR GetFailSafeArmed(bool& val) override {
        return ReadConfigValue(ConfigClass::kConfigKey_FailSafeArmed, val);
    }
    CHIP_ERROR SetFailSafeArmed(bool val) override {
        return WriteConfigValue(ConfigClass::kConfigKey_FailSafeArmed, val);
    }

    // Needs both providers installed beforehand. The fields are filled one after another, so when
    // a provider call fails, deviceIdInfo has already been reset and may hold only the earlier
    // fields; use it only after success.
    CHIP_ERROR GetBLEDeviceIdentificationInfo(Ble::ChipBLEDeviceIdentificationInfo& deviceIdInfo) override {
        DeviceInstanceInfoProvider* instanceInfo = GetDeviceInstanceInfoProvider();
        CommissionableDataProvider* commissionable = GetCommissionableDataProvider();
        VerifyOrReturnError(instanceInfo != nullptr && commissionable != nullptr, CHIP_ERROR_INCORRECT_STATE);
        deviceIdInfo.Init();
        // One variable carries all three values in turn, which works because each is handed to
        // deviceIdInfo before the next call overwrites it.
        uint16_t id = 0;
        ReturnErrorOnFailure(instanceInfo->GetVendorId(id));
        deviceIdInfo.SetVendorId(id);
        ReturnErrorOnFailure(instanceInfo->GetProductId(id));
        deviceIdInfo.SetProductId(id);
        ReturnErrorOnFailure(commissionable->GetSetupDiscriminator(id));
        deviceIdInfo.SetDeviceDiscriminator(id);
        return CHIP_NO_ERROR;
    }

    bool IsFullyProvisioned() override {
        return true;
    }

    /** The configuration in the log; the setup passcode never goes there. */
    void LogDeviceConfig() override {
        ChipLogProgress(DeviceLayer, "Device Configuration:");
        // May be null, so each use below tests it first. A missing provider or a failing call
        // costs only its own line in the log and does not stop the rest.
        DeviceInstanceInfoProvider* instanceInfo = GetDeviceInstanceInfoProvider();
        char text[kMaxSerialNumberLength + 1];
        if (instanceInfo != nullptr && instanceInfo->GetSerialNumber(text, sizeof text) == CHIP_NO_ERROR) {
            ChipLogProgress(DeviceLayer, "  Serial Number: %s", text);
        } else {
            ChipLogProgress(DeviceLayer, "  Serial Number: (not set)");
        }
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        // Set back to zero on failure, since the provider may have written to the variable before
        // it returned the error.
        if (instanceInfo == nullptr || instanceInfo->GetVendorId(vendorId) != CHIP_NO_ERROR) vendorId = 0;
        if (instanceInfo == nullptr || instanceInfo->GetProductId(productId) != CHIP_NO_ERROR) productId = 0;
        ChipLogProgress(DeviceLayer, "  Vendor Id: %u (0x%X)", vendorId, vendorId);
        ChipLogProgress(DeviceLayer, "  Product Id: %u (0x%X)", productId, productId);
        char productName[kMaxSerialNumberLength + 1];
        // Without a provider, an error is made up here so that the branch below can log a reason
        // in either case; productName is read only on success.
        const CHIP_ERROR nameErr = instanceInfo == nullptr
                                       ? CHIP_ERROR_INCORRECT_STATE
                                       : instanceInfo->GetProductName(productName, sizeof productName);
        if (nameErr == CHIP_NO_ERROR) {
            ChipLogProgress(DeviceLayer, "  Product Name: %s", productName);
        } else {
            ChipLogError(DeviceLayer, "  Product Name: n/a (%" CHIP_ERROR_FORMAT ")", nameErr.Format());
        }
        uint16_t hardwareVersion = 0;
        if (instanceInfo == nullptr || instanceInfo->GetHardwareVersion(hardwareVersion) != CHIP_NO_ERROR) {
            hardwareVersion = 0;
        }
        ChipLogProgress(DeviceLayer, "  Hardware Version: %u", hardwareVersion);
        // Real discriminators have 12 bits, at most 0xFFF, so 0xFFFF cannot be mistaken for one in
        // the log.
        uint16_t discriminator = 0xFFFF;
        CommissionableDataProvider* commissionable = GetCommissionableDataProvider();
        if (commissionable == nullptr ||
            commissionable->GetSetupDiscriminator(discriminator) != CHIP_NO_ERROR) {
            discriminator = 0xFFFF;
        }
        ChipLogProgress(DeviceLayer, "  Setup Discriminator (0xFFFF for UNKNOWN/ERROR): %u (0x%X)",
                        discriminator, discriminator);
        uint16_t year = 0;
        uint8_t month = 0;
        uint8_t day = 0;
        if (instanceInfo != nullptr &&
            instanceInfo->GetManufacturingDate(year, month, day) == CHIP_NO_ERROR) {
            ChipLogProgress(DeviceLayer, "  Manufacturing Date: %04u-%02u-%02u", year, month, day);
        } else {
            ChipLogProgress(DeviceLayer, "  Manufacturing Date: (not set)");
        }
        // Starts at zero because the result of the call is ignored: the version here cannot fail,
        // but a replacement might, and the log would then show 0.
        uint32_t deviceType = 0;
        (void)GetDeviceTypeId(deviceType);
        // The casts match the %lu and %lX formats, as the type behind uint32_t differs between
        // platforms.
        ChipLogProgress(DeviceLayer, "  Device Type: %lu (0x%lX)", static_cast<unsigned long>(deviceType),
                        static_cast<unsigned long>(deviceType));
    }

    bool IsCommissionableDeviceTypeEnabled() override {
        return false;
    }
    CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) override {
        deviceType = kDeviceTypeId;
        return CHIP_NO_ERROR;
    }
    bool IsCommissionableDeviceNameEnabled() override {
        return false;
    }
    CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) override {
        return CopyText(kCommissionableDeviceName, buf, bufSize);
    }
    CHIP_ERROR GetInitialPairingHint(uint16_t& pairingHint) override {
        pairingHint = kInitialPairingHint;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t bufSize) override {
        return CopyText("", buf, bufSize);
    }
    CHIP_ERROR GetSecondaryPairingHint(uint16_t& pairingHint) override {
        pairingHint = kSecondaryPairingHint;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t bufSize) override {
        return CopyText("", buf, bufSize);
    }

protected:
    // The platform's routing of the values the generic answers store.
    virtual CHIP_ERROR ReadConfigValue(typename ConfigClass::Key key, bool& val) = 0;
    // The type of the argument picks the overload, and val must be a variable of exactly that
    // type. The operations above read and write their numbers as uint32_t and the fail-safe flag
    // as bool, so a key should be read with the type it was written with.
    virtual CHIP_ERROR ReadConfigValue(typename ConfigClass::Key key, uint32_t& val) = 0;
    virtual CHIP_ERROR ReadConfigValue(typename ConfigClass::Key key, uint64_t& val) = 0;
    virtual CHIP_ERROR ReadConfigValueStr(typename ConfigClass::Key key, char* buf, size_t bufSize,
                                          size_t& outLen) = 0;
    virtual CHIP_ERROR ReadConfigValueBin(typename ConfigClass::Key key, uint8_t* buf, size_t bufSize,
                                          size_t& outLen) = 0;
    virtual CHIP_ERROR WriteConfigValue(typename ConfigClass::Key key, bool val) = 0;
    virtual CHIP_ERROR WriteConfigValue(typename ConfigClass::Key key, uint32_t val) = 0;
    virtual CHIP_ERROR WriteConfigValue(typename ConfigClass::Key key, uint64_t val) = 0;
    virtual CHIP_ERROR WriteConfigValueStr(typename ConfigClass::Key key, const char* str) = 0;
    virtual CHIP_ERROR WriteConfigValueStr(typename ConfigClass::Key key, const char* str, size_t strLen) = 0;
    virtual CHIP_ERROR WriteConfigValueBin(typename ConfigClass::Key key, const uint8_t* data,
                                           size_t dataLen) = 0;
    virtual void RunConfigUnitTest() = 0;

private:
    // The text and its terminator, or 0x19 when they do not fit.
    static CHIP_ERROR CopyText(const char* text, char* buf, size_t bufSize) {
        const size_t len = strlen(text);
        // Tested before anything is copied, so a buffer that is too small stays unchanged. "Test
        // Kitchen" has 12 characters and needs at least 13 bytes; the copy of len + 1 bytes
        // includes the terminator.
        VerifyOrReturnError(buf != nullptr && bufSize > len, CHIP_ERROR_BUFFER_TOO_SMALL);
        memcpy(buf, text, len + 1);
        return CHIP_NO_ERROR;
    }

    // Zero stands for "not set"; see GetFirmwareBuildChipEpochTime.
    System::Clock::Seconds32 mFirmwareBuildChipEpochTime{0};
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
