/*
 * Keeps a flag beside raw storage for one T, and builds or destroys the T in place as the flag
 * changes. The flag must be true exactly while a T lives in the union: the constructors build it
 * with placement new, replacement goes through Emplace, and ClearValue runs the destructor. Check
 * HasValue() before Value(), or use ValueOr().
 */
#pragma once

// A value that may be missing. Holds the value inline; no allocation.

#include <new>
#include <utility>

#include <lib/support/CodeUtils.h>

namespace chip {

struct NullOptionalType {
    explicit constexpr NullOptionalType(int) {}
};
constexpr NullOptionalType NullOptional{0};

template <class T>
class Optional {
public:
    constexpr Optional() : mHasValue(false) {}
    constexpr Optional(const NullOptionalType&) : mHasValue(false) {}
    explicit Optional(const T& value) : mHasValue(true) {
        new (&mValue.mData) T(value);
    }
    Optional(const Optional& other) : mHasValue(other.mHasValue) {
        if (mHasValue) new (&mValue.mData) T(other.mValue.mData);
    }
    Optional& operator=(const Optional& other) {
        // Without this test, assigning an object to itself would destroy the value before copying
        // it.
        if (this != &other) {
            ClearValue();
            if (other.mHasValue) SetValue(other.mValue.mData);
        }
        return *this;
    }
    ~Optional() {
        ClearValue();
    }

    template <class... Args>
    T& Emplace(Args&&... args) {
        // The old value is destroyed before the new one is built, so args must not refer to it.
        ClearValue();
        new (&mValue.mData) T(std::forward<Args>(args)...);
        mHasValue = true;
        return mValue.mData;
    }
    void SetValue(const T& value) {
        Emplace(value);
    }
    void ClearValue() {
        if (mHasValue) mValue.mData.~T();
        mHasValue = false;
    }

    bool HasValue() const {
        return mHasValue;
    }
    /** The value; calling this on an empty Optional stops the system. */
    const T& Value() const {
        VerifyOrDie(mHasValue);
        return mValue.mData;
    }
    T& Value() {
        VerifyOrDie(mHasValue);
        return mValue.mData;
    }
    // Returns a reference, so a temporary passed as fallback is gone after the full expression;
    // copy the result if it must last.
    const T& ValueOr(const T& fallback) const {
        return mHasValue ? mValue.mData : fallback;
    }

    bool operator==(const Optional& other) const {
        return mHasValue == other.mHasValue && (!mHasValue || mValue.mData == other.mValue.mData);
    }
    bool operator!=(const Optional& other) const {
        return !(*this == other);
    }

    static Optional Missing() {
        return Optional();
    }
    static Optional Value(const T& value) {
        return Optional(value);
    }

private:
    bool mHasValue;
    // The empty constructor and destructor let T have non-trivial ones; the union runs neither for
    // mData, which is why Optional does so by hand.
    union Storage {
        Storage() {}
        ~Storage() {}
        T mData;
    } mValue;
};

// The decay drops references and turns arrays into pointers: MakeOptional("abc") gives an
// Optional<const char*>.
template <class T>
Optional<std::decay_t<T>> MakeOptional(T&& value) {
    return Optional<std::decay_t<T>>(std::forward<T>(value));
}

}  // namespace chip
