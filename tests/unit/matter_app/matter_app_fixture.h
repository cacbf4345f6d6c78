#pragma once

// Fixtures of the app-layer tests: the server's storage in memory (with a
// failure switch), providers with the test passcode's setup data, and a
// record of the attribute-change hook's calls.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <app/ConcreteAttributePath.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInstanceInfoProvider.h>

/** Storage that survives a "restart" (a new table over the same object). */
class MemoryStorage : public chip::PersistentStorageDelegate {
public:
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override;
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override;
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override;

    std::map<std::string, std::vector<uint8_t>> values;
    bool fail_writes = false;
};

/** Passcode 20202021, discriminator 3840, salt "SPAKE2P Key Salt", 1000 iterations and their verifier. */
class TestCommissionableData : public chip::DeviceLayer::CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& setupDiscriminator) override;
    CHIP_ERROR SetSetupDiscriminator(uint16_t setupDiscriminator) override;
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) override;
    CHIP_ERROR GetSpake2pSalt(chip::MutableByteSpan& saltBuf) override;
    CHIP_ERROR GetSpake2pVerifier(chip::MutableByteSpan& verifierBuf, size_t& outVerifierLen) override;
    CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) override;
    CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) override;

    uint32_t passcode = 20202021;
    uint16_t discriminator = 3840;
    uint32_t iterations = 1000;
    std::string salt = "SPAKE2P Key Salt";
    std::vector<uint8_t> verifier;  // w0 || L of the passcode 20202021 by default
    uint32_t fail = 0;              // an error every getter returns when set
    TestCommissionableData();
};

class TestDeviceInstanceInfo : public chip::DeviceLayer::DeviceInstanceInfoProvider {
public:
    CHIP_ERROR GetVendorName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetVendorId(uint16_t& vendorId) override;
    CHIP_ERROR GetProductName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductId(uint16_t& productId) override;
    CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductURL(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) override;
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) override;
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetRotatingDeviceIdUniqueId(chip::MutableByteSpan& uniqueIdSpan) override;

    uint16_t vendor = 0xFFF1;
    uint16_t product = 0x8000;
};

/** One call of MatterPostAttributeChangeCallback. */
struct AttributeChange {
    chip::app::ConcreteAttributePath path;
    uint8_t type;
    std::vector<uint8_t> value;
};
extern std::vector<AttributeChange> g_attribute_changes;

/** The board's random generator, which the platform start's random source seeds from. Call first in a
 * test that starts the stack. */
void app_test_board_start();

/** The passcode session as a commissioner runs it against the device's window (on the Matter thread):
 * PBKDF2 of the passcode with the window's salt and iterations, SPAKE2+ prover, both confirmations.
 * CHIP_NO_ERROR when the device accepted the session. */
CHIP_ERROR run_pase(uint32_t passcode);
