/*
 * Passes memory around as a pointer with a length, held at run time in Span and in the type in
 * FixedSpan. Neither owns or copies the memory, so it must outlive every view of it. Element
 * access is not range-checked, while SubSpan and reduce_size do check their arguments. The two
 * copy helpers fill a caller's buffer and report the length by shrinking the caller's span.
 */
#pragma once

// Non-owning views of contiguous memory: a pointer and a length.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include <lib/core/CHIPError.h>

namespace chip {

template <class T>
class Span {
public:
    using pointer = T*;
    using reference = T&;

    constexpr Span() : mDataBuf(nullptr), mDataLen(0) {}
    constexpr Span(pointer databuf, size_t datalen) : mDataBuf(databuf), mDataLen(datalen) {}
    // Counts all N elements, so a text literal includes its terminator: "abc" gives size 4 here
    // but 3 through fromCharString.
    template <size_t N>
    constexpr explicit Span(T (&databuf)[N]) : Span(databuf, N) {}
    /** A mutable span converts to a const one. */
    template <class U, typename = std::enable_if_t<std::is_same<std::remove_const_t<T>, U>::value>>
    constexpr Span(const Span<U>& other) : Span(other.data(), other.size()) {}

    constexpr pointer data() const {
        return mDataBuf;
    }
    constexpr size_t size() const {
        return mDataLen;
    }
    constexpr bool empty() const {
        return size() == 0;
    }
    constexpr pointer begin() const {
        return data();
    }
    constexpr pointer end() const {
        return data() + size();
    }
    reference operator[](size_t index) const {
        return data()[index];
    }
    reference front() const {
        return data()[0];
    }
    // Needs a non-empty span: with size 0 the index would wrap around to the largest size_t.
    reference back() const {
        return data()[size() - 1];
    }

    template <class U>
    bool data_equal(const Span<U>& other) const {
        // Sizes are in elements, memcmp counts bytes, hence the multiplication. Empty spans may
        // hold null, so they are settled without calling memcmp.
        return size() == other.size() &&
               (size() == 0 || memcmp(data(), other.data(), size() * sizeof(T)) == 0);
    }

    /** length elements from offset; both must lie inside the span (else an empty span). */
    Span SubSpan(size_t offset, size_t length) const {
        // Subtracting avoids the overflow that offset + length could have, and testing offset
        // first keeps the subtraction from wrapping. With size 10, offset 4 and length 7, 7 > 6
        // gives an empty span.
        if (offset > mDataLen || length > mDataLen - offset) return Span();
        return Span(mDataBuf + offset, length);
    }
    Span SubSpan(size_t offset) const {
        // An offset equal to the size passes and gives an empty span that points at the end, not
        // at null.
        if (offset > mDataLen) return Span();
        return Span(mDataBuf + offset, mDataLen - offset);
    }

    /** Shortens the span; a larger size is ignored. */
    void reduce_size(size_t new_size) {
        if (new_size <= mDataLen) mDataLen = new_size;
    }

    /** A text without its terminator. */
    static Span fromCharString(const char* text) {
        // A null text gives an empty span, since strlen must not be called on null.
        return Span(text, text == nullptr ? 0 : strlen(text));
    }

private:
    pointer mDataBuf;
    size_t mDataLen;
};

/** A span whose length is fixed at N. */
template <class T, size_t N>
class FixedSpan {
public:
    using pointer = T*;

    constexpr FixedSpan() : mDataBuf(nullptr) {}
    constexpr explicit FixedSpan(pointer databuf) : mDataBuf(databuf) {}
    // A larger array is accepted and only its first N elements are viewed; a smaller one does not
    // compile.
    template <class U, size_t M, typename = std::enable_if_t<(M >= N)>>
    constexpr explicit FixedSpan(U (&databuf)[M]) : mDataBuf(databuf) {}

    constexpr pointer data() const {
        return mDataBuf;
    }
    constexpr size_t size() const {
        return N;
    }
    constexpr bool empty() const {
        // The length is always N, so emptiness means a null pointer here. A default-constructed
        // FixedSpan is empty yet reports size N; check empty() before reading or converting to
        // Span.
        return data() == nullptr;
    }
    constexpr pointer begin() const {
        return data();
    }
    constexpr pointer end() const {
        return data() + N;
    }
    operator Span<T>() const {
        return Span<T>(mDataBuf, N);
    }
    template <class U, typename = std::enable_if_t<std::is_same<std::remove_const_t<T>, U>::value>>
    bool data_equal(const FixedSpan<U, N>& other) const {
        // Both spans must point to data; unlike Span's version, there is no test before memcmp.
        return memcmp(data(), other.data(), N * sizeof(T)) == 0;
    }

private:
    pointer mDataBuf;
};

using ByteSpan = Span<const uint8_t>;
using MutableByteSpan = Span<uint8_t>;
template <size_t N>
using FixedByteSpan = FixedSpan<const uint8_t, N>;
template <size_t N>
using MutableFixedByteSpan = FixedSpan<uint8_t, N>;
using CharSpan = Span<const char>;
using MutableCharSpan = Span<char>;

/** Copies from into to and shrinks to to what was copied; 0x19 when to is too small (to unchanged). */
inline CHIP_ERROR CopySpanToMutableSpan(ByteSpan from, MutableByteSpan& to) {
    if (to.size() < from.size()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // memcpy must not be given null even for zero bytes, so an empty source skips it. The two
    // ranges must not overlap.
    if (!from.empty()) memcpy(to.data(), from.data(), from.size());
    // The caller's own span shrinks: copying 20 bytes into a span of 64 leaves it at 20. Make a
    // new span over the buffer before reusing its full size.
    to.reduce_size(from.size());
    return CHIP_NO_ERROR;
}

// The same contract for text. No terminator is added, so use the result with its length and not as
// a C string.
inline CHIP_ERROR CopyCharSpanToMutableCharSpan(CharSpan from, MutableCharSpan& to) {
    if (to.size() < from.size()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if (!from.empty()) memcpy(to.data(), from.data(), from.size());
    to.reduce_size(from.size());
    return CHIP_NO_ERROR;
}

}  // namespace chip
