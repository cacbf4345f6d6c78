/*
 * Implements a growable byte string that keeps short text inside the object and moves longer text
 * to a heap block. The space field alone tells the two forms apart, and text_of hides the
 * difference from the rest of the code. Changes go through reserve, which makes room, and
 * set_size, which records the length and writes the NUL, so the text stays usable as a C string.
 * Lengths are tracked apart from the NUL, and misuse such as a null string or an index out of
 * range crashes with the failed condition as its message.
 */
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "printf_tiny.h"
#include "vorn_string.h"

// Misuse names the condition that failed, so a crash report points at the call.
#define STRING_CHECK(condition)                                        \
    do {                                                               \
        if (__builtin_expect(!(condition), 0)) vorn_crash(#condition); \
    } while (0)

namespace {

// Doubles as the mark of the inline form, so a heap block must never have exactly this space.
constexpr size_t kInlineSpace = 7;  // 6 bytes of text and the NUL

}  // namespace

struct VornString {
    size_t size;
    size_t space;  // bytes the text may use, NUL included; kInlineSpace while inline
    // Both forms share these bytes: storing block overwrites the inline text, and the reverse.
    union {
        char* block;
        char local[kInlineSpace];
    } text;
};

namespace {

bool is_inline(const VornString* s) {
    return s->space == kInlineSpace;
}

char* text_of(VornString* s) {
    return is_inline(s) ? s->text.local : s->text.block;
}

const char* text_of(const VornString* s) {
    return is_inline(s) ? s->text.local : s->text.block;
}

// The block is freed while space still tells that there is one; resetting space first would make
// it look inline and leak it. The string ends empty and ready for use.
void release_text(VornString* s) {
    if (!is_inline(s)) free(s->text.block);
    s->space = kInlineSpace;
    s->size = 0;
    s->text.local[0] = '\0';
}

// Makes room for needed bytes (NUL included); the text so far is kept.
void reserve(VornString* s, size_t needed) {
    // Space never shrinks here. Growth from the inline form needs at least 8 bytes, which gives 8
    // + 4 = 12, so a block's space cannot be mistaken for kInlineSpace.
    if (needed <= s->space) return;
    size_t space = needed + needed / 2;
    if (is_inline(s)) {
        char* block = static_cast<char*>(malloc(space));
        // Copied before block is stored, because that store overwrites the inline bytes; the + 1
        // takes the NUL along.
        memcpy(block, s->text.local, s->size + 1);
        s->text.block = block;
    } else {
        s->text.block = static_cast<char*>(realloc(s->text.block, space));
    }
    s->space = space;
}

void set_size(VornString* s, size_t size) {
    s->size = size;
    text_of(s)[size] = '\0';
}

// The end is included, so a pointer to the string's own NUL counts as inside.
bool points_into(const VornString* s, const char* p) {
    const char* text = text_of(s);
    return p >= text && p <= text + s->size;
}

// data may lie inside s: it is then never longer than s, so no growth moves it.
void assign(VornString* s, const char* data, size_t length) {
    // A shorter value reuses the present block, and memmove copes with data that overlaps the
    // text, as when a string is set to its own tail.
    reserve(s, length + 1);
    memmove(text_of(s), data, length);
    set_size(s, length);
}

void append(VornString* s, const char* data, size_t length) {
    // Growth may move the text that data points into, so its place is kept as an offset. Appending
    // "abcd" to itself needs 4 + 4 + 1 = 9 bytes and leaves the inline form; data is then taken
    // again from the new block at offset 0. SIZE_MAX stands for text from elsewhere, as no offset
    // gets that high.
    size_t offset = points_into(s, data) ? static_cast<size_t>(data - text_of(s)) : SIZE_MAX;
    reserve(s, s->size + length + 1);
    if (offset != SIZE_MAX) data = text_of(s) + offset;
    memmove(text_of(s) + s->size, data, length);
    set_size(s, s->size + length);
}

// Orders by unsigned byte value, then by length: "ab" against "abc" agrees over 2 bytes and gives
// -1. Since the sizes are explicit, bytes after an embedded NUL count too.
int compare(const char* a, size_t a_size, const char* b, size_t b_size) {
    size_t common = a_size < b_size ? a_size : b_size;
    int result = memcmp(a, b, common);
    if (result != 0) return result;
    if (a_size == b_size) return 0;
    return a_size < b_size ? -1 : 1;
}

size_t search(const VornString* s, const char* needle, size_t needle_size, size_t start) {
    STRING_CHECK(start <= s->size);
    const char* text = text_of(s);
    // The sum keeps the needle inside the text: in "abcab", a search for "ab" from 1 ends with a
    // match at 3, where 3 + 2 = 5 still fits. An empty needle matches at start itself, even at the
    // very end.
    for (size_t i = start; i + needle_size <= s->size; i++) {
        if (memcmp(text + i, needle, needle_size) == 0) return i;
    }
    return SIZE_MAX;
}

}  // namespace

extern "C" {

VornString* vorn_string_alloc(void) {
    VornString* s = static_cast<VornString*>(malloc(sizeof(VornString)));
    s->size = 0;
    s->space = kInlineSpace;
    s->text.local[0] = '\0';
    return s;
}

VornString* vorn_string_alloc_set(const VornString* source) {
    STRING_CHECK(source != NULL);
    VornString* s = vorn_string_alloc();
    assign(s, text_of(source), source->size);
    return s;
}

VornString* vorn_string_alloc_set_str(const char* text) {
    STRING_CHECK(text != NULL);
    VornString* s = vorn_string_alloc();
    assign(s, text, strlen(text));
    return s;
}

VornString* vorn_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VornString* s = vorn_string_alloc_vprintf(format, args);
    va_end(args);
    return s;
}

// A failed format still returns a string, an empty one, so the caller frees the result either way.
VornString* vorn_string_alloc_vprintf(const char* format, va_list args) {
    VornString* s = vorn_string_alloc();
    vorn_string_vprintf(s, format, args);
    return s;
}

void vorn_string_free(VornString* string) {
    STRING_CHECK(string != NULL);
    release_text(string);
    free(string);
}

// Gives the heap block back, unlike vorn_string_left with 0, which keeps it for reuse.
void vorn_string_reset(VornString* string) {
    STRING_CHECK(string != NULL);
    release_text(string);
}

// Takes over source and destroys it, so the caller must not touch or free source afterwards.
// Inline text moves too, because the whole union is copied.
void vorn_string_move(VornString* destination, VornString* source) {
    STRING_CHECK(destination != NULL);
    STRING_CHECK(source != NULL);
    STRING_CHECK(destination != source);
    release_text(destination);
    destination->size = source->size;
    destination->space = source->space;
    destination->text = source->text;
    // The block now belongs to destination: free only the source object.
    free(source);
}

size_t vorn_string_size(const VornString* string) {
    STRING_CHECK(string != NULL);
    return string->size;
}

bool vorn_string_empty(const VornString* string) {
    STRING_CHECK(string != NULL);
    return string->size == 0;
}

// The pointer lasts only until the string is next changed, since growth or release may move the
// text.
const char* vorn_string_get_cstr(const VornString* string) {
    STRING_CHECK(string != NULL);
    return text_of(string);
}

char vorn_string_get_char(const VornString* string, size_t index) {
    STRING_CHECK(string != NULL);
    // The NUL at index size is out of range here, although it is there in memory.
    STRING_CHECK(index < string->size);
    return text_of(string)[index];
}

int vorn_string_cmp(const VornString* string, const VornString* other) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(other != NULL);
    return compare(text_of(string), string->size, text_of(other), other->size);
}

