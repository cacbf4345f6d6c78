// Labels, locales and calendar types; user labels read from and written to
// the key-value store through the server's storage delegate.

#include <platform/hlx/DeviceInfoProviderImpl.h>

#include <stdio.h>
#include <string.h>

#include "check.h"

#include <lib/core/TLV.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/NoDestructor.h>

namespace HLX {

using chip::CharSpan;
using chip::EndpointId;
using chip::DeviceLayer::DeviceInfoProvider;

namespace {

// One more than the delegate's longest key, for the terminator that snprintf writes.
constexpr size_t kKeyMax = chip::PersistentStorageDelegate::kKeyLengthMax + 1;
// The locales iterator takes its count from this array, so an added entry is served without
// another change. An entry longer than kMaxActiveLocaleLength (35) would be cut by the iterator.
const char* const kLocales[] = {"en-US", "zh-CN", "ru-RU"};

// Label indices and counts are stored as 32-bit numbers.
bool FitsU32(size_t value) {
    // Widened to 64 bits first, because shifting a 32-bit size_t by 32 is undefined. 0xFFFFFFFF
    // gives 0 and fits; 0x100000000 gives 1 and does not.
    return (uint64_t(value) >> 32) == 0;
}

// Taking the array by reference keeps its size, so sizeof is the whole buffer and not a pointer.
// Endpoint 10 gives "g/userlbl/a".
void CountKey(char (&key)[kKeyMax], EndpointId endpoint) {
    snprintf(key, sizeof key, "g/userlbl/%x", unsigned(endpoint));
}

// Extends the count's key by the index, also in hexadecimal: endpoint 1, index 10 gives
// "g/userlbl/1/a". Callers check the index with FitsU32 before narrowing it, otherwise two indices
// could share one key.
void LabelKey(char (&key)[kKeyMax], EndpointId endpoint, uint32_t index) {
    snprintf(key, sizeof key, "g/userlbl/%x/%lx", unsigned(endpoint), static_cast<unsigned long>(index));
}

// Always empty, so that a caller gets an iterator to walk and release rather than a special case.
class FixedLabelIteratorImpl final : public DeviceInfoProvider::FixedLabelIterator {
public:
    size_t Count() override {
        return 0;
    }
    bool Next(DeviceInfoProvider::FixedLabelType& item) override {
        (void)item;
        return false;
    }
    void Release() override {
        // Pairs with the Platform::New in IterateFixedLabel. The iterator frees itself, so the
        // caller must not touch it afterwards.
        chip::Platform::Delete(this);
    }
};

class SupportedLocalesIteratorImpl final : public DeviceInfoProvider::SupportedLocalesIterator {
public:
    size_t Count() override {
        return sizeof kLocales / sizeof kLocales[0];
    }
    // The span handed out points into mBuffer: it holds until the next successful call overwrites
    // it or Release frees the iterator.
    bool Next(CharSpan& item) override {
        if (mIndex >= Count()) return false;
        // The bound leaves the buffer's last byte for the terminator. "en-US" gives n = 5, and the
        // span's length leaves the terminator out.
        const size_t n = strnlen(kLocales[mIndex], DeviceInfoProviderImpl::kMaxActiveLocaleLength);
        memcpy(mBuffer, kLocales[mIndex], n);
        mBuffer[n] = '\0';
        item = CharSpan(mBuffer, n);
        ++mIndex;
        return true;
    }
    void Release() override {
        chip::Platform::Delete(this);
    }

private:
    size_t mIndex = 0;
    char mBuffer[DeviceInfoProviderImpl::kMaxActiveLocaleLength + 1] = {};
};

class SupportedCalendarTypesIteratorImpl final : public DeviceInfoProvider::SupportedCalendarTypesIterator {
public:
    size_t Count() override {
        return 1;
    }
    bool Next(DeviceInfoProvider::CalendarTypeEnum& item) override {
        // With a single calendar type, a flag does the work of an index: the first call gives
        // Gregorian, later ones false.
        if (mDone) return false;
        item = DeviceInfoProvider::CalendarTypeEnum::kGregorian;
        mDone = true;
        return true;
    }
    void Release() override {
        chip::Platform::Delete(this);
    }

private:
    bool mDone = false;
};

// Copies a decoded text into a bounded, terminated buffer; false when it does not fit.
bool CopyText(CharSpan text, char* out, size_t capacity, CharSpan& result) {
    // The capacity leaves out the terminator, so out must have capacity + 1 bytes. With 16, a text
    // of 16 bytes passes and one of 17 is refused, not cut.
    if (text.size() > capacity) return false;
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    // The result points at the copy, not at the source, which here lies in a buffer local to Next.
    result = CharSpan(out, text.size());
    return true;
}

}  // namespace

// Walks the labels of one endpoint, up to the count taken when it was made; each record is read
// from the store only when Next reaches it. It stands outside the unnamed namespace so that it is
// the class the header's friend declaration names.
class UserLabelIteratorImpl final : public DeviceInfoProvider::UserLabelIterator {
public:
    UserLabelIteratorImpl(chip::PersistentStorageDelegate* storage, EndpointId endpoint, size_t total)
        : mStorage(storage), mEndpoint(endpoint), mTotal(total) {}

