#include "hex.h"

// Stand-in until the system's crash routine exists: replace with vorn_check.
#define HEX_CHECK(condition)                \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

extern "C" bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    HEX_CHECK(nibble);
    if (c >= '0' && c <= '9') {
        *nibble = static_cast<uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *nibble = static_cast<uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *nibble = static_cast<uint8_t>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

extern "C" bool hex_char_to_uint8(char high, char low, uint8_t* value) {
    HEX_CHECK(value);
    uint8_t hi = 0;
    uint8_t lo = 0;
    if (!hex_char_to_hex_nibble(high, &hi) || !hex_char_to_hex_nibble(low, &lo)) return false;
    *value = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}
