// The device's configuration manager over the configuration store and the
// object store on the flash model, under the real platform start: what each
// operation answers and stores, the values a start makes and counts, and the
// factory reset's reach, across restarts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kernel.h"
#include "nvm3/nvm3.h"
#include "sim_models/board.h"
#include "sim_models/rng.h"
#include "vorn_test.h"

#include "kvs_test_support.h"
#include "matter_store_test_support.h"

#include <platform/ConfigurationManager.h>
#include <platform/PlatformManager.h>
#include <platform/hlx/ConfigurationManagerImpl.h>
#include <platform/hlx/SilabsConfig.h>

using namespace chip::DeviceLayer;
using chip::DeviceLayer::Internal::SilabsConfig;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidArgument = 0x2F;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kUnsupported = 0x6C;
constexpr uint32_t kNoMac = 0xD8;
constexpr uint32_t kNotFound = 0x201;
constexpr uint32_t kValueNotFound = 0xA0;

uint32_t code(CHIP_ERROR err) {
    return err.AsInteger();
}

std::vector<uint8_t> u32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> text(const char* s) {
    return std::vector<uint8_t>(s, s + strlen(s));
}

ConfigurationManager& cfg() {
    return ConfigurationMgr();
}

// Runs body on a started stack with the device's configuration manager, the stack lock held.
void with_started_stack(const std::function<void()>& body) {
    kvs_start_platform(std::function<void()>(), true);
    PlatformMgr().LockChipStack();
    body();
    PlatformMgr().UnlockChipStack();
}

std::string unique_id() {
    char id[33] = {};
    EXPECT_EQ(code(cfg().GetUniqueId(id, sizeof id)), kOk);
    return id;
}

bool is_generated_id(const std::string& id) {
    if (id.size() != 16) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

TEST(MatterConfigurationManager, StartsMakeTheIdOnceAndCountEachStart) {
    TempFlashFile flash;
    static std::string first_id;
    store_test_run(
        [] {
            with_started_stack([] {
                first_id = unique_id();
                EXPECT_TRUE(is_generated_id(first_id)) << first_id;
                EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_UniqueId), text(first_id.c_str()));
                EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_BootCount), u32(1));
                uint32_t value = 99;
                EXPECT_EQ(code(cfg().GetRebootCount(value)), kOk);
                EXPECT_EQ(value, 1u);
                EXPECT_EQ(code(cfg().GetTotalOperationalHours(value)), kOk);
                EXPECT_EQ(value, 0u);
                EXPECT_TRUE(raw_object(SilabsConfig::kConfigKey_TotalOperationalHours).empty());
            });
            // The child's result goes back through the flash file: the id is checked by the next start.
            ASSERT_TRUE(nvm_write(store_nvm(), 0x10FFF, unique_id().c_str(), 16));
        },
        flash.path());
    store_test_run(
        [] {
            with_started_stack([] {
                EXPECT_EQ(raw_object(0x10FFF), text(unique_id().c_str()));
                EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_BootCount), u32(2));
            });
        },
        flash.path());
}

// A boot count that cannot be read (a value of the wrong size) restarts the count rather than
// stopping the start.
TEST(MatterConfigurationManager, AnUnreadableBootCountStartsAgainAtOne) {
    store_test_run([] {
        ASSERT_TRUE(nvm_write(store_nvm(), SilabsConfig::kConfigKey_BootCount, "\x05\x00", 2));
        with_started_stack([] { EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_BootCount), u32(1)); });
    });
}