    size_t Count() override {
        return mTotal;
    }
    // A missing, malformed or oversized record ends the walk early, so fewer labels than Count()
    // may come out. The spans in item point into this iterator and last until the next call or
    // Release. Use item only when the result is true, since its label may be set before the value
    // is refused.
    bool Next(DeviceInfoProvider::UserLabelType& item) override {
        if (mIndex >= mTotal || !FitsU32(mIndex) || mStorage == nullptr) return false;
        char key[kKeyMax];
        LabelKey(key, mEndpoint, static_cast<uint32_t>(mIndex));
        uint8_t buffer[DeviceInfoProviderImpl::kUserLabelTLVMaxSize];
        // Capacity on the way in, stored length on the way out; the reader is then limited to the
        // bytes really read.
        uint16_t size = sizeof buffer;
        if (mStorage->SyncGetKeyValue(key, buffer, size) != CHIP_NO_ERROR) return false;
        // A stored record is untrusted: each text must fit its 16-character buffer.
        chip::TLV::TLVReader reader;
        reader.Init(buffer, size);
        chip::TLV::TLVType outer;
        CharSpan label, value;
        // The checks run left to right and stop at the first failure, so the order is the record's
        // layout: an anonymous structure, the label under tag 0, then the value under tag 1. Both
        // spans still point into buffer here.
        if (reader.Next(chip::TLV::kTLVType_Structure, chip::TLV::AnonymousTag()) != CHIP_NO_ERROR ||
            reader.EnterContainer(outer) != CHIP_NO_ERROR ||
            reader.Next(chip::TLV::kTLVType_UTF8String, chip::TLV::ContextTag(0)) != CHIP_NO_ERROR ||
            reader.Get(label) != CHIP_NO_ERROR ||
            reader.Next(chip::TLV::kTLVType_UTF8String, chip::TLV::ContextTag(1)) != CHIP_NO_ERROR ||
            reader.Get(value) != CHIP_NO_ERROR || reader.ExitContainer(outer) != CHIP_NO_ERROR) {
            return false;
        }
        if (!CopyText(label, mLabel, DeviceInfoProviderImpl::kMaxLabelNameLength, item.label) ||
            !CopyText(value, mValue, DeviceInfoProviderImpl::kMaxLabelValueLength, item.value)) {
            return false;
        }
        // Moves on only after a success, so a call after a failure tries the same record again.
        ++mIndex;
        return true;
    }
    void Release() override {
        chip::Platform::Delete(this);
    }

private:
    // Borrowed from the provider; Release does not free it.
    chip::PersistentStorageDelegate* mStorage;
    EndpointId mEndpoint;
    size_t mTotal;
    size_t mIndex = 0;
    char mLabel[DeviceInfoProviderImpl::kMaxLabelNameLength + 1] = {};
    char mValue[DeviceInfoProviderImpl::kMaxLabelValueLength + 1] = {};
};

// Built on the first call and never destroyed. The storage delegate must be set before the user
// label methods are used, as they check for it.
DeviceInfoProviderImpl& GetDeviceInfoProvider() {
    static chip::NoDestructor<DeviceInfoProviderImpl> instance;
    return *instance;
}

DeviceInfoProvider::FixedLabelIterator* DeviceInfoProviderImpl::IterateFixedLabel(EndpointId endpoint) {
    (void)endpoint;
    return chip::Platform::New<FixedLabelIteratorImpl>();
}

// The caller owns the iterator and gives it back through Release.
DeviceInfoProvider::UserLabelIterator* DeviceInfoProviderImpl::IterateUserLabel(EndpointId endpoint) {
    size_t total = 0;
    // An endpoint whose count was never stored, or cannot be read, is walked as having no labels.
    if (GetUserLabelLength(endpoint, total) != CHIP_NO_ERROR) total = 0;
    return chip::Platform::New<UserLabelIteratorImpl>(mStorage, endpoint, total);
}

DeviceInfoProvider::SupportedLocalesIterator* DeviceInfoProviderImpl::IterateSupportedLocales() {
    return chip::Platform::New<SupportedLocalesIteratorImpl>();
}

DeviceInfoProvider::SupportedCalendarTypesIterator* DeviceInfoProviderImpl::IterateSupportedCalendarTypes() {
    return chip::Platform::New<SupportedCalendarTypesIteratorImpl>();
}

// Writes only the count; label records are neither created nor removed. It decides how many
// records a later IterateUserLabel tries to read.
CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelLength(EndpointId endpoint, size_t val) {
    vorn_check(mStorage != nullptr);
    VerifyOrReturnError(FitsU32(val), CHIP_ERROR_INVALID_ARGUMENT);
    char key[kKeyMax];
    CountKey(key, endpoint);
    const uint32_t count = static_cast<uint32_t>(val);
    // Fixed little-endian order, which GetUserLabelLength undoes: 300 (0x12C) is stored as 2C 01
    // 00 00.
    const uint8_t le[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    return mStorage->SyncSetKeyValue(key, le, sizeof le);
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelLength(EndpointId endpoint, size_t& val) {
    vorn_check(mStorage != nullptr);
    char key[kKeyMax];
    CountKey(key, endpoint);
    uint8_t le[4] = {};
    uint16_t size = sizeof le;
    ReturnErrorOnFailure(mStorage->SyncGetKeyValue(key, le, size));
    // A shorter record would leave the upper bytes at zero and pass for a valid count.
    VerifyOrReturnError(size == sizeof le, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    val = size_t(le[0]) | size_t(le[1]) << 8 | size_t(le[2]) << 16 | size_t(le[3]) << 24;
    return CHIP_NO_ERROR;
}

// Replaces the record at this index and leaves the count alone, so the label is seen by iteration
// only if the index is below the stored count.
CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelAt(EndpointId endpoint, size_t index,
                                                  const UserLabelType& userLabel) {
    vorn_check(mStorage != nullptr);
    VerifyOrReturnError(FitsU32(index), CHIP_ERROR_INVALID_ARGUMENT);
    // Two texts of 16 bytes need 40: one to open the structure, 19 for each text (control, tag,
    // length, 16 characters) and one to close it. Any encoding failure returns before the store is
    // touched.
    uint8_t buffer[kUserLabelTLVMaxSize];
    chip::TLV::TLVWriter writer;
    writer.Init(buffer, sizeof buffer);
    chip::TLV::TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.PutString(chip::TLV::ContextTag(0), userLabel.label));
    ReturnErrorOnFailure(writer.PutString(chip::TLV::ContextTag(1), userLabel.value));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    char key[kKeyMax];
    LabelKey(key, endpoint, static_cast<uint32_t>(index));
    return mStorage->SyncSetKeyValue(key, buffer, static_cast<uint16_t>(writer.GetLengthWritten()));
}

// Removes one record without moving the later ones or lowering the count. With a count of 3 and
// index 1 deleted, an iterator gives label 0 and then stops.
CHIP_ERROR DeviceInfoProviderImpl::DeleteUserLabelAt(EndpointId endpoint, size_t index) {
    vorn_check(mStorage != nullptr);
    VerifyOrReturnError(FitsU32(index), CHIP_ERROR_INVALID_ARGUMENT);
    char key[kKeyMax];
    LabelKey(key, endpoint, static_cast<uint32_t>(index));
    return mStorage->SyncDeleteKeyValue(key);
}

}  // namespace HLX
