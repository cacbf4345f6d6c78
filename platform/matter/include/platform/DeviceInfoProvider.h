#pragma once

// What the stack asks for the labels, locales and calendar types of the
// device's endpoints. Iterators come from the provider and go back with
// Release.

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/core/DataModelTypes.h>
#include <lib/support/Span.h>

namespace chip {
namespace DeviceLayer {

class DeviceInfoProvider {
public:
    template <typename T>
    class Iterator {
    public:
        virtual size_t Count() = 0;
        virtual bool Next(T& item) = 0;
        /** Gives the iterator back; it must not be used afterwards. */
        virtual void Release() = 0;

    protected:
        Iterator() = default;
        virtual ~Iterator() = default;
    };

    struct FixedLabelType {
        CharSpan label;
        CharSpan value;
    };
    using UserLabelType = FixedLabelType;
    enum class CalendarTypeEnum : uint8_t { kGregorian = 4 };

    using FixedLabelIterator = Iterator<FixedLabelType>;
    using UserLabelIterator = Iterator<UserLabelType>;
    using SupportedLocalesIterator = Iterator<CharSpan>;
    using SupportedCalendarTypesIterator = Iterator<CalendarTypeEnum>;

    virtual ~DeviceInfoProvider() = default;

    void SetStorageDelegate(PersistentStorageDelegate* storage) {
        mStorage = storage;
    }

    virtual FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) = 0;
    virtual UserLabelIterator* IterateUserLabel(EndpointId endpoint) = 0;
    virtual SupportedLocalesIterator* IterateSupportedLocales() = 0;
    virtual SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() = 0;

    virtual CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t val) = 0;
    virtual CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& val) = 0;
    virtual CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& userLabel) = 0;
    virtual CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) = 0;

protected:
    PersistentStorageDelegate* mStorage = nullptr;
};

/** The provider of labels, locales and calendar types; null until set. */
DeviceInfoProvider* GetDeviceInfoProvider();
void SetDeviceInfoProvider(DeviceInfoProvider* provider);

}  // namespace DeviceLayer
}  // namespace chip
