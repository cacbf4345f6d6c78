/*
 * Tests the printf engine by formatting fixed inputs and comparing the text and the returned
 * length with expected values written by hand. Most tests walk a table of cases: each row goes
 * through a variadic helper into the engine, and rows marked as like C go through the host C
 * library too, which checks the expected text itself. Output that bypasses a buffer is caught in
 * two globals, one filled by the character output function and one by a recording callback, so a
 * test clears its global before it prints. The groups cover buffer limits, integers, oversized
 * fields, floating point, text, pointers and malformed formats.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "printf_tiny.h"

namespace {

// Collects what the engine sends to _putchar. It lives for the whole program, so a test that reads
// it must clear it first.
std::string g_stdout;

// The formats come from the tables below, so these four pass variables to the engine and the C library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// Formats through the engine.
std::string fmt(const char* format, ...) {
    // An expected text must stay below 256 characters. A longer one would be cut, and the length
    // check below would fail because the engine returns the uncut length.
    char buf[256];
    va_list va;
    va_start(va, format);
    const int n = vsnprintf_(buf, sizeof buf, format, va);
    va_end(va);
    // Checks the returned length for every table row that comes through here. An error result of
    // -1 turns into a huge size_t and fails as well, and so does a NUL inside the output, because
    // strlen stops there.
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf)) << format;
    return buf;
}

// The C library's answer for rows where both should agree.
std::string libc(const char* format, ...) {
    // Unlike fmt, this does not check the returned length; only the text is compared.
    char buf[256];
    va_list va;
    va_start(va, format);
    vsnprintf(buf, sizeof buf, format, va);
    va_end(va);
    return buf;
}

// The return values of the engine and of the C library, into buffer.
int engine_result(char* buffer, size_t size, const char* format, ...) {
    // Hands back the raw result with no check of its own, so that a test can expect -1, which fmt
    // would report as a failure.
    va_list va;
    va_start(va, format);
    const int n = vsnprintf_(buffer, size, format, va);
    va_end(va);
    return n;
}

int libc_result(char* buffer, size_t size, const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int n = vsnprintf(buffer, size, format, va);
    va_end(va);
    return n;
}
#pragma GCC diagnostic pop

// In a table row this means the expected text is checked twice, against the engine and against the
// host C library. A mistake in the row then shows up as a "(libc)" failure.
constexpr bool kLikeLibc = true;
constexpr bool kOwn = false;  // the engine deliberately differs from C here

}  // namespace

// The engine's character sink for vprintf_. It needs C linkage so that the engine's reference to
// the plain name links to this definition.
extern "C" void _putchar(char c) {
    g_stdout += c;
}

TEST(PrintBuffer, CutsToSizeAndReturnsFullLength) {
    // The '#' fill shows which bytes were written. With size 4 there is room for "012" and the NUL
    // in bytes 0 to 3, so byte 4 must still be '#', while the result counts all 10 characters.
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(snprintf_(buf, 4, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(buf[4], '#');

    // With size 0 not even a NUL may be written, so byte 0 keeps its '#'. The result is still the
    // full length, 5 digits plus 5 characters.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(snprintf_(buf, 0, "%d%s", 12345, "67890"), 10);
    EXPECT_EQ(buf[0], '#');

    // A null buffer only counts, whatever size is passed: "-123" is 4 long, and "ab" in a field of
    // 5 is 5 long even with a size of 100.
    EXPECT_EQ(snprintf_(nullptr, 0, "%d", -123), 4);
    EXPECT_EQ(snprintf_(nullptr, 100, "%5s", "ab"), 5);

    // Size 1 has room for the NUL alone, so the text is empty and the result is still 3.
    EXPECT_EQ(snprintf_(buf, 1, "abc"), 3);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(snprintf_(buf, sizeof buf, "abc"), 3);
    EXPECT_STREQ(buf, "abc");
}

namespace {
// The character and index of each call the engine makes to record, in order. Tests clear it before
// formatting.
std::vector<std::pair<char, size_t>> g_calls;
// Stands in for the engine's buffer writer. It stores nothing in the buffer and ignores the limit,
// so calls past the limit are seen too.
void record(char c, void*, size_t index, size_t) {
    g_calls.emplace_back(c, index);
}
// Declared apart from its definition because GCC does not take the attribute after the parameter
// list of a definition. It makes the compiler check the arguments from the third on against the
// format in the second.
int format_to_record(size_t maxlen, const char* format, ...) __attribute__((format(printf, 2, 3)));
int format_to_record(size_t maxlen, const char* format, ...) {
    va_list va;
    va_start(va, format);
    // Gives the engine a buffer address that is not null. One byte is enough for any maxlen
    // because record never writes through the pointer.
    char dummy = 0;
    const int n = _vsnprintf(record, &dummy, maxlen, format, va);
    va_end(va);
    return n;
}
}  // namespace

TEST(PrintBuffer, OutputFunctionSeesEachIndexAndTheNulAtTheCut) {
    g_calls.clear();
    // The engine does not stop at the limit: 'd' and 'e' arrive with indexes 3 and 4 although
    // maxlen is 3, so dropping them is up to the output function. The closing NUL then comes at
    // index 2, the last place within the limit, where a real buffer would have its 'c'
    // overwritten.
    EXPECT_EQ(format_to_record(3, "ab%s", "cde"), 5);
    const std::vector<std::pair<char, size_t>> expected = {{'a', 0}, {'b', 1}, {'c', 2},
                                                           {'d', 3}, {'e', 4}, {'\0', 2}};
    EXPECT_EQ(g_calls, expected);

    g_calls.clear();
    EXPECT_EQ(format_to_record(0, "x"), 1);
    EXPECT_EQ(g_calls.size(), 1u);  // no NUL without room for one
}

namespace {
int print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int print(const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int n = vprintf_(format, va);
    va_end(va);
    return n;
}
}  // namespace

TEST(PrintStdout, WritesEachCharacterButNotNul) {
    g_stdout.clear();
    // The NUL counts in the result but does not reach _putchar: 'x', '=', '5', NUL, '|' and the
    // newline make 6, while the collected text has 5 characters.
    EXPECT_EQ(print("x=%d%c|\n", 5, '\0'), 6);
    EXPECT_EQ(g_stdout, "x=5|\n");
}

TEST(PrintInteger, FlagsWidthPrecision) {
    struct Case {
        const char* format;
        // Every row passes an int, also to the unsigned conversions, which read the same bits: -1
        // comes out as 4294967295 with "%u".
        int value;
        const char* expected;
        bool like_libc;
    };
    // Width covers sign and prefix, so "%#06x" of 1 has room for three zeros after "0x" and its
    // digit comes last. A precision switches the "0" flag off: "%05.3d" of 7 is "007" padded with
    // two blanks. The short lengths keep only the low bits: 300 - 256 = 44 for "%hhd", and 70000 -
    // 65536 = 4464 for "%hd". A zero value gets no "0x" or "0b".
    const Case cases[] = {
        {"%d", 0, "0", kLikeLibc},
        {"%d", INT_MIN, "-2147483648", kLikeLibc},
        {"%i", INT_MAX, "2147483647", kLikeLibc},
        {"%u", -1, "4294967295", kLikeLibc},
        {"%5d", -42, "  -42", kLikeLibc},
        {"%-5d", -42, "-42  ", kLikeLibc},
        {"%05d", -42, "-0042", kLikeLibc},
        {"%-05d", -42, "-42  ", kLikeLibc},
        {"%+d", 5, "+5", kLikeLibc},
        {"% d", 5, " 5", kLikeLibc},
        {"%+ d", 5, "+5", kLikeLibc},
        {"% 05d", 42, " 0042", kLikeLibc},
        {"%+05d", 42, "+0042", kLikeLibc},
        {"%+u", 5, "5", kLikeLibc},
        {"% x", 5, "5", kLikeLibc},
        {"%#d", 5, "5", kLikeLibc},
        {"%x", 255, "ff", kLikeLibc},
        {"%X", 255, "FF", kLikeLibc},
        {"%#x", 255, "0xff", kLikeLibc},
        {"%#X", 255, "0XFF", kLikeLibc},
        {"%#06x", 1, "0x0001", kLikeLibc},
        {"%#4x", 0xABCD, "0xabcd", kLikeLibc},
        {"%#8x", 0xAB, "    0xab", kLikeLibc},
        {"%#-8x", 0xAB, "0xab    ", kLikeLibc},
        {"%#.3x", 1, "0x001", kLikeLibc},
        {"%#x", 0, "0", kLikeLibc},
        {"%o", 8, "10", kLikeLibc},
        {"%#o", 8, "010", kLikeLibc},
        {"%#08o", 8, "00000010", kLikeLibc},
        {"%.0d", 0, "", kLikeLibc},
        {"%.0x", 0, "", kLikeLibc},
        {"%5.0d", 0, "     ", kLikeLibc},
        {"%.1d", 0, "0", kLikeLibc},
        {"%.3d", 0, "000", kLikeLibc},
        {"%.3d", 7, "007", kLikeLibc},
        {"%-.3d", 7, "007", kLikeLibc},
        {"%-5.3d", 7, "007  ", kLikeLibc},
        {"%05.3d", 7, "  007", kLikeLibc},
        {"%.3d", -7, "-007", kLikeLibc},
        {"%40d", 5, "                                       5", kLikeLibc},
        {"%hhd", 300, "44", kLikeLibc},
        {"%hhd", 0x80, "-128", kLikeLibc},
        {"%hhu", -1, "255", kLikeLibc},
        {"%hd", 70000, "4464", kLikeLibc},
        {"%hu", -1, "65535", kLikeLibc},
        {"%hx", 0x12345, "2345", kLikeLibc},
        {"%b", 5, "101", kOwn},
        {"%#b", 5, "0b101", kOwn},
        {"%#010b", 5, "0b00000101", kOwn},
        {"%#b", 0, "0", kOwn},
        {"%#.0o", 0, "", kOwn},      // "#" is dropped for 0; C keeps one "0"
        {"%#.3o", 8, "0010", kOwn},  // the prefix always goes in front
        // Zeros and prefixes beyond 32 characters are all there, the sign too.
        {"%040d", 5, "0000000000000000000000000000000000000005", kLikeLibc},
        {"%.40d", 5, "0000000000000000000000000000000000000005", kLikeLibc},
        {"%.35d", -5, "-00000000000000000000000000000000005", kLikeLibc},
        {"%+040d", 5, "+000000000000000000000000000000000000005", kLikeLibc},
        {"%#040x", 255, "0x000000000000000000000000000000000000ff", kLikeLibc},
        {"%-40.35d|", -5, "-00000000000000000000000000000000005    |", kLikeLibc},
        {"%#.34b", 5, "0b0000000000000000000000000000000101", kOwn},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
        if (c.like_libc) {
            EXPECT_EQ(libc(c.format, c.value), c.expected) << c.format << " (libc)";
        }
    }
}

TEST(PrintInteger, SixtyFourBit) {
    struct Case {
        const char* format;
        long long value;
        const char* expected;
        bool like_libc;
    };
    // The large values go past 32 bits, so a digit loop or a digit buffer made for 32 would fail
    // here. In octal, 64 bits take 21 digits of three bits and one leading digit for the last bit,
    // hence the 1 before the sevens. "%+025lld" fills its 25 places with the sign, 14 zeros and 10
    // digits.
    const Case cases[] = {
        {"%lld", LLONG_MIN, "-9223372036854775808", kLikeLibc},
        {"%lld", LLONG_MAX, "9223372036854775807", kLikeLibc},
        {"%llu", -1, "18446744073709551615", kLikeLibc},
        {"%llx", 0x123456789ABCDEFll, "123456789abcdef", kLikeLibc},
        {"%#llX", 0x123456789ABCDEFll, "0X123456789ABCDEF", kLikeLibc},
        {"%llo", -1, "1777777777777777777777", kLikeLibc},
        {"%+025lld", 4294967296ll, "+000000000000004294967296", kLikeLibc},
        {"%-22lld|", -4294967296ll, "-4294967296           |", kLikeLibc},
        {"%jd", LLONG_MIN, "-9223372036854775808", kLikeLibc},
        {"%llb", 0x80000001ll, "10000000000000000000000000000001", kOwn},
        // Every one of up to 64 binary digits.
        {"%llb", 0x180000001ll, "110000000000000000000000000000001", kOwn},
        {"%llb", -1, "1111111111111111111111111111111111111111111111111111111111111111", kOwn},
        {"%#llb", LLONG_MIN, "0b1000000000000000000000000000000000000000000000000000000000000000", kOwn},
        {"%.70llo", 1ll, "0000000000000000000000000000000000000000000000000000000000000000000001", kLikeLibc},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
        if (c.like_libc) {
            EXPECT_EQ(libc(c.format, c.value), c.expected) << c.format << " (libc)";
        }
    }
}

// Literal formats here so that -Wformat checks the argument types: the engine
// must read each argument at its own C width or the later ones go wrong.
TEST(PrintInteger, LengthsReadTheirOwnArgumentType) {
    char buf[128];
    // The signed char and the short arrive as int through the variadic call and are narrowed by
    // the engine. 4000000000 is above the signed 32-bit range but fits an unsigned long of 32
    // bits, so the line holds for either size of long. The final 9 comes out right only if every
    // argument before it was read at its proper width.
    snprintf_(buf, sizeof buf, "%hhd|%hd|%ld|%lu|%lld|%zu|%td|%jd|%d", static_cast<signed char>(-1),
              static_cast<short>(-2), -3L, 4000000000UL, -5LL, static_cast<size_t>(6),
              static_cast<ptrdiff_t>(-7), static_cast<intmax_t>(-8), 9);
    EXPECT_STREQ(buf, "-1|-2|-3|4000000000|-5|6|-7|-8|9");

    // The reverse signs of "z" and "t": a signed size and an unsigned pointer difference.
    snprintf_(buf, sizeof buf, "%zd|%tu|%lx", static_cast<ssize_t>(-1), static_cast<ptrdiff_t>(3), 0xABUL);
    EXPECT_STREQ(buf, "-1|3|ab");
}

TEST(PrintInteger, HostLongKeepsItsFullWidth) {
    // The values below need more than 32 bits, so they make sense only with a 64-bit long.
    if (sizeof(long) != 8) GTEST_SKIP() << "long is 32-bit here";
    char buf[64];
    // Cut to 32 bits, -4294967296 and 2 to the power of 40 would both print as 0, so a lost upper
    // half cannot go unnoticed.
    snprintf_(buf, sizeof buf, "%lx|%ld|%zu", 0x123456789UL, -4294967296L, static_cast<size_t>(1) << 40);
    EXPECT_STREQ(buf, "123456789|-4294967296|1099511627776");
}

TEST(PrintInteger, WidthAndPrecisionFromArguments) {
    struct Case {
        const char* format;
        int star;
        int value;
        const char* expected;
        bool like_libc;
    };
    // The star is passed ahead of the value. A negative width means left alignment in a field of
    // its absolute size, so -5 with 42 gives "42" and three blanks, and a "-" flag in the format
    // changes nothing more.
    const Case cases[] = {
        {"%*d", 5, 42, "   42", kLikeLibc},
        {"%*d", -5, 42, "42   ", kLikeLibc},
        {"%-*d", -5, 42, "42   ", kLikeLibc},
        {"%0*d", 5, -4, "-0004", kLikeLibc},
        {"%.*d", 3, 7, "007", kLikeLibc},
        {"%.*d", 0, 0, "", kLikeLibc},
        {"%.*d", -1, 0, "", kOwn},  // a negative precision counts as 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmt(c.format, c.star, c.value), c.expected) << c.format << " " << c.star;
        if (c.like_libc) {
            EXPECT_EQ(libc(c.format, c.star, c.value), c.expected) << c.format << " " << c.star << " (libc)";
        }
    }
}

// A field the output cannot hold is an error at once, as in the C library,
// instead of billions of characters; what came before it is kept.
TEST(PrintFormat, FieldsBeyondAnyOutputFail) {
    struct Case {
        const char* format;
        int star;
        bool libc_refuses_at_once;  // the C library pads for seconds before it fails on the others
    };
    // The limit is what an int result can hold. INT_MIN has no positive int counterpart, and
    // 2147483648 is one above INT_MAX. INT_MAX - 1 would fit by itself, but the "ab" in front adds
    // 2 and takes the total one past INT_MAX.
    const Case cases[] = {
        {"ab%*d", INT_MIN, false},      {"ab%2147483648d", 0, true},   {"ab%.2147483648d", 0, true},
        {"ab%.*d", INT_MAX - 1, false}, {"ab%*s", INT_MAX - 1, false}, {"ab%99999999999s", 0, true},
        {"ab%.2147483648s", 0, true},
    };
    for (const Case& c : cases) {
        char buf[16];
        // The fill leaves no NUL in the buffer, so the comparison with "ab" passes only if the
        // engine ends the text itself even when it fails.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(engine_result(buf, sizeof buf, c.format, c.star, "x"), -1) << c.format;
        EXPECT_STREQ(buf, "ab") << c.format;
        if (c.libc_refuses_at_once) {
            // Size 0 and a null buffer: only the library's result matters here, not its text.
            EXPECT_EQ(libc_result(nullptr, 0, c.format, c.star, "x"), -1) << c.format << " (libc)";
        }
    }
    // A large field that fits still works; a string's precision only limits.
    EXPECT_EQ(snprintf_(nullptr, 0, "%*d", 1000000, 5), 1000000);
    // INT_MAX is accepted as the precision of a string because it adds no padding: "ab" and "x"
    // make 3. The same precision on a number would ask for that many digits.
    EXPECT_EQ(snprintf_(nullptr, 0, "ab%.*s", INT_MAX, "x"), 3);
}

TEST(PrintFloat, FixedExponentialGeneral) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* format;
        double value;
        const char* expected;
        bool like_libc;
    };
    // Halves such as 0.25 and 0.375 are exact in binary, so they are true ties and go to the even
    // digit: 0.2 and 0.38. Plain "%f" still writes 1e9 in full but changes to the exponential form
    // at 2.5e9. In the engine's "%g", a given precision counts significant digits, "%.3G" of 1e-5
    // being 1.00E-05, while without one the exponential form has six fraction digits. Infinity and
    // nan are padded with blanks, also under the "0" flag.
    const Case cases[] = {
        {"%f", 3.14159, "3.141590", kLikeLibc},
        {"%F", 0.0, "0.000000", kLikeLibc},
        {"%f", -1.25, "-1.250000", kLikeLibc},
        {"%.0f", 0.5, "0", kLikeLibc},
        {"%.0f", 1.5, "2", kLikeLibc},
        {"%.0f", 2.5, "2", kLikeLibc},
        {"%.0f", 9.7, "10", kLikeLibc},
        {"%.0f", 3.0, "3", kLikeLibc},
        {"%.1f", 0.25, "0.2", kLikeLibc},
        {"%.1f", 0.75, "0.8", kLikeLibc},
        {"%.2f", 0.125, "0.12", kLikeLibc},
        {"%.2f", 0.375, "0.38", kLikeLibc},
        {"%.2f", 9.999, "10.00", kLikeLibc},
        {"%.2f", -0.001, "-0.00", kLikeLibc},
        {"%8.3f", -3.14159, "  -3.142", kLikeLibc},
        {"%-8.2f", 1.5, "1.50    ", kLikeLibc},
        {"%08.2f", -1.5, "-0001.50", kLikeLibc},
        {"%+.1f", 2.0, "+2.0", kLikeLibc},
        {"% .1f", 2.0, " 2.0", kLikeLibc},
        {"%f", 1e9, "1000000000.000000", kLikeLibc},
        {"%.9f", 0.5, "0.500000000", kLikeLibc},
        {"%.12f", 0.5, "0.500000000000", kLikeLibc},
        {"%.12f", 1.0 / 3.0, "0.333333333000", kOwn},  // 9 computed digits, then zeros
        {"%.40f", 1.5, "1.5000000000000000000000000000000000000000", kLikeLibc},
        {"%045.35f", -2.25, "-00000002.25000000000000000000000000000000000", kLikeLibc},
        {"%-45.35f|", 2.25, "2.25000000000000000000000000000000000        |", kLikeLibc},
        {"%f", 2.5e9, "2.500000e+09", kOwn},
        {"%.2f", -2.5e9, "-2.50e+09", kOwn},
        {"%#.0f", 3.0, "3", kOwn},  // no decimal point without fraction digits
        {"%5.1f", nan, "  nan", kLikeLibc},
        {"%f", inf, "inf", kLikeLibc},
        {"%+f", inf, "+inf", kLikeLibc},
        {"%f", -inf, "-inf", kLikeLibc},
        {"%05f", inf, "  inf", kLikeLibc},
        {"%-6f|", -inf, "-inf  |", kLikeLibc},
        {"%e", 12345.678, "1.234568e+04", kLikeLibc},
        {"%E", 0.000123, "1.230000E-04", kLikeLibc},
        {"%e", 0.0, "0.000000e+00", kLikeLibc},
        {"%e", 1.0, "1.000000e+00", kLikeLibc},
        {"%e", 1000.0, "1.000000e+03", kLikeLibc},
        {"%e", 0.001, "1.000000e-03", kLikeLibc},
        {"%.2e", 9.999, "1.00e+01", kLikeLibc},
        {"%.0e", 5e-7, "5e-07", kLikeLibc},
        {"%e", 1e100, "1.000000e+100", kLikeLibc},
        {"%e", -1e-100, "-1.000000e-100", kLikeLibc},
        {"%e", 1.7976931348623157e308, "1.797693e+308", kLikeLibc},
        {"%e", 2.2250738585072014e-308, "2.225074e-308", kLikeLibc},
        {"%e", 4.9406564584124654e-324, "4.940656e-324", kLikeLibc},
        {"%12.3e", 1234.56, "   1.235e+03", kLikeLibc},
        {"%-12.2e|", 1234.56, "1.23e+03    |", kLikeLibc},
        {"%012.2e", -1234.56, "-0001.23e+03", kLikeLibc},
        {"%+e", 1.0, "+1.000000e+00", kLikeLibc},
        {"%e", inf, "inf", kLikeLibc},
        {"%g", 3.0, "3", kLikeLibc},
        {"%g", -42.0, "-42", kLikeLibc},
        {"%5g", 7.0, "    7", kLikeLibc},
        {"%g", 0.0, "0", kLikeLibc},
        {"%g", 3.14159, "3.14159", kLikeLibc},
        {"%g", 123.456, "123.456", kLikeLibc},
        {"%.3g", 3.14159, "3.14", kLikeLibc},
        {"%.3g", 1234567.5, "1.23e+06", kLikeLibc},
        {"%G", 0.0001234, "0.000123400", kOwn},  // trailing zeros are kept
        {"%g", 0.5, "0.500000", kOwn},
        {"%g", 1e10, "10000000000", kOwn},  // integral values print as integers
        {"%g", 1e19, "10000000000000000000", kOwn},
        {"%g", 1.5e20, "1.500000e+20", kOwn},
        {"%g", 1234567.5, "1.234568e+06", kOwn},
        {"%g", 0.000099999, "9.999900e-05", kOwn},
        {"%.2g", 0.0001, "0.00010", kOwn},
        {"%.3G", 1e-5, "1.00E-05", kOwn},
        {"%g", nan, "nan", kLikeLibc},
    };
    for (const Case& c : cases) {
        // The value is part of the message because many rows share a format such as "%g".
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format << " " << c.value;
        if (c.like_libc) {
            EXPECT_EQ(libc(c.format, c.value), c.expected) << c.format << " (libc)";
        }
    }
}

TEST(PrintText, CharactersAndStrings) {
    struct CharCase {
        const char* format;
        char value;
        const char* expected;
    };
    // These tables have no column for the C library: every row must match on both sides. That
    // includes "%03c", which C leaves undefined and which is expected to pad with blanks.
    const CharCase chars[] = {
        {"%c", 'A', "A"},
        {"%3c", 'A', "  A"},
        {"%-3c|", 'A', "A  |"},
        {"%03c", 'A', "  A"},
    };
    for (const CharCase& c : chars) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
        EXPECT_EQ(libc(c.format, c.value), c.expected) << c.format << " (libc)";
    }

    struct StringCase {
        const char* format;
        const char* value;
        const char* expected;
    };
    // The precision cuts first and the width pads afterwards: "%7.2s" takes "ab" from "abc" and
    // puts five blanks in front. A null string prints as "(null)", which the C library is expected
    // to do as well.
    const StringCase strings[] = {
        {"%s", "hello", "hello"},     {"%.3s", "hello", "hel"},
        {"%.9s", "hi", "hi"},         {"%7s", "abc", "    abc"},
        {"%-7s|", "abc", "abc    |"}, {"%.0s", "abc", ""},
        {"%7.2s", "abc", "     ab"},  {"%s", "", ""},
        {"%s", nullptr, "(null)"},
    };
    for (const StringCase& c : strings) {
        EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
        EXPECT_EQ(libc(c.format, c.value), c.expected) << c.format << " (libc)";
    }
}

TEST(PrintPointer, EightUppercaseDigitsAtLeast) {
    struct Case {
        const char* format;
        uintptr_t value;
        const char* expected;
    };
    // The digits are filled with zeros to eight, with no "0x", and flags and width change nothing.
    // There is no comparison with the C library because C leaves the form of "%p" to each
    // implementation.
    const Case cases[] = {
        {"%p", 0x1234, "00001234"},     {"%p", 0, "00000000"},
        {"%p", 0xDEADBEEF, "DEADBEEF"}, {"%20p", 0xab, "000000AB"},  // width is not used
        {"%-#p|", 0xab, "000000AB|"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmt(c.format, reinterpret_cast<void*>(c.value)), c.expected) << c.format;
    }
    // Eight is a minimum and not a limit: a wider address keeps all of its digits, here 11, with
    // no zeros added.
    if (sizeof(void*) == 8) {
        EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(static_cast<uintptr_t>(0x123456789ABull))),
                  "123456789AB");
    }

    // A real pointer reads back as itself.
    int local = 0;
    char buf[32];
    snprintf_(buf, sizeof buf, "%p", static_cast<void*>(&local));
    EXPECT_GE(strlen(buf), 8u);
    // The whole text must consist of uppercase hexadecimal digits. An "0x" in front would fail,
    // since 'x' is not in the set.
    EXPECT_EQ(strspn(buf, "0123456789ABCDEF"), strlen(buf));
    EXPECT_EQ(strtoull(buf, nullptr, 16), reinterpret_cast<uintptr_t>(&local));
}

TEST(PrintFormat, UnknownConversionsAndEnds) {
    struct Case {
        const char* format;
        const char* expected;
    };
    // Each format gets the argument 5: an unknown letter must not take it.
    const Case cases[] = {
        {"%k%d", "k5"},    {"%n%d", "n5"},    {"%Lf%d", "Lf5"},  {"%q%d", "q5"},
        {"%%%d", "%5"},    {"%5%%d", "%5"},   {"100%%", "100%"}, {"abc%", "abc"},
        {"abc%-5", "abc"}, {"abc%5.", "abc"}, {"abc%ll", "abc"}, {"", ""},
    };
    // After an unknown letter the engine prints that letter and goes on with plain text: in
    // "%Lf%d" the 'L' is unknown, the 'f' is copied, and the 5 is left for "%d". "%5%" prints one
    // percent sign without padding. A format that ends inside a conversion prints nothing for it,
    // and fmt checks that the returned length agrees.
    for (const Case& c : cases) EXPECT_EQ(fmt(c.format, 5), c.expected) << c.format;
}
