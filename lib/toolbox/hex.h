#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** True and the value 0..15 for 0-9, A-F, a-f; false (nibble untouched) otherwise. */
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

/** True and high × 16 + low when both are hex digits; false (value untouched) otherwise. */
bool hex_char_to_uint8(char high, char low, uint8_t* value);

/**
 * Parses the character pairs of the string (a final odd character is
 * ignored) into bytes, at most bytes_count of them. bytes_written, when
 * given, counts the stored bytes. True when at least one byte was parsed and
 * no pair was bad; the first bad pair stops the parse, the bytes before it
 * stay written.
 */
bool hex_string_to_bytes(const VornString* string, uint8_t* bytes, size_t bytes_count, size_t* bytes_written);

#ifdef __cplusplus
}
#endif
