// The TLV subset against the stored layouts it must produce and read, and
// against damaged input.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <lib/core/TLV.h>

using namespace chip::TLV;

namespace {

// The codes are written as plain numbers and compared with AsInteger(), so the tests pin the
// numeric value of each error and not only its name.
constexpr uint32_t kOk = 0;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kEndOfTlv = 0x21;
constexpr uint32_t kUnderrun = 0x22;
constexpr uint32_t kInvalidElement = 0x23;
constexpr uint32_t kInvalidTag = 0x24;
constexpr uint32_t kWrongType = 0x26;
constexpr uint32_t kContainerOpen = 0x27;

using Bytes = std::vector<uint8_t>;

// The length leaves out the terminating zero, since a TLV string carries its own length. The span
// only points at the text, which must outlive it.
chip::CharSpan span(const char* text) {
    return chip::CharSpan(text, strlen(text));
}

// A user label as the device stores it: anonymous structure {0: label, 1: value}.
Bytes label(const char* name, const char* value, size_t room = 64, uint32_t* err = nullptr) {
    // The vector's size is the limit given to the writer, so a small `room` provokes the overflow
    // case. Each step runs only while `e` is still clean, which keeps the first error for the
    // caller. The final resize cuts the buffer to what was written, on failure too.
    Bytes out(room);
    TLVWriter w;
    w.Init(out.data(), out.size());
    TLVType outer;
    CHIP_ERROR e = w.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    if (e == CHIP_NO_ERROR) e = w.PutString(ContextTag(0), span(name));
    if (e == CHIP_NO_ERROR) e = w.PutString(ContextTag(1), span(value));
    if (e == CHIP_NO_ERROR) e = w.EndContainer(outer);
    if (e == CHIP_NO_ERROR) e = w.Finalize();
    if (err != nullptr) *err = e.AsInteger();
    out.resize(w.GetLengthWritten());
    return out;
}

TEST(MatterTlv, TheUserLabelLayout) {
    // 0x15 opens an anonymous structure and 0x18 closes it. 0x2C announces a UTF-8 string with a
    // context tag and a one-byte length, so tag, length and text follow: 0x00, 0x04, "room".
    const Bytes want = {0x15, 0x2C, 0x00, 0x04, 'r', 'o', 'o', 'm', 0x2C, 0x01,
                        0x07, 'k',  'i',  't',  'c', 'h', 'e', 'n', 0x18};
    EXPECT_EQ(label("room", "kitchen"), want);
    // Two 16-character strings take 3 + 16 bytes each, and the structure's start and end add one
    // byte each: 2 * 19 + 2 = 40.
    EXPECT_EQ(label("0123456789abcdef", "fedcba9876543210").size(), 40u);
    // Too little room: refused, and nothing of the failed element stays.
    uint32_t err = 0;
    // The structure's start and "room" take 1 + 7 = 8 bytes. "kitchen" needs 10 more and only 4 of
    // the 12 are left, so the length stays at 8.
    EXPECT_EQ(label("room", "kitchen", 12, &err).size(), 8u);
    EXPECT_EQ(err, kBufferTooSmall);

    TLVReader r;
    r.Init(want.data(), want.size());
    ASSERT_EQ(r.Next(kTLVType_Structure, AnonymousTag()).AsInteger(), kOk);
    TLVType outer;
    ASSERT_EQ(r.EnterContainer(outer).AsInteger(), kOk);
    chip::CharSpan text;
    ASSERT_EQ(r.Next(kTLVType_UTF8String, ContextTag(0)).AsInteger(), kOk);
    ASSERT_EQ(r.Get(text).AsInteger(), kOk);
    // The string is built from pointer and size because the text in the encoding has no
    // terminating zero.
    EXPECT_EQ(std::string(text.data(), text.size()), "room");
    ASSERT_EQ(r.Next(kTLVType_UTF8String, ContextTag(1)).AsInteger(), kOk);
    ASSERT_EQ(r.Get(text).AsInteger(), kOk);
    EXPECT_EQ(std::string(text.data(), text.size()), "kitchen");
    // The same code reports the end of the structure here and, after ExitContainer, the end of the
    // whole input.
    EXPECT_EQ(r.Next().AsInteger(), kEndOfTlv);
    ASSERT_EQ(r.ExitContainer(outer).AsInteger(), kOk);
    EXPECT_EQ(r.Next().AsInteger(), kEndOfTlv);
}

TEST(MatterTlv, NumbersTakeTheirSmallestWidthAndReadBack) {
    // The values sit on both sides of the width limits. Signed 40000 is above 32767 and so takes
    // four bytes, while -129 is below -128 and takes two, low byte first: 0x7F, 0xFF.
    const struct {
        bool is_signed;
        int64_t value;
        Bytes bytes;
    } cases[] = {
        {false, 0, {0x04, 0x00}},
        {false, 255, {0x04, 0xFF}},
        {false, 256, {0x05, 0x00, 0x01}},
        {false, 0x10000, {0x06, 0x00, 0x00, 0x01, 0x00}},
        {false, int64_t(0x100000000ll), {0x07, 0, 0, 0, 0, 1, 0, 0, 0}},
        {true, -1, {0x00, 0xFF}},
        {true, -129, {0x01, 0x7F, 0xFF}},
        {true, 40000, {0x02, 0x40, 0x9C, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        uint8_t buffer[16];
        TLVWriter w;
        w.Init(buffer, sizeof buffer);
        // The argument's type picks the overload and with it the signed or unsigned encoding,
        // hence the cast in the other branch.
        if (c.is_signed)
            ASSERT_EQ(w.Put(AnonymousTag(), c.value).AsInteger(), kOk);
        else
            ASSERT_EQ(w.Put(AnonymousTag(), uint64_t(c.value)).AsInteger(), kOk);
        EXPECT_EQ(Bytes(buffer, buffer + w.GetLengthWritten()), c.bytes) << c.value;
        TLVReader r;
        r.Init(buffer, w.GetLengthWritten());
        ASSERT_EQ(r.Next().AsInteger(), kOk);
        if (c.is_signed) {
            int64_t got = 0;
            EXPECT_EQ(r.Get(got).AsInteger(), kOk);
            EXPECT_EQ(got, c.value);
            uint64_t wrong = 0;
            // A signed element is refused as unsigned even when its value would fit, as 40000
            // would.
            EXPECT_EQ(r.Get(wrong).AsInteger(), kWrongType);
        } else {
            uint64_t got = 0;
            EXPECT_EQ(r.Get(got).AsInteger(), kOk);
            EXPECT_EQ(got, uint64_t(c.value));
        }
    }
}

TEST(MatterTlv, ContainersAreSkippedWholeAndNested) {
    uint8_t buffer[64];
    TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLVType outer, inner;
    ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer).AsInteger(), kOk);
    // StartContainer stores the enclosing container's type in its last argument. EndContainer
    // needs it back, innermost first, so each level has its own variable.
    ASSERT_EQ(w.StartContainer(ContextTag(0), kTLVType_Array, inner).AsInteger(), kOk);
    // Finalize fails while the array and the structure are open, but the writer stays usable: the
    // elements below are still added and the later Finalize succeeds.
    EXPECT_EQ(w.Finalize().AsInteger(), kContainerOpen);
    ASSERT_EQ(w.PutBoolean(AnonymousTag(), true).AsInteger(), kOk);
    ASSERT_EQ(w.PutNull(AnonymousTag()).AsInteger(), kOk);
    ASSERT_EQ(w.EndContainer(inner).AsInteger(), kOk);
    const uint8_t blob[] = {1, 2, 3};
    ASSERT_EQ(w.PutBytes(ContextTag(1), chip::ByteSpan(blob)).AsInteger(), kOk);
    ASSERT_EQ(w.EndContainer(outer).AsInteger(), kOk);
    ASSERT_EQ(w.Finalize().AsInteger(), kOk);

    TLVReader r;
    r.Init(buffer, w.GetLengthWritten());
    ASSERT_EQ(r.Next().AsInteger(), kOk);
    ASSERT_EQ(r.EnterContainer(outer).AsInteger(), kOk);
    ASSERT_EQ(r.Next(kTLVType_Array, ContextTag(0)).AsInteger(), kOk);
    // Not entered: the next element is the one after the array.
    ASSERT_EQ(r.Next(kTLVType_ByteString, ContextTag(1)).AsInteger(), kOk);
    chip::ByteSpan got;
    ASSERT_EQ(r.Get(got).AsInteger(), kOk);
    EXPECT_EQ(Bytes(got.begin(), got.end()), Bytes(blob, blob + 3));
    // At the end of the structure the end is reported first; the type and tag asked for do not
    // turn it into a mismatch.
    EXPECT_EQ(r.Next(kTLVType_UTF8String, ContextTag(1)).AsInteger(), kEndOfTlv);
    ASSERT_EQ(r.ExitContainer(outer).AsInteger(), kOk);
    // Entered and left early: the rest of the container is stepped over.
    r.Init(buffer, w.GetLengthWritten());
    ASSERT_EQ(r.Next().AsInteger(), kOk);
    ASSERT_EQ(r.EnterContainer(outer).AsInteger(), kOk);
    ASSERT_EQ(r.Next().AsInteger(), kOk);
    ASSERT_EQ(r.EnterContainer(inner).AsInteger(), kOk);
    // This reads only the boolean. The null behind it stays unread, so ExitContainer has something
    // to step over.
    ASSERT_EQ(r.Next().AsInteger(), kOk);
    bool flag = false;
    ASSERT_EQ(r.Get(flag).AsInteger(), kOk);
    EXPECT_TRUE(flag);
    ASSERT_EQ(r.ExitContainer(inner).AsInteger(), kOk);
    // The element after the array has the right tag but is a byte string, so asking for UTF-8
    // fails on the type. That also shows that leaving the array early landed on the correct
    // element.
    EXPECT_EQ(r.Next(kTLVType_UTF8String, ContextTag(1)).AsInteger(), kWrongType);
    ASSERT_EQ(r.ExitContainer(outer).AsInteger(), kOk);
    EXPECT_EQ(r.Next().AsInteger(), kEndOfTlv);
}

TEST(MatterTlv, DamagedInputIsRefusedWithoutReadingPastIt) {
    // Each entry breaks one rule, and `error` is what must end the walk. In the first, the length
    // byte promises 9 bytes and only 4 follow. In the last, the length is stored low byte first,
    // so the final 0x80 makes it 2^63.
    const struct {
        const char* what;
        Bytes bytes;
        uint32_t error;
    } cases[] = {
        {"string longer than the rest", {0x15, 0x2C, 0x00, 0x09, 'r', 'o', 'o', 'm'}, kUnderrun},
        {"length cut short", {0x15, 0x2D, 0x00, 0x04}, kUnderrun},
        {"tag cut short", {0x15, 0x2C}, kUnderrun},
        {"structure never ends", {0x15, 0x24, 0x00, 0x01}, kUnderrun},
        {"end at the top", {0x18}, kInvalidElement},
        {"a float", {0x0A, 0, 0, 0, 0}, kInvalidElement},
        {"reserved type", {0x19}, kInvalidElement},
        {"profile tag", {0x44, 0x01, 0x00, 0x05}, kInvalidTag},
        {"8-byte length of 2^63", {0x0F, 0, 0, 0, 0, 0, 0, 0, 0x80}, kUnderrun},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A heap copy of exactly the bytes, so a read past them is caught by the sanitizer build.
        std::vector<uint8_t> exact(c.bytes);
        TLVReader r;
        r.Init(exact.data(), exact.size());
        CHIP_ERROR err = r.Next();
        TLVType outer;
        // The walk enters structures, steps over other elements and leaves a container at its end,
        // until another error stops it. For the structure that never ends, it enters, reads the
        // number 1, and the next call finds no end marker: underrun. One `outer` is enough because
        // no case nests structures; the guard bounds the loop if no error comes.
        for (int guard = 0; err == CHIP_NO_ERROR && guard < 10; ++guard) {
            if (r.GetType() == kTLVType_Structure) {
                err = r.EnterContainer(outer);
                if (err == CHIP_NO_ERROR) err = r.Next();
            } else {
                err = r.Next();
            }
            if (err == CHIP_ERROR_END_OF_TLV) err = r.ExitContainer(outer);
        }
        EXPECT_EQ(err.AsInteger(), c.error);
    }
    // Nesting deeper than any stored record: refused, not followed.
    Bytes deep(40, 0x16);
    TLVReader r;
    r.Init(deep.data(), deep.size());
    CHIP_ERROR err = CHIP_NO_ERROR;
    TLVType outer;
    // Each 0x16 opens another anonymous array inside the last. Without a depth limit all 40 rounds
    // would pass and `err` would stay clean, failing the check below.
    for (int i = 0; i < 40 && err == CHIP_NO_ERROR; ++i) {
        err = r.Next();
        if (err == CHIP_NO_ERROR) err = r.EnterContainer(outer);
    }
    EXPECT_EQ(err.AsInteger(), kInvalidElement);
    r.Init(deep.data(), deep.size());
    ASSERT_EQ(r.Next().AsInteger(), kOk);
    EXPECT_EQ(r.Next().AsInteger(), kInvalidElement);  // skipping it finds the same depth
}

}  // namespace
