#include <gtest/gtest.h>

#include <cctype>

#include "hex.h"

TEST(Hex, NibbleForEveryCharacter) {
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        uint8_t nibble = 0xEE;
        const bool ok = hex_char_to_hex_nibble(c, &nibble);
        ASSERT_EQ(ok, isxdigit(i) != 0) << "char " << i;
        if (ok) {
            const char text[2] = {c, 0};
            ASSERT_EQ(nibble, strtol(text, nullptr, 16)) << "char " << i;
        } else {
            ASSERT_EQ(nibble, 0xEE) << "char " << i;
        }
    }
}

TEST(Hex, ByteFromTwoCharacters) {
    struct Case {
        char high, low;
        bool ok;
        uint8_t value;
    };
    const Case cases[] = {{'0', '0', true, 0x00}, {'a', '1', true, 0xA1}, {'F', 'f', true, 0xFF},
                          {'7', 'E', true, 0x7E}, {'g', '0', false, 0},   {'0', 'G', false, 0},
                          {'z', 'z', false, 0},   {'1', '\0', false, 0}};
    for (const Case& c : cases) {
        uint8_t value = 0x55;
        EXPECT_EQ(hex_char_to_uint8(c.high, c.low, &value), c.ok) << c.high << c.low;
        EXPECT_EQ(value, c.ok ? c.value : 0x55) << c.high << c.low;
    }
}

TEST(HexDeathTest, NullOutputStopsTheSystem) {
    EXPECT_DEATH(hex_char_to_hex_nibble('1', nullptr), "");
    EXPECT_DEATH(hex_char_to_uint8('1', '2', nullptr), "");
}
