#pragma once

// Device instance information from the key store's device-info records (type
// 15: vendor id 0, product id 1, vendor name 2, product name 3, part number
// 4, product URL 5, product label 6, serial number 7, manufacturing date 8),
// and the hardware version the host sets.

#include <stddef.h>
#include <stdint.h>

#include <platform/DeviceInstanceInfoProvider.h>

namespace HLX {

class DeviceInstanceInfoProviderImpl final : public chip::DeviceLayer::DeviceInstanceInfoProvider {
public:
    static constexpr size_t kHardwareVersionStringMax = 19;

    CHIP_ERROR GetVendorName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetVendorId(uint16_t& vendorId) override;
    CHIP_ERROR GetProductName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductId(uint16_t& productId) override;
    CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductURL(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) override;
    /** The record: year (uint16 little-endian), month, day. */
    CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) override;
    /** 0x03 until the host set a version text. */
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) override;
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetRotatingDeviceIdUniqueId(chip::MutableByteSpan& uniqueIdSpan) override;

    /** The host's hardware version; the text is cut to 19 characters. */
    void SetHardwareVersion(uint16_t version, const char* text);

private:
    uint16_t m_hw_version = 0;
    char m_hw_version_str[kHardwareVersionStringMax + 1] = {};
};

DeviceInstanceInfoProviderImpl& GetDeviceInstanceInfoProvider();

}  // namespace HLX
