/*
 * Checks hex parsing at three levels: one character to a nibble, two characters to a byte, and a
 * whole string to a byte array. Outputs are filled with marker values before each call, so the
 * tests can tell a refused input that leaves them alone from one that overwrites them. Null
 * arguments are run through vorn_test_run_death, because they halt the system instead of returning
 * an error.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <cctype>
#include <string>
#include <vector>

#include "hex.h"
#include "vorn_string.h"
#include "vorn_test.h"

TEST(Hex, NibbleForEveryCharacter) {
    for (int i = 0; i < 256; ++i) {
        // Where char is signed, values from 128 up become negative here, so the parser sees
        // negative characters too. isxdigit gets i itself, since it accepts only unsigned char
        // values and EOF.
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
        // A valid first digit must not leave a partial result: for '0' and 'G' the marker 0x55 has
        // to survive.
        EXPECT_EQ(value, c.ok ? c.value : 0x55) << c.high << c.low;
    }
}

TEST(Hex, StringToBytes) {
    struct Case {
        const char* text;
        size_t room;
        bool ok;
        std::vector<uint8_t> bytes;  // what was stored before the parse ended
    };
    const Case cases[] = {
        {"a1B2c", 4, true, {0xA1, 0xB2}},  // the odd final character is ignored
        {"zz", 4, false, {}},
        {"", 4, false, {}},
        {"a", 4, false, {}},
        {"00ff7E", 0, false, {}},
        {"00ff7E", 2, true, {0x00, 0xFF}},  // stops at the room there is
        {"0102zz04", 8, false, {0x01, 0x02}},
        {"DEADbeef", 4, true, {0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const Case& c : cases) {
        VornString* text = vorn_string_alloc_set_str(c.text);
        uint8_t bytes[8];
        memset(bytes, 0x55, sizeof bytes);
        // The count must be written on failure as well: "0102zz04" fails at the third pair but
        // reports the 2 bytes already stored.
        size_t written = 99;
        EXPECT_EQ(hex_string_to_bytes(text, bytes, c.room, &written), c.ok) << c.text;
        EXPECT_EQ(written, c.bytes.size()) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + written), c.bytes) << c.text;
        // The byte after the last one stored must be untouched. With "00ff7E" and room for 2,
        // bytes[2] keeps its marker.
        EXPECT_EQ(bytes[written], 0x55) << c.text;
        // The count is optional.
        EXPECT_EQ(hex_string_to_bytes(text, bytes, c.room, nullptr), c.ok) << c.text;
        vorn_string_free(text);
    }
}

TEST(HexDeathTest, NullArgumentsStopTheSystem) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    const Case cases[] = {
        {"nibble out", []() { hex_char_to_hex_nibble('1', nullptr); }},
        {"byte out", []() { hex_char_to_uint8('1', '2', nullptr); }},
        {"null string",
         []() {
             uint8_t bytes[2];
             hex_string_to_bytes(nullptr, bytes, 2, nullptr);
         }},
        {"null bytes",
         []() {
             // Not freed, because the next call is expected to halt and never return.
             VornString* text = vorn_string_alloc_set_str("00");
             hex_string_to_bytes(text, nullptr, 2, nullptr);
         }},
    };
    for (const Case& c : cases) {
        VornTestDeath death = vorn_test_run_death([&]() { c.misuse(); });
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find("[CRASH][Test] vorn_check failed"), std::string::npos)
            << c.name << death.log;
    }
}
