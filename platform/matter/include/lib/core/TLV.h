#pragma once

// The stack's TLV coding, the subset this device stores: anonymous and
// context tags (one byte), signed and unsigned integers, booleans, null,
// UTF-8 and byte strings, structures, arrays and lists. Each element is a
// control byte (tag form in the top three bits, element type in the low
// five), the tag, a little-endian value or length, the bytes.

#include <stddef.h>
#include <stdint.h>

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

namespace chip {
namespace TLV {

enum TLVType : int8_t {
    kTLVType_NotSpecified = -1,
    kTLVType_SignedInteger = 0x00,
    kTLVType_UnsignedInteger = 0x04,
    kTLVType_Boolean = 0x08,
    kTLVType_UTF8String = 0x0C,
    kTLVType_ByteString = 0x10,
    kTLVType_Null = 0x14,
    kTLVType_Structure = 0x15,
    kTLVType_Array = 0x16,
    kTLVType_List = 0x17,
};

/** A tag: anonymous, or a context tag 0..255. */
class Tag {
public:
    constexpr Tag() = default;
    constexpr bool IsContext() const {
        return mContext;
    }
    constexpr uint8_t Number() const {
        return mNumber;
    }
    constexpr bool operator==(const Tag& other) const {
        return mContext == other.mContext && mNumber == other.mNumber;
    }
    constexpr bool operator!=(const Tag& other) const {
        return !(*this == other);
    }

private:
    friend constexpr Tag ContextTag(uint8_t number);
    constexpr Tag(bool context, uint8_t number) : mContext(context), mNumber(number) {}
    bool mContext = false;
    uint8_t mNumber = 0;
};

constexpr Tag AnonymousTag() {
    return Tag();
}
constexpr Tag ContextTag(uint8_t number) {
    return Tag(true, number);
}

class TLVWriter {
public:
    void Init(uint8_t* buffer, size_t length);
    CHIP_ERROR Put(Tag tag, uint64_t value);
    CHIP_ERROR Put(Tag tag, int64_t value);
    CHIP_ERROR PutBoolean(Tag tag, bool value);
    CHIP_ERROR PutNull(Tag tag);
    CHIP_ERROR PutString(Tag tag, CharSpan text);
    CHIP_ERROR PutBytes(Tag tag, ByteSpan bytes);
    /** Opens a structure, array or list; outer receives the container it was in. */
    CHIP_ERROR StartContainer(Tag tag, TLVType type, TLVType& outer);
    CHIP_ERROR EndContainer(TLVType outer);
    /** 0x27 while a container is open. */
    CHIP_ERROR Finalize();
    size_t GetLengthWritten() const {
        return mLength;
    }

private:
    CHIP_ERROR Head(Tag tag, uint8_t type);
    CHIP_ERROR Raw(const void* data, size_t length);
    CHIP_ERROR Number(uint8_t type_base, uint64_t bits, size_t width, Tag tag);

    uint8_t* mBuffer = nullptr;
    size_t mCapacity = 0;
    size_t mLength = 0;
    TLVType mContainer = kTLVType_NotSpecified;
    uint32_t mDepth = 0;
};

/** Reads untrusted bytes: every length is checked against what is left, and a string never reaches past
 * the buffer. */
class TLVReader {
public:
    void Init(const uint8_t* data, size_t length);
    void Init(ByteSpan data) {
        Init(data.data(), data.size());
    }
    /** The next element of the current container; 0x21 at its end (or the buffer's, at the top). */
    CHIP_ERROR Next();
    /** Next, then the element must have this type (0x26) and tag (0x24). */
    CHIP_ERROR Next(TLVType type, Tag tag);
    TLVType GetType() const {
        return mType;
    }
    Tag GetTag() const {
        return mTag;
    }
    CHIP_ERROR Get(uint64_t& value) const;
    CHIP_ERROR Get(int64_t& value) const;
    CHIP_ERROR Get(bool& value) const;
    /** A string's or byte string's bytes, in place. */
    CHIP_ERROR Get(CharSpan& text) const;
    CHIP_ERROR Get(ByteSpan& bytes) const;
    /** Into the container just read; outer receives the one it was in. */
    CHIP_ERROR EnterContainer(TLVType& outer);
    /** Skips what is left of the current container, up to and past its end. */
    CHIP_ERROR ExitContainer(TLVType outer);

private:
    CHIP_ERROR ReadElement();
    CHIP_ERROR SkipElement();

    const uint8_t* mData = nullptr;
    size_t mLength = 0;
    size_t mAt = 0;    // the current string's first byte
    size_t mNext = 0;  // the byte after the current element (a container: after its head)
    TLVType mType = kTLVType_NotSpecified;
    Tag mTag;
    uint64_t mValue = 0;  // a number's bits, or a string's length
    TLVType mContainer = kTLVType_NotSpecified;
    uint32_t mDepth = 0;
};

}  // namespace TLV
}  // namespace chip
