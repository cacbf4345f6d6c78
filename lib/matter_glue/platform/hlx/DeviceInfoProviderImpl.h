#pragma once

// Labels, locales and calendar types: no fixed labels; user labels in the
// key-value store ("g/userlbl/<endpoint>" holds the count, u32;
// "g/userlbl/<endpoint>/<index>" one label as a TLV structure {0: label,
// 1: value}, at most 42 bytes; numbers in hexadecimal); locales "en-US",
// "zh-CN", "ru-RU"; the Gregorian calendar.

#include <stddef.h>
#include <stdint.h>

#include <platform/DeviceInfoProvider.h>

namespace HLX {

class DeviceInfoProviderImpl final : public chip::DeviceLayer::DeviceInfoProvider {
public:
    static constexpr size_t kMaxLabelNameLength = 16;
    static constexpr size_t kMaxLabelValueLength = 16;
    static constexpr size_t kUserLabelTLVMaxSize = 42;
    static constexpr size_t kMaxActiveLocaleLength = 35;

    FixedLabelIterator* IterateFixedLabel(chip::EndpointId endpoint) override;
    UserLabelIterator* IterateUserLabel(chip::EndpointId endpoint) override;
    SupportedLocalesIterator* IterateSupportedLocales() override;
    SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() override;

    CHIP_ERROR SetUserLabelLength(chip::EndpointId endpoint, size_t val) override;
    CHIP_ERROR GetUserLabelLength(chip::EndpointId endpoint, size_t& val) override;
    /** index must fit 32 bits (0x2F); a label that does not encode into 42 bytes gives the writer's error. */
    CHIP_ERROR SetUserLabelAt(chip::EndpointId endpoint, size_t index,
                              const UserLabelType& userLabel) override;
    CHIP_ERROR DeleteUserLabelAt(chip::EndpointId endpoint, size_t index) override;

private:
    friend class UserLabelIteratorImpl;
};

DeviceInfoProviderImpl& GetDeviceInfoProvider();

}  // namespace HLX
