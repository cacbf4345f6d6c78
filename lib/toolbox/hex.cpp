/*
 * Turns hexadecimal text into bytes in layers: a character gives a nibble, a pair gives a byte
 * with its first character as the high half, and a string gives a run of bytes. A bad digit
 * travels up through them as false.
 */
#include "hex.h"

#include "check.h"
#include "vorn_string.h"

extern "C" bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    vorn_check(nibble);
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
    vorn_check(value);
    uint8_t hi = 0;
    uint8_t lo = 0;
    if (!hex_char_to_hex_nibble(high, &hi) || !hex_char_to_hex_nibble(low, &lo)) return false;
    *value = static_cast<uint8_t>(hi << 4 | lo);
    return true;
}

extern "C" bool hex_string_to_bytes(const VornString* string, uint8_t* bytes, size_t bytes_count,
                                    size_t* bytes_written) {
    vorn_check(string != nullptr);
    vorn_check(bytes != nullptr);
    if (bytes_written != nullptr) *bytes_written = 0;
    size_t pairs = vorn_string_size(string) / 2;  // a final odd character is ignored
    if (pairs > bytes_count) pairs = bytes_count;
    // An empty string, a single character or a bytes_count of 0 ends here, with the count already
    // zeroed.
    if (pairs == 0) return false;
    const char* text = vorn_string_get_cstr(string);
    for (size_t i = 0; i < pairs; i++) {
        if (!hex_char_to_uint8(text[2 * i], text[2 * i + 1], &bytes[i])) return false;
        // Counted only after the store, so "12G4" returns false with a count of 1 and bytes[0] =
        // 0x12.
        if (bytes_written != nullptr) (*bytes_written)++;
    }
    return true;
}