TEST(MatterConfigurationManager, FixedAnswers) {
    store_test_run([] {
        with_started_stack([] {
            uint8_t mac[8];
            memset(mac, 0xEE, sizeof mac);
            EXPECT_EQ(code(cfg().GetPrimaryMACAddress(chip::MutableByteSpan(mac, 6))), kNoMac);
            EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));
            EXPECT_EQ(mac[6], 0xEE);
            EXPECT_EQ(code(cfg().GetPrimaryMACAddress(chip::MutableByteSpan(mac, 8))), kInvalidArgument);
            EXPECT_EQ(code(cfg().GetPrimaryWiFiMACAddress(mac)), kUnsupported);
            EXPECT_EQ(code(cfg().GetPrimary802154MACAddress(mac)), kNotFound);

            uint32_t value = 0;
            EXPECT_EQ(code(cfg().GetSoftwareVersion(value)), kOk);
            EXPECT_EQ(value, 3u);
            char buf[16];
            EXPECT_EQ(code(cfg().GetSoftwareVersionString(buf, sizeof buf)), kOk);
            EXPECT_STREQ(buf, "3");
            EXPECT_EQ(code(cfg().GetSoftwareVersionString(buf, 1)), kOk);  // cut to the buffer
            EXPECT_STREQ(buf, "");
            EXPECT_EQ(code(cfg().GetBootReason(value)), kOk);
            EXPECT_EQ(value, 0u);
            EXPECT_EQ(code(cfg().GetDeviceTypeId(value)), kOk);
            EXPECT_EQ(value, 0xFFFFu);

            uint16_t hint = 0;
            EXPECT_EQ(code(cfg().GetInitialPairingHint(hint)), kOk);
            EXPECT_EQ(hint, 33u);
            EXPECT_EQ(code(cfg().GetSecondaryPairingHint(hint)), kOk);
            EXPECT_EQ(hint, 36u);
            EXPECT_EQ(code(cfg().GetInitialPairingInstruction(buf, sizeof buf)), kOk);
            EXPECT_STREQ(buf, "");
            EXPECT_EQ(code(cfg().GetSecondaryPairingInstruction(buf, 1)), kOk);
            EXPECT_EQ(code(cfg().GetInitialPairingInstruction(buf, 0)), kBufferTooSmall);
            EXPECT_EQ(code(cfg().GetSecondaryPairingInstruction(buf, 0)), kBufferTooSmall);

            EXPECT_EQ(code(cfg().GetCommissionableDeviceName(buf, 12)), kBufferTooSmall);
            EXPECT_EQ(code(cfg().GetCommissionableDeviceName(buf, 13)), kOk);
            EXPECT_STREQ(buf, "Test Kitchen");

            uint8_t location = 9;
            EXPECT_EQ(code(cfg().GetLocationCapability(location)), kOk);
            EXPECT_EQ(location, 0u);
            EXPECT_TRUE(cfg().IsFullyProvisioned());
            EXPECT_TRUE(cfg().CanFactoryReset());
            EXPECT_FALSE(cfg().IsCommissionableDeviceTypeEnabled());
            EXPECT_FALSE(cfg().IsCommissionableDeviceNameEnabled());

            // Values this device does not let the stack store.
            EXPECT_EQ(code(cfg().StoreSoftwareVersion(4)), kUnsupported);
            EXPECT_EQ(code(cfg().StoreRebootCount(4)), kUnsupported);
            EXPECT_EQ(code(cfg().StoreBootReason(4)), kUnsupported);

            // The build time: the built-in one until overridden, in memory only.
            chip::System::Clock::Seconds32 when;
            EXPECT_EQ(code(cfg().GetFirmwareBuildChipEpochTime(when)), kOk);
            EXPECT_EQ(when.count(), 750270532u);
            EXPECT_EQ(code(cfg().SetFirmwareBuildChipEpochTime(chip::System::Clock::Seconds32(800000000))),
                      kOk);
            EXPECT_EQ(code(cfg().GetFirmwareBuildChipEpochTime(when)), kOk);
            EXPECT_EQ(when.count(), 800000000u);
        });
    });
}