int vorn_string_cmp_str(const VornString* string, const char* text) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(text != NULL);
    return compare(text_of(string), string->size, text, strlen(text));
}

bool vorn_string_equal(const VornString* string, const VornString* other) {
    return vorn_string_cmp(string, other) == 0;
}

bool vorn_string_equal_str(const VornString* string, const char* text) {
    return vorn_string_cmp_str(string, text) == 0;
}

// An empty prefix matches any string, including an empty one.
bool vorn_string_start_with(const VornString* string, const VornString* prefix) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(prefix != NULL);
    return prefix->size <= string->size && memcmp(text_of(string), text_of(prefix), prefix->size) == 0;
}

bool vorn_string_start_with_str(const VornString* string, const char* prefix) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(prefix != NULL);
    size_t length = strlen(prefix);
    return length <= string->size && memcmp(text_of(string), prefix, length) == 0;
}

size_t vorn_string_search_str(const VornString* string, const char* needle, size_t start) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(needle != NULL);
    return search(string, needle, strlen(needle), start);
}

size_t vorn_string_search_char(const VornString* string, char c, size_t start) {
    STRING_CHECK(string != NULL);
    return search(string, &c, 1, start);
}

// FNV-1a: cheap, and spreads short keys well.
uint32_t vorn_string_hash(const VornString* string) {
    STRING_CHECK(string != NULL);
    uint32_t hash = 2166136261u;
    const char* text = text_of(string);
    for (size_t i = 0; i < string->size; i++) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, so the
        // hash does not depend on the platform.
        hash ^= static_cast<uint8_t>(text[i]);
        hash *= 16777619u;
    }
    return hash;
}

void vorn_string_set(VornString* string, const VornString* source) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(source != NULL);
    assign(string, text_of(source), source->size);
}

void vorn_string_set_str(VornString* string, const char* text) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(text != NULL);
    assign(string, text, strlen(text));
}

