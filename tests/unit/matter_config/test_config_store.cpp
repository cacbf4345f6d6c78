// The typed configuration store on the object store over the flash model:
// encodings of every value kind, the error of every refusal, factory reset.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "matter_store_test_support.h"
#include "sim_models/flash.h"

#include <platform/hlx/SilabsConfig.h>

using chip::DeviceLayer::Internal::SilabsConfig;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kEmptyString = 0x1E;
constexpr uint32_t kInvalidArgument = 0x2F;
constexpr uint32_t kInternal = 0xAC;
constexpr uint32_t kNotFound = 0x201;

uint32_t code(CHIP_ERROR err) {
    return err.AsInteger();
}

void init() {
    ASSERT_EQ(code(SilabsConfig::Init()), kOk);
}

TEST(MatterConfigStore, NumbersAreStoredLittleEndianInTheirOwnWidth) {
    store_test_run([] {
        init();
        const uint32_t key = SilabsConfig::kConfigKey_RegulatoryLocation;
        EXPECT_EQ(code(SilabsConfig::WriteConfigValue(key, true)), kOk);
        EXPECT_EQ(raw_object(key), (std::vector<uint8_t>{1}));
        bool flag = false;
        EXPECT_EQ(code(SilabsConfig::ReadConfigValue(key, flag)), kOk);
        EXPECT_TRUE(flag);

        EXPECT_EQ(code(SilabsConfig::WriteConfigValue(key, uint16_t{0x1234})), kOk);
        EXPECT_EQ(raw_object(key), (std::vector<uint8_t>{0x34, 0x12}));
        EXPECT_EQ(code(SilabsConfig::WriteConfigValue(key, uint32_t{0x01020304})), kOk);
        EXPECT_EQ(raw_object(key), (std::vector<uint8_t>{4, 3, 2, 1}));
        EXPECT_EQ(code(SilabsConfig::WriteConfigValue(key, uint64_t{0x0102030405060708})), kOk);
        EXPECT_EQ(raw_object(key), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
        uint64_t wide = 0;
        EXPECT_EQ(code(SilabsConfig::ReadConfigValue(key, wide)), kOk);
        EXPECT_EQ(wide, 0x0102030405060708u);

        // A 4-byte object is a uint32, not a uint16 nor a bool.
        EXPECT_EQ(code(SilabsConfig::WriteConfigValue(key, uint32_t{7})), kOk);
        uint16_t narrow = 0;
        uint32_t value = 0;
        EXPECT_EQ(code(SilabsConfig::ReadConfigValue(key, narrow)), kInvalidArgument);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValue(key, flag)), kInvalidArgument);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValue(key, value)), kOk);
        EXPECT_EQ(value, 7u);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, value)), kNotFound);

        // Counters are counter objects; a data object does not read as one, and a counter does not
        // read as data.
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueCounter(5, 41)), kOk);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueCounter(5, value)), kOk);
        EXPECT_EQ(value, 41u);
        uint32_t counter = 0;
        EXPECT_TRUE(nvm_read_counter(store_nvm(), 0x87405, &counter) && counter == 41);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValue(0x87405, value)), kInternal);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueCounter(6, value)), kInternal);  // missing
        ASSERT_EQ(code(SilabsConfig::WriteConfigValue(0x87403, uint32_t{4})), kOk);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueCounter(3, value)), kInternal);  // a data object
    });
}

TEST(MatterConfigStore, StringsAndBinaryValues) {
    store_test_run([] {
        init();
        const uint32_t key = SilabsConfig::kConfigKey_UniqueId;
        char text[32];
        size_t len = 99;

        // The empty string is one zero byte and reads back as "" in any buffer, even of one byte.
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueStr(key, "")), kOk);
        EXPECT_EQ(raw_object(key), (std::vector<uint8_t>{0}));
        memset(text, 'x', sizeof text);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueStr(key, text, sizeof text, len)), kOk);
        EXPECT_EQ(len, 0u);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueStr(key, text, 1, len)), kOk);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueStr(key, nullptr, 0, len)), kOk);
        EXPECT_EQ(len, 0u);

        // Text without terminator; the buffer needs room for one.
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueStr(key, "0123456789abcdef")), kOk);
        EXPECT_EQ(raw_object(key).size(), 16u);
        len = 99;
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueStr(key, text, 16, len)), kBufferTooSmall);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueStr(key, text, 17, len)), kOk);
        EXPECT_EQ(len, 16u);
        EXPECT_STREQ(text, "0123456789abcdef");
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueStr(key, nullptr, 0, len)), kOk);
        EXPECT_EQ(len, 16u);
        // An explicit length writes exactly that many bytes; a null text writes nothing.
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueStr(key, "abcdef", 3)), kOk);
        EXPECT_EQ(raw_object(key), (std::vector<uint8_t>{'a', 'b', 'c'}));
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueStr(key, nullptr)), kOk);
        EXPECT_EQ(raw_object(key).size(), 3u);

        // An object of length 0 is no string.
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueBin(key, nullptr, 0)), kOk);
        EXPECT_TRUE(SilabsConfig::ConfigValueExists(key, len) && len == 0);
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueStr(key, text, sizeof text, len)), kEmptyString);
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueBin(key, nullptr, 4)), kInvalidArgument);

        // Binary reads: as much as fits, 0x19 while more remains.
        std::vector<uint8_t> data(100);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueBin(key, data.data(), data.size())), kOk);
        struct Case {
            size_t size, offset, expect_len;
            uint32_t expect;
        };
        const Case cases[] = {
            {40, 0, 40, kBufferTooSmall},
            {40, 80, 20, kOk},
            {100, 0, 100, kOk},
            {40, 60, 40, kOk},
            {40, 99, 1, kOk},
            {40, 100, 0, kOk},
            {40, 150, 0, kOk},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset);
            uint8_t got[100];
            len = 99;
            EXPECT_EQ(code(SilabsConfig::ReadConfigValueBin(key, got, c.size, len, c.offset)), c.expect);
            EXPECT_EQ(len, c.expect_len);
            EXPECT_EQ(memcmp(got, data.data() + c.offset, len), 0);
        }
        len = 99;
        EXPECT_EQ(code(SilabsConfig::ReadConfigValueBin(key, nullptr, 40, len)), kOk);
        EXPECT_EQ(len, 0u);
    });
}