// What each store operation writes, in the store's encodings, and what the getters read back.
TEST(MatterConfigurationManager, StoredValuesAndTheirEncodings) {
    store_test_run([] {
        with_started_stack([] {
            // A regulatory location never set reads as the location capability, which is then stored.
            uint8_t location = 9;
            EXPECT_EQ(code(cfg().GetRegulatoryLocation(location)), kOk);
            EXPECT_EQ(location, 0u);
            EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_RegulatoryLocation), u32(0));
            EXPECT_EQ(code(cfg().StoreRegulatoryLocation(2)), kOk);
            EXPECT_EQ(code(cfg().GetRegulatoryLocation(location)), kOk);
            EXPECT_EQ(location, 2u);
            EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_RegulatoryLocation), u32(2));

            char buf[40];
            size_t len = 99;
            EXPECT_EQ(code(cfg().GetCountryCode(buf, sizeof buf, len)), kNotFound);
            EXPECT_EQ(code(cfg().StoreCountryCode("FI", 2)), kOk);
            EXPECT_EQ(code(cfg().GetCountryCode(buf, sizeof buf, len)), kOk);
            EXPECT_STREQ(buf, "FI");
            EXPECT_EQ(len, 2u);
            EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_CountryCode), text("FI"));

            EXPECT_EQ(code(cfg().StoreSerialNumber("SN-0001xx", 7)), kOk);
            EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_SerialNum), text("SN-0001"));
            EXPECT_EQ(code(cfg().StoreManufacturingDate("2024-05-06", 10)), kOk);
            EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_ManufacturingDate), text("2024-05-06"));
            EXPECT_EQ(code(cfg().StoreHardwareVersion(0x0203)), kOk);
            EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_HardwareVersion), u32(0x0203));

            uint32_t hours = 99;
            EXPECT_EQ(code(cfg().StoreTotalOperationalHours(17)), kOk);
            EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_TotalOperationalHours), u32(17));
            EXPECT_EQ(code(cfg().GetTotalOperationalHours(hours)), kOk);
            EXPECT_EQ(hours, 17u);

            bool armed = true;
            EXPECT_EQ(code(cfg().GetFailSafeArmed(armed)), kNotFound);
            EXPECT_EQ(code(cfg().SetFailSafeArmed(true)), kOk);
            EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_FailSafeArmed), std::vector<uint8_t>{1});
            EXPECT_EQ(code(cfg().GetFailSafeArmed(armed)), kOk);
            EXPECT_TRUE(armed);
            EXPECT_EQ(code(cfg().SetFailSafeArmed(false)), kOk);
            EXPECT_EQ(code(cfg().GetFailSafeArmed(armed)), kOk);
            EXPECT_FALSE(armed);

            // The unique id: stored as given; a buffer it fills (no room for the terminator) is too small.
            EXPECT_EQ(code(cfg().StoreUniqueId("0123456789ABCDEF", 16)), kOk);
            EXPECT_EQ(code(cfg().GetUniqueId(buf, 16)), kBufferTooSmall);
            EXPECT_EQ(code(cfg().GetUniqueId(buf, 17)), kOk);
            EXPECT_STREQ(buf, "0123456789ABCDEF");
            char made[17];
            EXPECT_EQ(code(cfg().GenerateUniqueId(made, 16)), kBufferTooSmall);
            EXPECT_EQ(code(cfg().GenerateUniqueId(made, sizeof made)), kOk);
            EXPECT_TRUE(is_generated_id(made)) << made;
        });
    });
}

TEST(MatterConfigurationManager, AStoreFailureComesBackAsTheStoresError) {
    store_test_run([] {
        with_started_stack([] {
            // Values of the wrong size are the store's size error: neither hides as a missing value.
            ASSERT_TRUE(nvm_write(store_nvm(), SilabsConfig::kConfigKey_TotalOperationalHours, "\x01", 1));
            uint32_t hours = 99;
            EXPECT_EQ(code(cfg().GetTotalOperationalHours(hours)), kInvalidArgument);
            ASSERT_TRUE(nvm_write(store_nvm(), SilabsConfig::kConfigKey_BootCount, "\x01", 1));
            EXPECT_EQ(code(cfg().GetRebootCount(hours)), kInvalidArgument);
            // A value longer than any object the store takes.
            std::string longest(4096, 'x');
            EXPECT_EQ(code(cfg().StoreCountryCode(longest.c_str(), longest.size())), 0xACu);
        });
    });
}

// The stack's persisted counters live in counter objects 0x87400 + the key's low byte.
TEST(MatterConfigurationManager, PersistedCounters) {
    store_test_run([] {
        with_started_stack([] {
            uint32_t value = 99;
            // Never written: "not found", as a fresh device's caller expects.
            EXPECT_EQ(code(cfg().ReadPersistedStorageValue(0x05, value)), kValueNotFound);
            EXPECT_EQ(code(cfg().WritePersistedStorageValue(0x1205, 77)), kOk);
            EXPECT_EQ(code(cfg().ReadPersistedStorageValue(0x05, value)), kOk);
            EXPECT_EQ(value, 77u);
            uint32_t raw = 0;
            EXPECT_TRUE(nvm_read_counter(store_nvm(), 0x87405, &raw));
            EXPECT_EQ(raw, 77u);
            // A data object where a counter belongs is a failure, not a missing value.
            ASSERT_TRUE(nvm_write(store_nvm(), 0x87406, "\x01\x00\x00\x00", 4));
            EXPECT_EQ(code(cfg().ReadPersistedStorageValue(0x06, value)), 0xACu);
        });
    });
}

