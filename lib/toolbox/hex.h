#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** True and the value 0..15 for 0-9, A-F, a-f; false (nibble untouched) otherwise. */
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

/** True and high × 16 + low when both are hex digits; false (value untouched) otherwise. */
bool hex_char_to_uint8(char high, char low, uint8_t* value);

#ifdef __cplusplus
}
#endif
