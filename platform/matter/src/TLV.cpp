// The TLV subset: writer and reader.

#include <lib/core/TLV.h>

#include <string.h>

#include <lib/support/CodeUtils.h>

namespace chip {
namespace TLV {

namespace {

// Writes tagged values into a caller's buffer and reads them back. An element is a control byte,
// an optional one-byte context tag and, depending on its type, a little-endian number or a length
// followed by bytes; the control byte has the tag form in its top three bits and the type in the
// lower five. The writer takes its length back when an element does not fit, and the reader moves
// on only after ParseElement has checked the element against the end of the data. Containers are
// opened and closed in pairs, the caller holding the outer type in between.
constexpr uint8_t kTagAnonymous = 0x00;
constexpr uint8_t kTagContext = 0x20;
constexpr uint8_t kTagMask = 0xE0;
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kEndOfContainer = 0x18;
constexpr uint8_t kFalse = 0x08;
constexpr uint8_t kTrue = 0x09;
// Containers nest no deeper than this: a stored record has no business going deeper, and a crafted one
// cannot make the reader loop long.
constexpr uint32_t kMaxDepth = 16;

bool IsContainer(TLVType type) {
    return type == kTLVType_Structure || type == kTLVType_Array || type == kTLVType_List;
}

// The low two bits of a number or string type give the width of its number as a power of two: 0x05
// means 2 bytes, 0x0E means 4.
size_t WidthOf(uint8_t code) {
    return size_t(1) << (code & 0x03);
}

size_t MinimalWidth(uint64_t bits) {
    if (bits <= 0xFF) return 1;
    if (bits <= 0xFFFF) return 2;
    if (bits <= 0xFFFFFFFFu) return 4;
    return 8;
}

// The sign needs room too: 200 takes 2 bytes here but 1 in MinimalWidth, while -128 still fits 1.
size_t MinimalSignedWidth(int64_t value) {
    if (value >= INT8_MIN && value <= INT8_MAX) return 1;
    if (value >= INT16_MIN && value <= INT16_MAX) return 2;
    if (value >= INT32_MIN && value <= INT32_MAX) return 4;
    return 8;
}

uint8_t WidthCode(size_t width) {
    return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
}

// One element's head at data[at]: control byte, tag, value or length; after = the byte past the head and
// value (a string: past its bytes; a container: past its head).
struct Element {
    TLVType type;
    Tag tag;
    uint64_t value;
    bool end;
    size_t data_at;  // a string's first byte
    size_t after;
};

// Decodes the element at index at without touching reader state, so SkipElement can use it to look
// ahead. On an error e may be partly filled and must not be used.
CHIP_ERROR ParseElement(const uint8_t* data, size_t length, size_t at, Element& e) {
    VerifyOrReturnError(at < length, CHIP_ERROR_TLV_UNDERRUN);
    const uint8_t control = data[at++];
    e = Element{kTLVType_NotSpecified, AnonymousTag(), 0, false, at, at};
    if (control == kEndOfContainer) {
        e.end = true;
        return CHIP_NO_ERROR;
    }
    const uint8_t tag_form = control & kTagMask;
    const uint8_t code = control & kTypeMask;
    if (tag_form == kTagContext) {
        VerifyOrReturnError(at < length, CHIP_ERROR_TLV_UNDERRUN);
        e.tag = ContextTag(data[at++]);
    } else {
        VerifyOrReturnError(tag_form == kTagAnonymous, CHIP_ERROR_INVALID_TLV_TAG);
    }
    size_t width = 0;
    if (code <= 0x07) {
        e.type = code <= 0x03 ? kTLVType_SignedInteger : kTLVType_UnsignedInteger;
        width = WidthOf(code);
    } else if (code == kFalse || code == kTrue) {
        e.type = kTLVType_Boolean;
        e.value = code == kTrue;
    } else if (code >= 0x0C && code <= 0x13) {
        e.type = code <= 0x0F ? kTLVType_UTF8String : kTLVType_ByteString;
        width = WidthOf(code);
    } else if (code >= 0x14 && code <= 0x17) {
        e.type = static_cast<TLVType>(code);
    } else {
        return CHIP_ERROR_INVALID_TLV_ELEMENT;  // floats and reserved types are not part of this subset
    }
    // at never exceeds length here, so the subtraction cannot wrap; adding to at instead could
    // overflow on a huge string length further down.
    VerifyOrReturnError(width <= length - at, CHIP_ERROR_TLV_UNDERRUN);
    uint64_t bits = 0;
    // Runs from the last byte to the first because the number is little-endian: 2C 01 gives 0x012C
    // = 300. With width 0 the loop does nothing.
    for (size_t i = width; i > 0; --i) bits = bits << 8 | data[at + i - 1];
    at += width;
    if (e.type == kTLVType_UTF8String || e.type == kTLVType_ByteString) {
        VerifyOrReturnError(bits <= length - at, CHIP_ERROR_TLV_UNDERRUN);
        e.value = bits;
        e.data_at = at;
        at += size_t(bits);
    } else if (e.type == kTLVType_SignedInteger || e.type == kTLVType_UnsignedInteger) {
        e.value = bits;
        // A set top bit in a narrow number means negative, so the upper bits are filled with ones:
        // the byte FE becomes -2. At 8 bytes there is nothing to fill, and the shift by 64 would
        // be undefined.
        if (e.type == kTLVType_SignedInteger && width < 8 && (bits >> (8 * width - 1)) != 0)
            e.value = bits | ~((uint64_t(1) << (8 * width)) - 1);  // sign extension
    }
    e.after = at;
    return CHIP_NO_ERROR;
}

}  // namespace

// --- Writer -----------------------------------------------------------------------------------------------

void TLVWriter::Init(uint8_t* buffer, size_t length) {
    mBuffer = buffer;
    // With no buffer the capacity is zero, so the first byte written is refused and the pointer is
    // never used.
    mCapacity = buffer == nullptr ? 0 : length;
    mLength = 0;
    mContainer = kTLVType_NotSpecified;
    mDepth = 0;
}

// Appends all the bytes or none. mLength never exceeds mCapacity, which keeps the subtraction from
// wrapping.
CHIP_ERROR TLVWriter::Raw(const void* data, size_t length) {
    VerifyOrReturnError(length <= mCapacity - mLength, CHIP_ERROR_BUFFER_TOO_SMALL);
    if (length > 0) memcpy(mBuffer + mLength, data, length);
    mLength += length;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::Head(Tag tag, uint8_t type) {
    // Elements of arrays and lists' anonymous members aside, a structure's members carry context tags.
    const uint8_t control = uint8_t((tag.IsContext() ? kTagContext : kTagAnonymous) | type);
    ReturnErrorOnFailure(Raw(&control, 1));
    if (!tag.IsContext()) return CHIP_NO_ERROR;
    const uint8_t number = tag.Number();
    return Raw(&number, 1);
}

// Writes head and number in width bytes; for strings the number is the length. The width code goes
// into the low two bits of type_base, which must be clear: 300 takes 2 bytes, code 1, and is
// stored as 2C 01.
CHIP_ERROR TLVWriter::Number(uint8_t type_base, uint64_t bits, size_t width, Tag tag) {
    const size_t start = mLength;
    CHIP_ERROR err = Head(tag, uint8_t(type_base | WidthCode(width)));
    uint8_t le[8];
    for (size_t i = 0; i < width; ++i) le[i] = uint8_t(bits >> (8 * i));
    if (err == CHIP_NO_ERROR) err = Raw(le, width);
    if (err != CHIP_NO_ERROR) mLength = start;  // nothing of a failed element stays
    return err;
}

CHIP_ERROR TLVWriter::Put(Tag tag, uint64_t value) {
    return Number(kTLVType_UnsignedInteger, value, MinimalWidth(value), tag);
}

CHIP_ERROR TLVWriter::Put(Tag tag, int64_t value) {
    return Number(kTLVType_SignedInteger, uint64_t(value), MinimalSignedWidth(value), tag);
}

CHIP_ERROR TLVWriter::PutBoolean(Tag tag, bool value) {
    const size_t start = mLength;
    const CHIP_ERROR err = Head(tag, value ? kTrue : kFalse);
    if (err != CHIP_NO_ERROR) mLength = start;
    return err;
}

CHIP_ERROR TLVWriter::PutNull(Tag tag) {
    const size_t start = mLength;
    const CHIP_ERROR err = Head(tag, kTLVType_Null);
    if (err != CHIP_NO_ERROR) mLength = start;
    return err;
}

CHIP_ERROR TLVWriter::PutString(Tag tag, CharSpan text) {
    const size_t start = mLength;
    CHIP_ERROR err = Number(kTLVType_UTF8String, text.size(), MinimalWidth(text.size()), tag);
    if (err == CHIP_NO_ERROR) err = Raw(text.data(), text.size());
    // Number has already succeeded when the text does not fit, so head and length are taken back
    // here.
    if (err != CHIP_NO_ERROR) mLength = start;
    return err;
}

CHIP_ERROR TLVWriter::PutBytes(Tag tag, ByteSpan bytes) {
    const size_t start = mLength;
    CHIP_ERROR err = Number(kTLVType_ByteString, bytes.size(), MinimalWidth(bytes.size()), tag);
    if (err == CHIP_NO_ERROR) err = Raw(bytes.data(), bytes.size());
    if (err != CHIP_NO_ERROR) mLength = start;
    return err;
}

// Hands the enclosing type to the caller, who must give it back to the matching EndContainer; the
// writer itself stores only the innermost type and the depth.
CHIP_ERROR TLVWriter::StartContainer(Tag tag, TLVType type, TLVType& outer) {
    VerifyOrReturnError(IsContainer(type), CHIP_ERROR_WRONG_TLV_TYPE);
    VerifyOrReturnError(mDepth < kMaxDepth, CHIP_ERROR_INVALID_TLV_ELEMENT);
    const size_t start = mLength;
    const CHIP_ERROR err = Head(tag, uint8_t(type));
    if (err != CHIP_NO_ERROR) {
        mLength = start;
        return err;
    }
    outer = mContainer;
    mContainer = type;
    ++mDepth;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::EndContainer(TLVType outer) {
    VerifyOrReturnError(mDepth > 0, CHIP_ERROR_INCORRECT_STATE);
    // If there is no room for this byte, the depth stays as it was and Finalize still reports an
    // open container.
    ReturnErrorOnFailure(Raw(&kEndOfContainer, 1));
    mContainer = outer;
    --mDepth;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::Finalize() {
    return mDepth == 0 ? CHIP_NO_ERROR : CHIP_ERROR_TLV_CONTAINER_OPEN;
}

// --- Reader -----------------------------------------------------------------------------------------------

void TLVReader::Init(const uint8_t* data, size_t length) {
    mData = data;
    mLength = data == nullptr ? 0 : length;
    mAt = 0;
    mNext = 0;
    mType = kTLVType_NotSpecified;
    mTag = AnonymousTag();
    mValue = 0;
    mContainer = kTLVType_NotSpecified;
    mDepth = 0;
}

// Counts open containers instead of recursing. A container's after lies just past its head, so its
// members are simply the next elements parsed. mNext changes only once the matching end is found.
CHIP_ERROR TLVReader::SkipElement() {
    // The current element is a container not entered: step over its members to past its end.
    uint32_t depth = 1;
    size_t at = mNext;
    while (depth > 0) {
        Element e;
        ReturnErrorOnFailure(ParseElement(mData, mLength, at, e));
        at = e.after;
        if (e.end) {
            --depth;
        } else if (IsContainer(e.type)) {
            // Levels already entered count as well: at mDepth 10 with 6 open here, one more would
            // be the seventeenth and is refused.
            VerifyOrReturnError(mDepth + depth < kMaxDepth, CHIP_ERROR_INVALID_TLV_ELEMENT);
            ++depth;
        }
    }
    mNext = at;
    return CHIP_NO_ERROR;
}

// Moves to the next element on the same level. At the end of a container mNext stays on the end
// byte, so further calls report the end again.
CHIP_ERROR TLVReader::Next() {
    if (IsContainer(mType)) ReturnErrorOnFailure(SkipElement());
    mType = kTLVType_NotSpecified;
    // Only the outermost level may end with the data; inside a container, running out of bytes is
    // an underrun from ParseElement.
    if (mDepth == 0 && mNext == mLength) return CHIP_ERROR_END_OF_TLV;
    Element e;
    ReturnErrorOnFailure(ParseElement(mData, mLength, mNext, e));
    if (e.end) {
        // The end of the current container: stays for ExitContainer to take.
        VerifyOrReturnError(mDepth > 0, CHIP_ERROR_INVALID_TLV_ELEMENT);
        return CHIP_ERROR_END_OF_TLV;
    }
    mType = e.type;
    mTag = e.tag;
    mValue = e.value;
    mAt = e.data_at;
    mNext = e.after;
    return CHIP_NO_ERROR;
}

// On a wrong type or tag the element has been read all the same and remains current, so the
// getters still work on it and another Next goes past it.
CHIP_ERROR TLVReader::Next(TLVType type, Tag tag) {
    ReturnErrorOnFailure(Next());
    VerifyOrReturnError(mType == type, CHIP_ERROR_WRONG_TLV_TYPE);
    VerifyOrReturnError(mTag == tag, CHIP_ERROR_INVALID_TLV_TAG);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(uint64_t& value) const {
    VerifyOrReturnError(mType == kTLVType_UnsignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
    value = mValue;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(int64_t& value) const {
    VerifyOrReturnError(mType == kTLVType_SignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
    // ParseElement has extended the sign to 64 bits, so the cast is enough.
    value = int64_t(mValue);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(bool& value) const {
    VerifyOrReturnError(mType == kTLVType_Boolean, CHIP_ERROR_WRONG_TLV_TYPE);
    value = mValue != 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(CharSpan& text) const {
    VerifyOrReturnError(mType == kTLVType_UTF8String, CHIP_ERROR_WRONG_TLV_TYPE);
    // The span points into the data given to Init and carries no NUL; that data must outlive it.
    text = CharSpan(reinterpret_cast<const char*>(mData + mAt), size_t(mValue));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(ByteSpan& bytes) const {
    // Text may be read as raw bytes, but not bytes as text.
    VerifyOrReturnError(mType == kTLVType_ByteString || mType == kTLVType_UTF8String,
                        CHIP_ERROR_WRONG_TLV_TYPE);
    bytes = ByteSpan(mData + mAt, size_t(mValue));
    return CHIP_NO_ERROR;
}

// mNext already stands on the first member, so only the bookkeeping changes. Clearing mType keeps
// Next from skipping the container just entered.
CHIP_ERROR TLVReader::EnterContainer(TLVType& outer) {
    VerifyOrReturnError(IsContainer(mType), CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mDepth < kMaxDepth, CHIP_ERROR_INVALID_TLV_ELEMENT);
    outer = mContainer;
    mContainer = mType;
    mType = kTLVType_NotSpecified;  // entered: the next Next reads its first member
    ++mDepth;
    return CHIP_NO_ERROR;
}

// Works from any member: the rest is read and dropped, nested containers included. The caller
// passes the type it got from EnterContainer.
CHIP_ERROR TLVReader::ExitContainer(TLVType outer) {
    VerifyOrReturnError(mDepth > 0, CHIP_ERROR_INCORRECT_STATE);
    for (;;) {
        const CHIP_ERROR err = Next();
        if (err == CHIP_ERROR_END_OF_TLV) break;
        ReturnErrorOnFailure(err);
    }
    // Next leaves mNext on the end byte; without this step the outer level would take it for its
    // own end.
    mNext += 1;  // past the end-of-container byte
    mType = kTLVType_NotSpecified;
    mContainer = outer;
    --mDepth;
    return CHIP_NO_ERROR;
}

}  // namespace TLV
}  // namespace chip