class FakeInstanceInfo : public DeviceInstanceInfoProvider {
public:
    CHIP_ERROR GetVendorName(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetVendorId(uint16_t& vendorId) override {
        vendorId = 0xFFF1;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetProductName(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetProductId(uint16_t& productId) override {
        productId = 0x8001;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetPartNumber(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetProductURL(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetProductLabel(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetSerialNumber(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetManufacturingDate(uint16_t&, uint8_t&, uint8_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetHardwareVersion(uint16_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetHardwareVersionString(char*, size_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetRotatingDeviceIdUniqueId(chip::MutableByteSpan&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

class FakeCommissionable : public CommissionableDataProvider {
public:
    uint32_t discriminator_error = 0;
    CHIP_ERROR GetSetupDiscriminator(uint16_t& setupDiscriminator) override {
        setupDiscriminator = 3840;
        return CHIP_ERROR(discriminator_error);
    }
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetSpake2pSalt(chip::MutableByteSpan&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetSpake2pVerifier(chip::MutableByteSpan&, size_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetSetupPasscode(uint32_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR SetSetupPasscode(uint32_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

TEST(MatterConfigurationManager, BleIdentificationComesFromTheProviders) {
    store_test_run([] {
        with_started_stack([] {
            chip::Ble::ChipBLEDeviceIdentificationInfo info;
            EXPECT_EQ(code(cfg().GetBLEDeviceIdentificationInfo(info)), 0x03u);  // none installed
            static FakeInstanceInfo instance_info;
            static FakeCommissionable commissionable;
            SetDeviceInstanceInfoProvider(&instance_info);
            SetCommissionableDataProvider(&commissionable);
            EXPECT_EQ(code(cfg().GetBLEDeviceIdentificationInfo(info)), kOk);
            EXPECT_EQ(info.GetVendorId(), 0xFFF1u);
            EXPECT_EQ(info.GetProductId(), 0x8001u);
            EXPECT_EQ(info.GetDeviceDiscriminator(), 3840u);
            // On the air: discriminator in the low 12 bits, little-endian, advertisement version 0.
            EXPECT_EQ(info.DeviceDiscriminatorAndAdvVersion[0], 0x00u);
            EXPECT_EQ(info.DeviceDiscriminatorAndAdvVersion[1], 0x0Fu);
            commissionable.discriminator_error = 0xAC;
            EXPECT_EQ(code(cfg().GetBLEDeviceIdentificationInfo(info)), 0xACu);
            cfg().LogDeviceConfig();
            SetDeviceInstanceInfoProvider(nullptr);
            SetCommissionableDataProvider(nullptr);
        });
        const std::string log = vorn_test_log();
        EXPECT_NE(log.find("Device Configuration:"), std::string::npos);
        EXPECT_NE(log.find("  Vendor Id: 65521 (0xFFF1)"), std::string::npos);
        EXPECT_NE(log.find("  Serial Number: (not set)"), std::string::npos);
        EXPECT_NE(log.find("  Device Type: 65535 (0xFFFF)"), std::string::npos);
    });
}

// Keys on each side of every range edge; which of them a factory reset leaves.
std::vector<uint32_t> staged_keys() {
    return {0x10FFE,  // outside the Matter plan: the device's other settings
            0x871FF, 0x87200, 0x87230, 0x87231, 0x872FF, 0x87300, 0x87301, 0x87322, 0x87323, 0x873FF,
            0x87400, 0x8741F, 0x87420, 0x874FF, 0x87500, 0x87501, 0x875FF, 0x87601, 0x876FF, 0x87700};
}

bool reset_clears(uint32_t key) {
    return (key >= 0x87300 && key <= 0x87322) || (key >= 0x87500 && key <= 0x875FF);
}

void stage_keys() {
    // Migrations done: they would move staged values about.
    ASSERT_TRUE(nvm_write(store_nvm(), SilabsConfig::kConfigKey_MigrationCounter, "\x04\0\0\0", 4));
    for (uint32_t key : staged_keys()) {
        if (key == 0x87500) continue;  // the key-value map: the start would read it
        ASSERT_TRUE(nvm_write(store_nvm(), key, &key, sizeof key)) << std::hex << key;
    }
    uint32_t counter = 0;
    ASSERT_TRUE(nvm_write_counter(store_nvm(), 0x87410, 5));
    ASSERT_TRUE(nvm_read_counter(store_nvm(), 0x87410, &counter));
}

// The reset on the Matter thread, as the server asks for it; returns once it has run.
void factory_reset() {
    PlatformMgr().LockChipStack();
    EXPECT_EQ(code(ConfigurationMgr().InitiateFactoryReset()), kOk);
    PlatformMgr().UnlockChipStack();
    for (int i = 0; i < 1000 && vorn_test_log().find("Performing factory reset") == std::string::npos; ++i)
        vorn_delay_tick(10);
    vorn_delay_tick(2000);
}

TEST(MatterConfigurationManager, FactoryResetClearsTheConfigurationAndTheKeyValueStoreOnly) {
    TempFlashFile flash;
    static std::string first_id;
    store_test_run(
        [] {
            stage_keys();
            kvs_start_platform(std::function<void()>(), true);
            EXPECT_EQ(kvs_put("fabric", {1, 2, 3}), 0u);
            PlatformMgr().LockChipStack();
            first_id = unique_id();
            EXPECT_EQ(code(cfg().StoreTotalOperationalHours(40)), kOk);
            PlatformMgr().UnlockChipStack();
            vorn_delay_tick(3000);  // the key map saved
            ASSERT_FALSE(raw_object(0x87500).empty());

            factory_reset();
            EXPECT_NE(vorn_test_log().find("Performing factory reset"), std::string::npos);
            EXPECT_EQ(vorn_test_log().find("Factory reset failed"), std::string::npos);
            for (uint32_t key : staged_keys()) {
                EXPECT_EQ(raw_object(key).empty(), reset_clears(key) || key == 0x87500) << std::hex << key;
            }
            uint32_t counter = 0;
            EXPECT_TRUE(nvm_read_counter(store_nvm(), 0x87410, &counter));
            EXPECT_EQ(counter, 5u);
            EXPECT_FALSE(raw_object(0x87403).empty());  // the migrations stay done
            uint32_t err = 0;
            EXPECT_TRUE(kvs_get("fabric", 8, &err).empty());
            EXPECT_EQ(err, 0xA0u);
            // Nothing restarted: the running stack keeps going.
            PlatformMgr().LockChipStack();
            uint32_t version = 0;
            EXPECT_EQ(code(cfg().GetSoftwareVersion(version)), kOk);
            PlatformMgr().UnlockChipStack();
            ASSERT_TRUE(nvm_write(store_nvm(), 0x10FFF, first_id.c_str(), 16));
        },
        flash.path());
    // The next start: a new id, the count from one, no hours, the same software version. The
    // simulated generator starts every run with the same words; another device's would differ.
    store_test_run(
        [] {
            sim_board_ensure();  // the board comes up at its first register access, resetting the generator
            sim_rng_seed(0x1234567);
            with_started_stack([] {
                const std::string id = unique_id();
                EXPECT_TRUE(is_generated_id(id));
                EXPECT_NE(raw_object(0x10FFF), text(id.c_str()));
                EXPECT_EQ(raw_object(SilabsConfig::kConfigKey_BootCount), u32(1));
                uint32_t value = 99;
                EXPECT_EQ(code(cfg().GetTotalOperationalHours(value)), kOk);
                EXPECT_EQ(value, 0u);
                EXPECT_EQ(code(cfg().GetSoftwareVersion(value)), kOk);
                EXPECT_EQ(value, 3u);
                char version[8];
                EXPECT_EQ(code(cfg().GetSoftwareVersionString(version, sizeof version)), kOk);
                EXPECT_STREQ(version, "3");
            });
        },
        flash.path());
}

// A flash that refuses the next writes it is given, then works again.
const Nvm3Flash* g_real_flash = nullptr;
int g_refused_writes = 0;

Nvm3FlashStatus refusing_write(uint32_t address, const void* data, uint32_t size, void* context) {
    if (g_refused_writes > 0) {
        --g_refused_writes;
        return 1;
    }
    return g_real_flash->write(address, data, size, context);
}

Nvm3FlashStatus passing_read(uint32_t address, void* data, uint32_t size, void* context) {
    return g_real_flash->read(address, data, size, context);
}

Nvm3FlashStatus passing_erase(uint32_t address, uint32_t size, void* context) {
    return g_real_flash->erase(address, size, context);
}

TEST(MatterConfigurationManager, AConfigurationKeyThatCannotBeClearedIsLoggedAndTheKeyValueStoreStillGoes) {
    store_test_run([] {
        kvs_start_platform(std::function<void()>(), true);
        EXPECT_EQ(kvs_put("fabric", {1, 2, 3}), 0u);
        vorn_delay_tick(3000);
        static Nvm3Flash refusing;
        g_real_flash = nvm3_defaultHandle->flash;
        refusing = {passing_read, refusing_write, passing_erase, g_real_flash->context};
        nvm3_defaultHandle->flash = &refusing;
        g_refused_writes = 1;  // the first clear: the unique id's (0x87318 is the first key held)
        factory_reset();
        nvm3_defaultHandle->flash = g_real_flash;
        const std::string log = vorn_test_log();
        EXPECT_NE(log.find("Factory reset failed: "), std::string::npos) << log;
        uint32_t err = 0;
        EXPECT_TRUE(kvs_get("fabric", 8, &err).empty());
        EXPECT_EQ(err, 0xA0u);
        EXPECT_TRUE(raw_object(0x87500).empty());
        // The clear stopped at the first failure: the boot count, after it, is still there.
        EXPECT_FALSE(raw_object(SilabsConfig::kConfigKey_BootCount).empty());
    });
}

}  // namespace
