// Fuzz target "matter_tlv": the Matter layer's TLV reader over any bytes, as it reads a stored record back.
// Host code only. The input's bytes after its first one sit in a heap block of exactly their size, so
// AddressSanitizer sees a read one byte past them.
//
// Two walks, chosen by the first byte:
// - below 0x80, the whole record: every container entered, every element read with its typed getter and
//   written again with the writer. When the reader takes the record whole (its end at the top level exactly
//   at the last byte), the writer's output is never longer than the record and equals it byte for byte when
//   as long (the writer always takes the shortest widths, so the lengths agree only for a record that did
//   too); read and written once more it stays the same bytes.
// - from 0x80, a walk steered by a generator seeded from that byte: containers entered, skipped or left
//   early, typed reads with a wrong type or tag, more reads after an error.
// Both check that a string's bytes lie inside the record, that a getter of another type refuses, that no
// more than 16 containers are ever open, that errors are the reader's own, and that the walk ends.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <lib/core/CHIPError.h>
#include <lib/core/TLV.h>
#include <lib/support/CodeUtils.h>

using namespace chip;
using namespace chip::TLV;

namespace {

constexpr uint32_t kMaxDepth = 16;
constexpr uint32_t kMaxMismatches = 64;

const uint8_t* g_begin;
const uint8_t* g_end;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_matter_tlv: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

bool is_container(TLVType type) {
    return type == kTLVType_Structure || type == kTLVType_Array || type == kTLVType_List;
}

void check_error(CHIP_ERROR err) {
    if (err == CHIP_NO_ERROR || err == CHIP_ERROR_END_OF_TLV || err == CHIP_ERROR_TLV_UNDERRUN ||
        err == CHIP_ERROR_INVALID_TLV_ELEMENT || err == CHIP_ERROR_INVALID_TLV_TAG ||
        err == CHIP_ERROR_WRONG_TLV_TYPE)
        return;
    fail("an error the reader does not give", err.AsInteger());
}

void check_inside(const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (data < g_begin || data > g_end || size > size_t(g_end - data))
        fail("a string outside the record", size);
}

// The current element through every getter: its own must answer, the others refuse.
void check_getters(const TLVReader& r) {
    const TLVType type = r.GetType();
    uint64_t u = 0;
    int64_t s = 0;
    bool b = false;
    CharSpan text;
    ByteSpan bytes;
    if ((r.Get(u) == CHIP_NO_ERROR) != (type == kTLVType_UnsignedInteger)) fail("unsigned getter", type);
    if ((r.Get(s) == CHIP_NO_ERROR) != (type == kTLVType_SignedInteger)) fail("signed getter", type);
    if ((r.Get(b) == CHIP_NO_ERROR) != (type == kTLVType_Boolean)) fail("boolean getter", type);
    if ((r.Get(text) == CHIP_NO_ERROR) != (type == kTLVType_UTF8String)) fail("text getter", type);
    const bool string = type == kTLVType_UTF8String || type == kTLVType_ByteString;
    if ((r.Get(bytes) == CHIP_NO_ERROR) != string) fail("bytes getter", type);
    if (type == kTLVType_UTF8String) {
        check_inside(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (text.size() != bytes.size() ||
            (text.size() > 0 && text.data() != reinterpret_cast<const char*>(bytes.data())))
            fail("text and bytes of one string differ");
    }
    if (string) check_inside(bytes.data(), bytes.size());
}

// --- The whole record, re-encoded
// ---------------------------------------------------------------------------

CHIP_ERROR copy_element(TLVReader& r, TLVWriter& w, uint32_t depth);

CHIP_ERROR copy_members(TLVReader& r, TLVWriter& w, uint32_t depth) {
    for (;;) {
        const CHIP_ERROR err = r.Next();
        check_error(err);
        if (err == CHIP_ERROR_END_OF_TLV) return CHIP_NO_ERROR;
        if (err != CHIP_NO_ERROR) return err;
        ReturnErrorOnFailure(copy_element(r, w, depth));
    }
}

CHIP_ERROR write_ok(CHIP_ERROR err) {
    // The output is never longer than what was read so far, and its buffer is as long as the record.
    if (err != CHIP_NO_ERROR) fail("the writer refused what the reader gave", err.AsInteger());
    return err;
}

CHIP_ERROR copy_element(TLVReader& r, TLVWriter& w, uint32_t depth) {
    check_getters(r);
    const Tag tag = r.GetTag();
    const TLVType type = r.GetType();
    switch (type) {
        case kTLVType_SignedInteger: {
            int64_t v = 0;
            (void)r.Get(v);
            return write_ok(w.Put(tag, v));
        }
        case kTLVType_UnsignedInteger: {
            uint64_t v = 0;
            (void)r.Get(v);
            return write_ok(w.Put(tag, v));
        }
        case kTLVType_Boolean: {
            bool v = false;
            (void)r.Get(v);
            return write_ok(w.PutBoolean(tag, v));
        }
        case kTLVType_Null:
            return write_ok(w.PutNull(tag));
        case kTLVType_UTF8String: {
            CharSpan v;
            (void)r.Get(v);
            return write_ok(w.PutString(tag, v));
        }
        case kTLVType_ByteString: {
            ByteSpan v;
            (void)r.Get(v);
            return write_ok(w.PutBytes(tag, v));
        }
        default:
            break;
    }
    if (!is_container(type)) fail("an element of no type", type);
    TLVType outer = kTLVType_NotSpecified;
    CHIP_ERROR err = r.EnterContainer(outer);
    if (depth == kMaxDepth) {
        if (err == CHIP_NO_ERROR) fail("a container entered past the nesting limit");
        return err;
    }
    if (err != CHIP_NO_ERROR) fail("a container refused within the nesting limit", depth);
    TLVType written_outer = kTLVType_NotSpecified;
    write_ok(w.StartContainer(tag, type, written_outer));
    ReturnErrorOnFailure(copy_members(r, w, depth + 1));
    err = r.ExitContainer(outer);
    check_error(err);
    ReturnErrorOnFailure(err);
    return write_ok(w.EndContainer(written_outer));
}

// Reads record whole and writes it again into out; false when the reader does not take it whole.
bool reencode(const uint8_t* record, size_t size, std::vector<uint8_t>& out) {
    TLVReader r;
    r.Init(record, size);
    // Exactly the record's size (at least one byte for the block): a longer output overflows it.
    uint8_t* buffer = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    TLVWriter w;
    w.Init(buffer, size);
    const bool whole = copy_members(r, w, 0) == CHIP_NO_ERROR;
    if (whole && w.Finalize() != CHIP_NO_ERROR) fail("a container left open after a whole record");
    out.assign(buffer, buffer + w.GetLengthWritten());
    free(buffer);
    return whole;
}

void whole_walk(const uint8_t* record, size_t size) {
    std::vector<uint8_t> first;
    if (!reencode(record, size, first)) return;
    if (first.size() > size) fail("the output is longer than the record", first.size());
    if (size > 0 && first.size() == size && memcmp(first.data(), record, size) != 0)
        fail("a record in shortest widths does not re-encode to its bytes");
    // The copy in its own exact block, read like any record.
    uint8_t* copy = static_cast<uint8_t*>(malloc(first.empty() ? 1 : first.size()));
    if (!first.empty()) memcpy(copy, first.data(), first.size());
    g_begin = copy;
    g_end = copy + first.size();
    std::vector<uint8_t> second;
    if (!reencode(copy, first.size(), second)) fail("the writer's output does not read back whole");
    if (second != first) fail("the writer's output re-encodes differently");
    free(copy);
}

// --- A steered walk ----------------------------------------------------------------------------------------

struct Steer {
    uint32_t state;
    uint32_t next(uint32_t n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    }
};

void steered_walk(const uint8_t* record, size_t size, uint8_t seed) {
    Steer steer{seed * 2654435761u + 1u};
    TLVReader r;
    r.Init(record, size);
    TLVType outers[kMaxDepth + 1];
    uint32_t depth = 0;
    uint32_t errors = 0;
    uint32_t mismatches = 0;
    // Each step reads past at least one byte, leaves a container, or is one of the few refusals allowed:
    // a bound well above that.
    const size_t limit = 4 * size + 2 * kMaxMismatches + 64;
    for (size_t step = 0;; ++step) {
        if (step > limit) fail("the walk does not end", step);
        CHIP_ERROR err;
        const uint32_t pick = steer.next(16);
        if (depth > 0 && pick == 0) {
            err = r.ExitContainer(outers[depth - 1]);
            check_error(err);
            if (err == CHIP_NO_ERROR) {
                --depth;
                continue;
            }
        } else if (pick == 1) {
            static const TLVType kTypes[] = {
                kTLVType_SignedInteger, kTLVType_UnsignedInteger, kTLVType_Boolean,
                kTLVType_UTF8String,    kTLVType_ByteString,      kTLVType_Null,
                kTLVType_Structure,     kTLVType_Array,           kTLVType_List};
            const TLVType type = kTypes[steer.next(9)];
            const Tag tag = steer.next(2) ? ContextTag(uint8_t(steer.next(4))) : AnonymousTag();
            err = r.Next(type, tag);
            check_error(err);
            if (err == CHIP_NO_ERROR && (r.GetType() != type || r.GetTag() != tag))
                fail("a typed read's element");
        } else {
            err = r.Next();
            check_error(err);
        }
        if (err == CHIP_ERROR_END_OF_TLV) {
            if (depth == 0) return;
            err = r.ExitContainer(outers[depth - 1]);
            check_error(err);
            if (err == CHIP_NO_ERROR) {
                --depth;
                continue;
            }
        }
        if (err != CHIP_NO_ERROR) {
            // A typed read of another element has still read it (or a container before it failed to be
            // skipped, which looks the same from outside); any other refusal leaves the reader where it
            // was, and it stays safe to ask: a few more reads, then stop.
            const bool mismatch = (err == CHIP_ERROR_WRONG_TLV_TYPE || err == CHIP_ERROR_INVALID_TLV_TAG) &&
                                  r.GetType() != kTLVType_NotSpecified;
            if (mismatch ? ++mismatches > kMaxMismatches : ++errors > 3) return;
            continue;
        }
        check_getters(r);
        if (is_container(r.GetType()) && steer.next(4) != 0) {
            TLVType outer = kTLVType_NotSpecified;
            err = r.EnterContainer(outer);
            check_error(err);
            if (err == CHIP_NO_ERROR) {
                if (depth == kMaxDepth) fail("a container entered past the nesting limit");
                outers[depth++] = outer;
            } else if (depth < kMaxDepth) {
                fail("a container refused within the nesting limit", depth);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t length = size - 1;
    uint8_t* record = static_cast<uint8_t*>(malloc(length == 0 ? 1 : length));
    if (length > 0) memcpy(record, data + 1, length);
    g_begin = record;
    g_end = record + length;
    if (data[0] < 0x80)
        whole_walk(record, length);
    else
        steered_walk(record, length, data[0]);
    free(record);
    return 0;
}
