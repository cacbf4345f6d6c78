/*
 * Runs the strint parsers for several integer widths over tables of text, base and expected
 * outcome. check_table does the work for each type: it presets the outputs, calls the parser, then
 * compares the error code, the value and the place where parsing stopped. The tables cover white
 * space, signs, prefixes, bases and the limits of each type. A last test passes null outputs and
 * null text.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "strint.h"

namespace {

constexpr StrintParseError kOk = StrintParseNoError;
constexpr StrintParseError kSign = StrintParseSignError;
constexpr StrintParseError kAbsent = StrintParseAbsentError;
constexpr StrintParseError kOverflow = StrintParseOverflowError;

struct Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    // Wide enough for both UINT32_MAX and INT32_MIN, so one row type serves signed and unsigned
    // parsers.
    int64_t value;  // on success
    int end;        // on success: offset of the first unused character
};

// T is deduced from the parser passed in, so the value's type always matches the function under
// test. The count is a separate argument because the array decays to a pointer.
template <typename T>
void check_table(StrintParseError (*parse)(const char*, char**, T*, uint8_t), const Case* cases,
                 size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        // 0x5A is 90, which fits even int8_t, and no row expects it as a parsed value, so it shows
        // whether the parser wrote.
        T value = static_cast<T>(0x5A);
        char* end = nullptr;
        const StrintParseError error = parse(c.text, &end, &value, c.base);
        EXPECT_EQ(error, c.error) << "\"" << c.text << "\" base " << +c.base;
        if (c.error == kOk) {
            EXPECT_EQ(value, static_cast<T>(c.value)) << "\"" << c.text << "\" base " << +c.base;
            EXPECT_EQ(end - c.text, c.end) << "\"" << c.text << "\" base " << +c.base;
        } else {  // nothing is written on error
            EXPECT_EQ(value, static_cast<T>(0x5A)) << "\"" << c.text << "\" base " << +c.base;
            EXPECT_EQ(end, nullptr) << "\"" << c.text << "\" base " << +c.base;
        }
    }
}

}  // namespace

// Unsigned parsing refuses any minus, even "-0", and a second sign is a sign error too. Parsing
// stops at the first character that is no digit in the base: "019" with base 0 is octal, so it
// reads "01" and ends at offset 2. A skipped prefix does not change an explicit base: "0b1" in
// base 16 gives 1, not 0xB1.
TEST(Strint, Uint32) {
    const Case cases[] = {
        {" 42", 10, kOk, 42, 3},
        {"\t\n\v\f\r 9", 10, kOk, 9, 7},
        {"+7", 10, kOk, 7, 2},
        {"12ab", 10, kOk, 12, 2},
        {"1 2", 10, kOk, 1, 1},
        {"0", 10, kOk, 0, 1},
        {"4294967295", 10, kOk, 4294967295, 10},
        {"4294967296", 10, kOverflow, 0, 0},
        {"99999999999999999999999", 10, kOverflow, 0, 0},  // would also wrap 64 bits
        {"-1", 10, kSign, 0, 0},
        {"-0", 10, kSign, 0, 0},
        {"++7", 10, kSign, 0, 0},
        {"+-7", 10, kSign, 0, 0},
        {"", 10, kAbsent, 0, 0},
        {"   ", 10, kAbsent, 0, 0},
        {"+", 10, kAbsent, 0, 0},
        {"x1", 10, kAbsent, 0, 0},
        {"0x", 10, kAbsent, 0, 0},
        // A prefix is skipped whatever the base.
        {"0x1F", 10, kOk, 1, 3},
        {"0b1", 16, kOk, 1, 3},
        {"0B1", 16, kOk, 1, 3},
        {"0b", 16, kAbsent, 0, 0},
        {"ffffffff", 16, kOk, 0xFFFFFFFF, 8},
        {"0XffffFFFF", 16, kOk, 0xFFFFFFFF, 10},
        {"100000000", 16, kOverflow, 0, 0},
        {"11111111111111111111111111111111", 2, kOk, 0xFFFFFFFF, 32},
        {"12", 2, kOk, 1, 1},
        {"zZ", 36, kOk, 35 * 36 + 35, 2},
        {"1z", 35, kOk, 1, 1},
        // Base 0 takes the base the prefix implies.
        {"10", 0, kOk, 10, 2},
        {"0x10", 0, kOk, 16, 4},
        {"0X1f", 0, kOk, 31, 4},
        {"010", 0, kOk, 8, 3},
        {"0b10", 0, kOk, 2, 4},
        {"019", 0, kOk, 1, 2},
        {"09", 0, kOk, 0, 1},  // the lone "0" counts, the 9 is no octal digit
        {"0b2", 0, kAbsent, 0, 0},
        {"0x", 0, kAbsent, 0, 0},
        // Bases outside 0, 2..36 parse nothing.
        {"42", 1, kAbsent, 0, 0},
        {"42", 37, kAbsent, 0, 0},
    };
    check_table(strint_to_uint32, cases, sizeof cases / sizeof cases[0]);
}

// The negative side reaches one further than the positive: 2147483648 overflows, but with a minus
// it is INT32_MIN. The sign comes before any prefix, and a space after it leaves no number, so "-
// 1" is absent.
TEST(Strint, Int32) {
    const Case cases[] = {
        {"-2147483648", 10, kOk, INT32_MIN, 11},
        {"2147483647", 10, kOk, INT32_MAX, 10},
        {"-2147483649", 10, kOverflow, 0, 0},
        {"2147483648", 10, kOverflow, 0, 0},
        {"-0x80000000", 0, kOk, INT32_MIN, 11},
        {"-7fffffff", 16, kOk, -0x7FFFFFFF, 9},
        {"-0", 10, kOk, 0, 2},
        {" -12x", 10, kOk, -12, 4},
        {"--1", 10, kSign, 0, 0},
        {"-+1", 10, kSign, 0, 0},
        {"- 1", 10, kAbsent, 0, 0},
        {"-", 10, kAbsent, 0, 0},
    };
    check_table(strint_to_int32, cases, sizeof cases / sizeof cases[0]);
}

// Each type must report values outside its own range and not cut them down. Octal "0377" is 3*64 +
// 7*8 + 7 = 255 and fits uint8_t, while "0400" is 256 and overflows instead of becoming 0.
TEST(Strint, NarrowTypes) {
    const Case u16[] = {
        {"65535", 10, kOk, 65535, 5},
        {"65536", 10, kOverflow, 0, 0},
        {"0xFFFF", 0, kOk, 0xFFFF, 6},
        {"-1", 10, kSign, 0, 0},
    };
    check_table(strint_to_uint16, u16, sizeof u16 / sizeof u16[0]);

    const Case u8[] = {
        {"255", 10, kOk, 255, 3},     {"256", 10, kOverflow, 0, 0}, {"0377", 0, kOk, 255, 4},
        {"0400", 0, kOverflow, 0, 0}, {"-1", 10, kSign, 0, 0},
    };
    check_table(strint_to_uint8, u8, sizeof u8 / sizeof u8[0]);

    const Case i8[] = {
        {"-128", 10, kOk, -128, 4},    {"127", 10, kOk, 127, 3},   {"128", 10, kOverflow, 0, 0},
        {"-129", 10, kOverflow, 0, 0}, {"-0x80", 0, kOk, -128, 5}, {"+-1", 10, kSign, 0, 0},
    };
    check_table(strint_to_int8, i8, sizeof i8 / sizeof i8[0]);
}

TEST(Strint, OutputsAreOptional) {
    EXPECT_EQ(strint_to_uint32("5", nullptr, nullptr, 10), kOk);
    char* end = nullptr;
    const char text[] = "77;";
    EXPECT_EQ(strint_to_int8(text, &end, nullptr, 10), kOk);
    // Parsing stops at the semicolon, and the end is reported even though no value was asked for.
    EXPECT_EQ(end, text + 2);
    int32_t value = 0;
    EXPECT_EQ(strint_to_int32("-9", nullptr, &value, 10), kOk);
    EXPECT_EQ(value, -9);
    // Null text counts as a missing number, not as a fatal misuse.
    EXPECT_EQ(strint_to_uint32(nullptr, nullptr, nullptr, 10), kAbsent);
}
