// Device instance information, read afresh from the key store on every call.

#include <platform/hlx/DeviceInstanceInfoProviderImpl.h>

#include <string.h>

#include "check.h"

#include <lib/support/CodeUtils.h>
#include <lib/support/NoDestructor.h>
#include <platform/hlx/HLXCryptoStorage.h>

namespace HLX {

namespace {

// The record type for every key store read here; the ids below select the item within it.
constexpr VornHalCryptoKeyType kInfo = VornHalCryptoKeyTypeMatterDeviceInfo;
// These numbers are the ids under which the records are stored, so changing one makes its getter
// read another item.
enum : uint32_t {
    kVendorId = 0,
    kProductId = 1,
    kVendorName = 2,
    kProductName = 3,
    kPartNumber = 4,
    kProductUrl = 5,
    kProductLabel = 6,
    kSerialNumber = 7,
    kManufacturingDate = 8,
};

// Joins two bytes, low one first: 34 12 gives 0x1234. On a failed load the error is passed on and
// value keeps what it held.
CHIP_ERROR LoadUint16(uint32_t id, uint16_t& value) {
    uint8_t raw[2];
    ReturnErrorOnFailure(LoadCryptoStorageUint(kInfo, id, raw, sizeof raw));
    value = uint16_t(raw[0] | raw[1] << 8);
    return CHIP_NO_ERROR;
}

}  // namespace

DeviceInstanceInfoProviderImpl& GetDeviceInstanceInfoProvider() {
    static chip::NoDestructor<DeviceInstanceInfoProviderImpl> instance;
    return *instance;
}

// Like the other text getters, it leaves fitting the text into buf to the loader and returns the
// loader's result unchanged.
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorName(char* buf, size_t bufSize) {
    return LoadCryptoStorageText(kInfo, kVendorName, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorId(uint16_t& vendorId) {
    return LoadUint16(kVendorId, vendorId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductName(char* buf, size_t bufSize) {
    return LoadCryptoStorageText(kInfo, kProductName, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductId(uint16_t& productId) {
    return LoadUint16(kProductId, productId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetPartNumber(char* buf, size_t bufSize) {
    return LoadCryptoStorageText(kInfo, kPartNumber, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductURL(char* buf, size_t bufSize) {
    return LoadCryptoStorageText(kInfo, kProductUrl, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductLabel(char* buf, size_t bufSize) {
    return LoadCryptoStorageText(kInfo, kProductLabel, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetSerialNumber(char* buf, size_t bufSize) {
    return LoadCryptoStorageText(kInfo, kSerialNumber, buf, bufSize);
}

// One four-byte record: the year low byte first, then month and day. E7 07 05 0F gives 2023, 5,
// 15. The outputs are written only after the load succeeds, so a failure leaves all three as they
// were.
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetManufacturingDate(uint16_t& year, uint8_t& month,
                                                                uint8_t& day) {
    uint8_t raw[4];
    ReturnErrorOnFailure(LoadCryptoStorageUint(kInfo, kManufacturingDate, raw, sizeof raw));
    year = uint16_t(raw[0] | raw[1] << 8);
    month = raw[2];
    day = raw[3];
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersion(uint16_t& hardwareVersion) {
    // The text, not the number, tells whether SetHardwareVersion has run, so 0 remains usable as a
    // version number.
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    hardwareVersion = m_hw_version;
    return CHIP_NO_ERROR;
}

// Unlike the key store texts, this one is held in the object. A text too long for buf is cut and
// still succeeds: "1.2.3" with a bufSize of 4 gives "1.2".
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersionString(char* buf, size_t bufSize) {
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    // Must come before the strnlen below, where a bufSize of 0 would make bufSize - 1 wrap to a
    // huge bound.
    VerifyOrReturnError(buf != nullptr && bufSize > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
    const size_t n = strnlen(m_hw_version_str, bufSize - 1);
    memcpy(buf, m_hw_version_str, n);
    buf[n] = '\0';
    return CHIP_NO_ERROR;
}

// Reports success with an empty span, so a caller must look at the size and not only at the
// result.
CHIP_ERROR DeviceInstanceInfoProviderImpl::GetRotatingDeviceIdUniqueId(chip::MutableByteSpan& uniqueIdSpan) {
    uniqueIdSpan.reduce_size(0);
    return CHIP_NO_ERROR;
}

// Must run before the two hardware version getters, which return an incorrect-state error until
// then. The text is copied, so the caller's need not outlive the call; beyond
// kHardwareVersionStringMax characters it is cut. An empty text leaves both getters failing,
// whatever the number.
void DeviceInstanceInfoProviderImpl::SetHardwareVersion(uint16_t version, const char* text) {
    vorn_check(text != nullptr);
    m_hw_version = version;
    const size_t n = strnlen(text, kHardwareVersionStringMax);
    memcpy(m_hw_version_str, text, n);
    m_hw_version_str[n] = '\0';
}

}  // namespace HLX
