#pragma once

// Helpers that take a command's arguments apart. Each works on the args
// string a command receives and changes it in place as described. A word ends
// at the first space; the trim set is space, line feed, carriage return and tab.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Characters before the first space, or the whole length when there is none. */
size_t args_get_first_word_length(VornString* args);

/** The first word into word, removed from args, args trimmed at both ends.
 * False, nothing changed, when the first word is empty. */
bool args_read_string_and_trim(VornString* args, VornString* word);

/** The first word as a decimal number (an optional sign, then digits to the
 * end of the word, within int32 range) into value, removed from args, args
 * trimmed. False, nothing changed, when the first word is empty or is not
 * such a number ("12abc", "0x10", "5s" are refused). */
bool args_read_int_and_trim(VornString* args, int32_t* value);

/** The first word as exactly 2 x count hex digits into bytes; args is not
 * changed. True at once when count is 0 and the first word is empty. */
bool args_read_hex_bytes(VornString* args, uint8_t* bytes, size_t count);

#ifdef __cplusplus
}
#endif