void vorn_string_set_n(VornString* string, const VornString* ref, size_t offset, size_t length) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(ref != NULL);
    STRING_CHECK(offset <= ref->size);
    size_t available = ref->size - offset;
    // The length is cut to what ref holds: offset 7 and length 5 in a 10-byte ref copy 3 bytes.
    // The string may be its own ref, as assign handles overlap.
    assign(string, text_of(ref) + offset, length < available ? length : available);
}

void vorn_string_push_back(VornString* string, char c) {
    STRING_CHECK(string != NULL);
    // One byte for the new character and one for the NUL.
    reserve(string, string->size + 2);
    text_of(string)[string->size] = c;
    set_size(string, string->size + 1);
}

void vorn_string_cat(VornString* string, const VornString* other) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(other != NULL);
    append(string, text_of(other), other->size);
}

void vorn_string_cat_str(VornString* string, const char* text) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(text != NULL);
    append(string, text, strlen(text));
}

int vorn_string_printf(VornString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = vorn_string_vprintf(string, format, args);
    va_end(args);
    return count;
}

// Formats into the space the string has; when the text did not fit, grows to
// it and formats again. The first pass consumes its own copy of the
// arguments, which the host's va_list needs.
int vorn_string_vprintf(VornString* string, const char* format, va_list args) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(format != NULL);
    va_list first;
    va_copy(first, args);
    int count = _vsnprintf(_out_buffer, text_of(string), string->space, format, first);
    va_end(first);
    if (count < 0) {
        set_size(string, 0);
        return count;
    }
    // The count is the length of the full text, even when it was cut. Ten characters into a fresh
    // string give needed = 11, and reserve then makes 11 + 5 = 16 bytes for the second pass.
    size_t needed = static_cast<size_t>(count) + 1;
    if (needed > string->space) {
        // Nothing of the cut first pass is worth keeping.
        set_size(string, 0);
        reserve(string, needed);
        va_list second;
        va_copy(second, args);
        _vsnprintf(_out_buffer, text_of(string), string->space, format, second);
        va_end(second);
    }
    // Set directly, as the formatter has already written the NUL.
    string->size = static_cast<size_t>(count);
    return count;
}

int vorn_string_cat_printf(VornString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int count = vorn_string_cat_vprintf(string, format, args);
    va_end(args);
    return count;
}

int vorn_string_cat_vprintf(VornString* string, const char* format, va_list args) {
    STRING_CHECK(string != NULL);
    // Formatting into a separate string lets the arguments refer to the target's own text. On a
    // failure this part is empty, so the target's text stays unchanged and the negative count is
    // returned.
    VornString* part = vorn_string_alloc();
    int count = vorn_string_vprintf(part, format, args);
    append(string, text_of(part), part->size);
    vorn_string_free(part);
    return count;
}

void vorn_string_replace_at(VornString* string, size_t position, size_t length, const char* text) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(text != NULL);
    // The length is compared with the bytes left after position, since position + length could
    // wrap. A length of 0 inserts text without removing any.
    STRING_CHECK(position <= string->size && length <= string->size - position);
    // Built apart, so a text taken from the string itself stays intact.
    VornString* result = vorn_string_alloc();
    append(result, text_of(string), position);
    append(result, text, strlen(text));
    append(result, text_of(string) + position + length, string->size - position - length);
    // The old text goes only now, after the last read from it; pointers into it are stale from
    // here on.
    vorn_string_move(string, result);
}

// An index at or past the end changes nothing, and the space is kept for later growth.
void vorn_string_left(VornString* string, size_t index) {
    STRING_CHECK(string != NULL);
    if (index < string->size) set_size(string, index);
}

// Drops the first index bytes and shifts the rest down: index 2 turns "abcdef" into "cdef".
void vorn_string_right(VornString* string, size_t index) {
    STRING_CHECK(string != NULL);
    if (index >= string->size) {
        set_size(string, 0);
        return;
    }
    char* text = text_of(string);
    memmove(text, text + index, string->size - index);
    set_size(string, string->size - index);
}

void vorn_string_mid(VornString* string, size_t index, size_t size) {
    // The front is cut first, so size counts from the new start: index 2 and size 3 turn "abcdef"
    // into "cdef", then "cde".
    vorn_string_right(string, index);
    vorn_string_left(string, size);
}

// Both ends are measured before anything is changed. For "  ab " with a space in set, end becomes
// 4 and begin 2, which leaves "ab". The NUL tests are needed because strchr also finds the set's
// own terminator, so an embedded NUL would be trimmed by any set.
void vorn_string_trim(VornString* string, const char* set) {
    STRING_CHECK(string != NULL);
    STRING_CHECK(set != NULL);
    const char* text = text_of(string);
    size_t end = string->size;
    while (end > 0 && text[end - 1] != '\0' && strchr(set, text[end - 1]) != NULL) end--;
    size_t begin = 0;
    while (begin < end && text[begin] != '\0' && strchr(set, text[begin]) != NULL) begin++;
    set_size(string, end);
    vorn_string_right(string, begin);
}

}  // extern "C"