TEST(MatterConfigStore, KeysOutsideThePlanAreRefused) {
    store_test_run([] {
        init();
        struct Case {
            uint32_t key;
            bool valid;
        };
        const Case cases[] = {{0x10000, false}, {0x87100, false}, {0x871FF, false}, {0x87700, false},
                              {0xFFFF, true},   {0x87231, true},  {0x87200, true},  {0x876FF, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.key);
            EXPECT_EQ(SilabsConfig::ValidConfigKey(c.key), c.valid);
            if (c.valid) {
                EXPECT_EQ(code(SilabsConfig::WriteConfigValue(c.key, uint32_t{1})), kOk);
                continue;
            }
            // Number writes report 0x2F, every other call 0x201, and nothing reaches the store.
            const uint32_t commands = sim_flash_command_count();
            uint32_t value = 0;
            char text[8];
            uint8_t data[8] = {0};
            size_t len = 0;
            EXPECT_EQ(code(SilabsConfig::WriteConfigValue(c.key, uint32_t{1})), kInvalidArgument);
            EXPECT_EQ(code(SilabsConfig::WriteConfigValue(c.key, true)), kInvalidArgument);
            EXPECT_EQ(code(SilabsConfig::WriteConfigValueStr(c.key, "x")), kNotFound);
            EXPECT_EQ(code(SilabsConfig::WriteConfigValueBin(c.key, data, 1)), kNotFound);
            EXPECT_EQ(code(SilabsConfig::ReadConfigValue(c.key, value)), kNotFound);
            EXPECT_EQ(code(SilabsConfig::ReadConfigValueStr(c.key, text, sizeof text, len)), kNotFound);
            EXPECT_EQ(code(SilabsConfig::ReadConfigValueBin(c.key, data, sizeof data, len)), kNotFound);
            EXPECT_EQ(sim_flash_command_count(), commands);
        }
        // Counter index 0x20 and up lies past the counter range but inside the plan.
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueCounter(0xFF, 3)), kOk);
    });
}

TEST(MatterConfigStore, StoreFailuresAreInternalErrors) {
    store_test_run([] {
        init();
        const uint32_t key = SilabsConfig::kConfigKey_UniqueId;
        // Larger than the largest object.
        std::vector<uint8_t> big(4093, 1);
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueBin(key, big.data(), big.size())), kInternal);
        EXPECT_FALSE(SilabsConfig::ConfigValueExists(key));
        // A missing object clears without error; an existing one that the flash cannot delete fails.
        EXPECT_EQ(code(SilabsConfig::ClearConfigValue(key)), kOk);
        EXPECT_EQ(code(SilabsConfig::WriteConfigValue(key, uint32_t{5})), kOk);
        sim_flash_close();
        EXPECT_EQ(code(SilabsConfig::ClearConfigValue(key)), kInternal);
        EXPECT_EQ(code(SilabsConfig::WriteConfigValue(key, uint32_t{6})), kInternal);
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueStr(key, "abc")), kInternal);
        EXPECT_EQ(code(SilabsConfig::WriteConfigValueCounter(1, 1)), kInternal);
    });
}

TEST(MatterConfigStore, FactoryResetClearsExactlyTheRunTimeConfiguration) {
    store_test_run([] {
        init();
        const uint32_t ranges[][2] = {{0x871FF, 0x87231}, {0x872FF, 0x87323}, {0x873FF, 0x87420}};
        for (const auto& range : ranges) {
            for (uint32_t key = range[0]; key <= range[1]; ++key)
                ASSERT_TRUE(nvm_write(store_nvm(), key, &key, 4));
        }
        EXPECT_EQ(code(SilabsConfig::FactoryResetConfig()), kOk);
        for (const auto& range : ranges) {
            for (uint32_t key = range[0]; key <= range[1]; ++key) {
                const bool cleared = key >= 0x87300 && key <= 0x87322;
                EXPECT_EQ(SilabsConfig::ConfigValueExists(key), !cleared) << std::hex << key;
            }
        }
        // The first key that cannot be cleared ends the reset with its error.
        ASSERT_TRUE(nvm_write(store_nvm(), 0x87300, "a", 1));
        sim_flash_close();
        EXPECT_EQ(code(SilabsConfig::FactoryResetConfig()), kInternal);
    });
}

}  // namespace
