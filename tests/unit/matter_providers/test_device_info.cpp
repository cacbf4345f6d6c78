// The device-information provider over a storage delegate of the test's own:
// user labels round trip in the stored TLV layout, bounded copies, damaged
// and oversized records, the locale and calendar iterators.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "vorn_test.h"

#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <platform/hlx/DeviceInfoProviderImpl.h>

using chip::CharSpan;
using chip::DeviceLayer::DeviceInfoProvider;

namespace {

// Drives HLX::DeviceInfoProviderImpl from both ends: labels go in through its setters, are checked
// as raw bytes in MapStorage, and come back out through its iterators. MapStorage leaves its map
// public, so a test can compare a record or swap in a broken one behind the provider. The label
// tests attach the storage before the first label call and write the label count separately from
// the labels. Every iterator is ended with Release(), not delete.
constexpr uint32_t kOk = 0;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kInvalidArgument = 0x2F;

using Bytes = std::vector<uint8_t>;

class MapStorage : public chip::PersistentStorageDelegate {
public:
    // Copies as much as fits even when it then reports a short buffer. A 40-byte value read with
    // size 10 gives 10 bytes, size 10 and CHIP_ERROR_BUFFER_TOO_SMALL; when the key is missing,
    // buffer and size stay untouched.
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
        const auto it = values.find(key);
        if (it == values.end()) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        const uint16_t n = uint16_t(it->second.size() < size ? it->second.size() : size);
        memcpy(buffer, it->second.data(), n);
        // Must be worked out before the next line overwrites size, which until then still holds
        // the caller's capacity.
        const bool fits = it->second.size() <= size;
        size = n;
        return fits ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        const uint8_t* p = static_cast<const uint8_t*>(value);
        // Takes its own copy and replaces any earlier value whole, so a shorter record leaves no
        // tail of the longer one.
        values[key] = Bytes(p, p + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
        return values.erase(key) == 1 ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    std::map<std::string, Bytes> values;
};

CharSpan span(const char* text) {
    // Borrows the characters without their terminator; the text must outlive the span, which
    // string literals do.
    return CharSpan(text, strlen(text));
}

std::string str(CharSpan s) {
    // Goes by the span's size, since a span need not end in a terminator.
    return std::string(s.data(), s.size());
}

TEST(MatterDeviceInfo, UserLabelsRoundTripInTheStoredLayout) {
    vorn_test_run([] {
        MapStorage storage;
        HLX::DeviceInfoProviderImpl provider;
        provider.SetStorageDelegate(&storage);
        ASSERT_EQ(provider.SetUserLabelAt(1, 0, {span("room"), span("kitchen")}).AsInteger(), kOk);
        // Label and value of 16 characters each: 1 + (3 + 16) + (3 + 16) + 1 = 40 bytes of TLV,
        // within the 42 allowed.
        ASSERT_EQ(
            provider.SetUserLabelAt(1, 1, {span("0123456789abcdef"), span("fedcba9876543210")}).AsInteger(),
            kOk);
        ASSERT_EQ(provider.SetUserLabelLength(1, 2).AsInteger(), kOk);
        // An anonymous structure (0x15) closed by 0x18. Each string is 0x2C, its context tag (0
        // label, 1 value), a length byte and the characters, here 19 bytes in all.
        const Bytes want = {0x15, 0x2C, 0x00, 0x04, 'r', 'o', 'o', 'm', 0x2C, 0x01,
                            0x07, 'k',  'i',  't',  'c', 'h', 'e', 'n', 0x18};
        // A key that was never written would be created empty by operator[], so it shows up as a
        // mismatch, not a crash.
        EXPECT_EQ(storage.values["g/userlbl/1/0"], want);
        EXPECT_EQ(storage.values["g/userlbl/1/1"].size(), 40u);
        // The count has a record of its own under the endpoint's key: four bytes, low byte first,
        // even where size_t is eight bytes wide.
        EXPECT_EQ(storage.values["g/userlbl/1"], (Bytes{2, 0, 0, 0}));

        DeviceInfoProvider::UserLabelIterator* it = provider.IterateUserLabel(1);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->Count(), 2u);
        DeviceInfoProvider::UserLabelType item;
        ASSERT_TRUE(it->Next(item));
        EXPECT_EQ(str(item.label), "room");
        EXPECT_EQ(str(item.value), "kitchen");
        ASSERT_TRUE(it->Next(item));
        EXPECT_EQ(str(item.label), "0123456789abcdef");
        EXPECT_EQ(str(item.value), "fedcba9876543210");
        EXPECT_FALSE(it->Next(item));
        it->Release();

        size_t count = 0;
        EXPECT_EQ(provider.GetUserLabelLength(1, count).AsInteger(), kOk);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(provider.DeleteUserLabelAt(1, 1).AsInteger(), kOk);
        // Uses count() because operator[] would bring the deleted key back.
        EXPECT_EQ(storage.values.count("g/userlbl/1/1"), 0u);
        // An endpoint without labels: none, whatever the store holds elsewhere.
        it = provider.IterateUserLabel(0x1F);
        EXPECT_EQ(it->Count(), 0u);
        EXPECT_FALSE(it->Next(item));
        it->Release();
    });
}

TEST(MatterDeviceInfo, OversizedAndDamagedLabelsStopTheIteration) {
    vorn_test_run([] {
        MapStorage storage;
        HLX::DeviceInfoProviderImpl provider;
        provider.SetStorageDelegate(&storage);
        // More than 42 bytes of TLV: the writer's error, nothing stored.
        EXPECT_EQ(provider.SetUserLabelAt(0, 0, {span("a label of twenty-one"), span("and a value too long")})
                      .AsInteger(),
                  kBufferTooSmall);
        // Here the TLV would need 1 + (3 + 21) + (3 + 20) + 1 = 49 bytes.
        EXPECT_TRUE(storage.values.empty());
        // A 20-character label fits 42 bytes but not the 16-character buffer: the iteration stops there
        // instead of copying past it.
        ASSERT_EQ(provider.SetUserLabelAt(0, 0, {span("ok"), span("fine")}).AsInteger(), kOk);
        ASSERT_EQ(provider.SetUserLabelAt(0, 1, {span("twenty characters!!!"), span("")}).AsInteger(), kOk);
        // A good record behind the bad one: the iterator must stop at the bad one, not skip ahead
        // to this.
        ASSERT_EQ(provider.SetUserLabelAt(0, 2, {span("after"), span("it")}).AsInteger(), kOk);
        ASSERT_EQ(provider.SetUserLabelLength(0, 4).AsInteger(), kOk);
        DeviceInfoProvider::UserLabelIterator* it = provider.IterateUserLabel(0);
        DeviceInfoProvider::UserLabelType item;
        EXPECT_TRUE(it->Next(item));
        EXPECT_FALSE(it->Next(item));
        it->Release();
        // A damaged record (cut short) and a missing one stop it too.
        storage.values["g/userlbl/0/1"] = Bytes{0x15, 0x2C, 0x00, 0x09, 'x'};
        it = provider.IterateUserLabel(0);
        EXPECT_TRUE(it->Next(item));
        EXPECT_FALSE(it->Next(item));
        it->Release();
        // Where size_t has 32 bits the cast would turn the index into 0, a valid one, so the check
        // runs only on wider hosts.
        if (sizeof(size_t) > 4) {
            EXPECT_EQ(
                provider.SetUserLabelAt(0, size_t(uint64_t(1) << 32), {span("a"), span("b")}).AsInteger(),
                kInvalidArgument);
        }
    });
}

TEST(MatterDeviceInfo, FixedLabelsLocalesAndCalendars) {
    vorn_test_run([] {
        HLX::DeviceInfoProviderImpl provider;
        DeviceInfoProvider::FixedLabelIterator* fixed = provider.IterateFixedLabel(0);
        DeviceInfoProvider::FixedLabelType label;
        EXPECT_EQ(fixed->Count(), 0u);
        EXPECT_FALSE(fixed->Next(label));
        fixed->Release();
        DeviceInfoProvider::SupportedLocalesIterator* locales = provider.IterateSupportedLocales();
        // Count() comes before the loop and must not use up entries: all three still follow, in
        // this order.
        EXPECT_EQ(locales->Count(), 3u);
        std::vector<std::string> seen;
        CharSpan locale;
        while (locales->Next(locale)) seen.push_back(str(locale));
        EXPECT_EQ(seen, (std::vector<std::string>{"en-US", "zh-CN", "ru-RU"}));
        locales->Release();
        DeviceInfoProvider::SupportedCalendarTypesIterator* calendars =
            provider.IterateSupportedCalendarTypes();
        DeviceInfoProvider::CalendarTypeEnum type;
        EXPECT_EQ(calendars->Count(), 1u);
        ASSERT_TRUE(calendars->Next(type));
        EXPECT_EQ(type, DeviceInfoProvider::CalendarTypeEnum::kGregorian);
        EXPECT_FALSE(calendars->Next(type));
        calendars->Release();
    });
}

}  // namespace
