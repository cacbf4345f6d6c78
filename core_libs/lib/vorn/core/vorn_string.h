#pragma once

// The runtime's growable byte string. Lengths and positions count bytes; the
// text is always NUL-terminated at its length. Short texts (up to 6 bytes)
// live inside the object, longer ones in a second heap block that grows by
// half again each time it is outgrown and never shrinks until reset or free.
// Not thread-safe: handing a string to another thread hands it over.
// Misuse (null arguments, positions past the end) stops the system with the
// failed condition as the crash message.

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VornString VornString;

/* Creation and release. */
VornString* vorn_string_alloc(void);
VornString* vorn_string_alloc_set(const VornString* source);
VornString* vorn_string_alloc_set_str(const char* text);
VornString* vorn_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
VornString* vorn_string_alloc_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void vorn_string_free(VornString* string);
/** Empties the string and gives its text block back. */
void vorn_string_reset(VornString* string);
/** Moves source's text into destination and frees the source object. */
void vorn_string_move(VornString* destination, VornString* source);

/* Reading. */
size_t vorn_string_size(const VornString* string);
bool vorn_string_empty(const VornString* string);
/** Valid until the next change of the string. */
const char* vorn_string_get_cstr(const VornString* string);
/** The byte at index, which must be below the length. */
char vorn_string_get_char(const VornString* string, size_t index);
/** Byte-wise comparison: negative, zero or positive like strcmp. */
int vorn_string_cmp(const VornString* string, const VornString* other);
int vorn_string_cmp_str(const VornString* string, const char* text);
bool vorn_string_equal(const VornString* string, const VornString* other);
bool vorn_string_equal_str(const VornString* string, const char* text);
bool vorn_string_start_with(const VornString* string, const VornString* prefix);
bool vorn_string_start_with_str(const VornString* string, const char* prefix);
/** Index of the first needle at or after start (at most the length), SIZE_MAX when absent. */
size_t vorn_string_search_str(const VornString* string, const char* needle, size_t start);
size_t vorn_string_search_char(const VornString* string, char c, size_t start);
/** Equal texts hash equal. */
uint32_t vorn_string_hash(const VornString* string);

/* Changing. The source text of a change may lie inside the string itself. */
void vorn_string_set(VornString* string, const VornString* source);
void vorn_string_set_str(VornString* string, const char* text);
/** At most length bytes of ref from offset (at most ref's length). */
void vorn_string_set_n(VornString* string, const VornString* ref, size_t offset, size_t length);
void vorn_string_push_back(VornString* string, char c);
void vorn_string_cat(VornString* string, const VornString* other);
void vorn_string_cat_str(VornString* string, const char* text);
/** Replace the text with formatted text; return the formatter's count. The
 * arguments must not point into the string itself. */
int vorn_string_printf(VornString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vorn_string_vprintf(VornString* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
/** Append formatted text; return the formatter's count. */
int vorn_string_cat_printf(VornString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vorn_string_cat_vprintf(VornString* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
/** Replace the length bytes at position (position + length at most the size) with text. */
void vorn_string_replace_at(VornString* string, size_t position, size_t length, const char* text);
/** Keep the first index bytes; nothing changes when index is not below the length. */
void vorn_string_left(VornString* string, size_t index);
/** Drop the first index bytes; empty when index is not below the length. */
void vorn_string_right(VornString* string, size_t index);
/** right(index), then left(size). */
void vorn_string_mid(VornString* string, size_t index, size_t size);
/** Remove trailing, then leading bytes that occur in the NUL-terminated set. */
void vorn_string_trim(VornString* string, const char* set);

#ifdef __cplusplus
}
#endif
