#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The firmware's formatting engine. It knows the usual printf conversions and
 * adds "%b" (binary). Differences from the C library worth knowing:
 *  - Length letters decide the C type an argument is read as, and the value is
 *    formatted at that type's width. "l", "z" and "t" are 32-bit on the chip;
 *    on the host they are 64-bit, so a value the chip can hold prints the same
 *    on both. Print a 32-bit value with "%lu" and a cast to unsigned long.
 *  - "%p" prints at least 8 uppercase hex digits without prefix; host pointers
 *    above 4 GiB get the further digits they need. Width and flags are unused.
 *  - "%f" of a magnitude above 1e9 prints in exponential form; at most 9
 *    fractional digits are computed and further requested ones are zeros.
 *  - "%g" prints integral values as integers and keeps trailing zeros.
 *  - Unknown conversions (also "%n", "%L", "%q") print the letter and take no
 *    argument; a "%" at the end of the format prints nothing.
 *  - A width or precision the output cannot hold (beyond INT_MAX characters
 *    in all) makes the call fail with -1, as in the C library.
 */

/** Receives each produced character with the buffer, its index and the buffer's size. */
typedef void (*PrintOutFunction)(char character, void* buffer, size_t index, size_t maxlen);

/** Stores the character when index < maxlen, else drops it. */
void _out_buffer(char character, void* buffer, size_t index, size_t maxlen);
/** Drops every character: used to count only. */
void _out_null(char character, void* buffer, size_t index, size_t maxlen);
/** Passes each non-NUL character to _putchar. */
void _out_char(char character, void* buffer, size_t index, size_t maxlen);

/** One byte of standard output; defined by the runtime (or a test). */
void _putchar(char character);

/**
 * Formats through out; a NUL goes to index min(count, maxlen - 1) when maxlen
 * is not 0. Returns the length of the full text without the NUL, or -1 when
 * a field is too large for any output.
 */
int _vsnprintf(PrintOutFunction out, char* buffer, size_t maxlen, const char* format, va_list va)
    __attribute__((format(printf, 4, 0)));

/** Formats to _putchar; returns the number of characters. */
int vprintf_(const char* format, va_list va) __attribute__((format(printf, 1, 0)));

/**
 * Formats at most count - 1 characters and a NUL into buffer; returns the
 * length of the full text, also when cut. A null buffer only counts.
 */
int vsnprintf_(char* buffer, size_t count, const char* format, va_list va)
    __attribute__((format(printf, 3, 0)));
int snprintf_(char* buffer, size_t count, const char* format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
