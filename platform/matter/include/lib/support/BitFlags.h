/*
 * Wraps one integer and sets, clears and tests enumeration flags in it by bit mask. The integer is
 * not checked against the enumerators: SetRaw and the integer constructor keep whatever bits they
 * are given.
 */
#pragma once

// A set of flags of an enumeration, stored in its underlying integer.

#include <type_traits>

namespace chip {

template <typename FlagsEnum, typename StorageType = std::underlying_type_t<FlagsEnum>>
class BitFlags {
public:
    using IntegerType = StorageType;

    constexpr BitFlags() : mValue(0) {}
    constexpr BitFlags(FlagsEnum flag) : mValue(static_cast<IntegerType>(flag)) {}
    constexpr explicit BitFlags(IntegerType value) : mValue(value) {}
    // Peels off one flag per step until the one-flag constructor ends the recursion: flags 1, 4
    // and 8 give 1 | (4 | 8) = 13.
    template <typename... Rest>
    constexpr BitFlags(FlagsEnum flag, Rest... rest)
        : mValue(static_cast<IntegerType>(flag) | BitFlags(rest...).mValue) {}

    BitFlags& Set(FlagsEnum flag) {
        mValue = static_cast<IntegerType>(mValue | static_cast<IntegerType>(flag));
        return *this;
    }
    BitFlags& Set(FlagsEnum flag, bool on) {
        return on ? Set(flag) : Clear(flag);
    }
    BitFlags& Clear(FlagsEnum flag) {
        // The operators promote small types to int, hence the cast back; 0x07 with flag 0x02
        // cleared becomes 0x05.
        mValue = static_cast<IntegerType>(mValue & ~static_cast<IntegerType>(flag));
        return *this;
    }
    BitFlags& ClearAll() {
        mValue = 0;
        return *this;
    }
    constexpr bool Has(FlagsEnum flag) const {
        // Every bit of the flag must be set: a value of 0x02 does not have flag 0x06. A flag whose
        // value is 0 is reported as present in any set.
        return (mValue & static_cast<IntegerType>(flag)) == static_cast<IntegerType>(flag);
    }
    constexpr bool HasAny() const {
        return mValue != 0;
    }
    constexpr IntegerType Raw() const {
        return mValue;
    }
    BitFlags& SetRaw(IntegerType value) {
        mValue = value;
        return *this;
    }
    constexpr bool operator==(const BitFlags& other) const {
        return mValue == other.mValue;
    }
    constexpr bool operator!=(const BitFlags& other) const {
        return mValue != other.mValue;
    }

private:
    IntegerType mValue;
};

}  // namespace chip
