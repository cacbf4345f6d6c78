// The engine against the host C library over many random formats, with a
// fixed seed so a failure repeats. Only the integer, character, string and
// fixed-point conversions are compared (the C library is no oracle for the
// engine's own exponential and general forms, "%b" or "%p"), and the rows of
// kIntendedDifferences are left out: there the engine differs on purpose.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "printf_tiny.h"

namespace {

struct Conversion {
    std::string flags;
    int width_kind;  // 0 none, 1 digits, 2 "*"
    int width;
    int precision_kind;  // 0 none, 1 ".", 2 ".digits", 3 ".*"
    int precision;
    std::string length;
    char letter;
};

bool has_flag(const Conversion& c, char flag) {
    return c.flags.find(flag) != std::string::npos;
}

// Where the engine differs from C by design; each row says why.
struct IntendedDifference {
    const char* reason;
    bool (*applies)(const Conversion&);
};

const IntendedDifference kIntendedDifferences[] = {
    {"a negative \"*\" precision counts as 0, C takes it as omitted",
     [](const Conversion& c) { return c.precision_kind == 3 && c.precision < 0; }},
    {"\"#\" with \"o\" always puts a 0 in front, C only makes the first digit one",
     [](const Conversion& c) { return c.letter == 'o' && has_flag(c, '#') && c.precision_kind != 0; }},
    {"\"#\" with \"f\" keeps no point when there are no fraction digits",
     [](const Conversion& c) { return c.letter == 'f' && has_flag(c, '#'); }},
    {"\"0\" with \"c\" and \"s\" is undefined in C; the engine pads with blanks",
     [](const Conversion& c) { return (c.letter == 'c' || c.letter == 's') && has_flag(c, '0'); }},
};

bool intended_difference(const Conversion& c) {
    for (const IntendedDifference& d : kIntendedDifferences) {
        if (d.applies(c)) return true;
    }
    return false;
}

std::string spec_text(const Conversion& c) {
    std::string s = "%" + c.flags;
    if (c.width_kind == 1) s += std::to_string(c.width);
    if (c.width_kind == 2) s += "*";
    if (c.precision_kind == 1) s += ".";
    if (c.precision_kind == 2) s += "." + std::to_string(c.precision);
    if (c.precision_kind == 3) s += ".*";
    return s + c.length + c.letter;
}

struct Result {
    int n;
    std::string text;
};

// The formats are built at run time from the table of conversions: that is the point of the test, so the
// warning for a format that is not a literal does not apply to these two.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
Result engine(size_t size, const char* format, ...) {
    std::string buf(size + 1, '\x7f');
    va_list va;
    va_start(va, format);
    const int n = vsnprintf_(size ? &buf[0] : nullptr, size, format, va);
    va_end(va);
    return {n, buf};
}

Result libc(size_t size, const char* format, ...) {
    std::string buf(size + 1, '\x7f');
    va_list va;
    va_start(va, format);
    const int n = vsnprintf(size ? &buf[0] : nullptr, size, format, va);
    va_end(va);
    return {n, buf};
}
#pragma GCC diagnostic pop

// Calls both with the "*" arguments the conversion takes, then the value.
template <typename T>
void compare(const Conversion& c, const std::string& format, size_t size, T value, int* compared) {
    Result a, b;
    const char* f = format.c_str();
    const bool w = c.width_kind == 2, p = c.precision_kind == 3;
    if (w && p) {
        a = engine(size, f, c.width, c.precision, value);
        b = libc(size, f, c.width, c.precision, value);
    } else if (w || p) {
        const int star = w ? c.width : c.precision;
        a = engine(size, f, star, value);
        b = libc(size, f, star, value);
    } else {
        a = engine(size, f, value);
        b = libc(size, f, value);
    }
    ++*compared;
    ASSERT_EQ(a.n, b.n) << "\"" << format << "\" size " << size;
    ASSERT_EQ(a.text, b.text) << "\"" << format << "\" size " << size;
}

}  // namespace

TEST(PrintDifferential, AgreesWithTheCLibraryOnRandomFormats) {
    std::mt19937_64 rng(20240611);
    auto pick = [&](uint64_t n) { return static_cast<int>(rng() % n); };
    const char* const lengths_integer[] = {"", "", "hh", "h", "l", "ll", "j", "z", "t"};
    const char letters[] = {'d', 'i', 'u', 'x', 'X', 'o', 'c', 's', 'f'};
    const char* const strings[] = {"", "a", "kelu", "Hello, world",
                                   "0123456789abcdefghijklmnopqrstuvwxyz-0123"};
    int compared = 0;
    int skipped = 0;

    for (int round = 0; round < 100000; ++round) {
        Conversion c;
        for (char flag : std::string("-+ #0")) {
            if (pick(4) == 0) c.flags += flag;
        }
        c.width_kind = pick(3);
        c.width = c.width_kind == 2 ? pick(121) - 60 : pick(61);
        c.precision_kind = pick(4);
        c.precision = c.precision_kind == 3 ? pick(86) - 10 : pick(76);
        c.letter = letters[pick(sizeof letters)];
        const bool integer = c.letter != 'c' && c.letter != 's' && c.letter != 'f';
        c.length = integer ? lengths_integer[pick(9)] : "";
        if (intended_difference(c)) {
            ++skipped;
            continue;
        }
        const std::string format = "<" + spec_text(c) + ">";
        // Mostly room to spare; sometimes a cut, down to no buffer at all.
        const size_t size = pick(8) == 0 ? static_cast<size_t>(pick(40)) : 512;
        // Random magnitudes: every bit length is as likely.
        const uint64_t bits = rng() >> pick(64);
        const bool is_signed = c.letter == 'd' || c.letter == 'i';
        const std::string& len = c.length;

        if (c.letter == 'c') {
            compare(c, format, size, 32 + pick(95), &compared);
        } else if (c.letter == 's') {
            compare(c, format, size, strings[pick(5)], &compared);
        } else if (c.letter == 'f') {
            // Multiples of 1/256 below 2^20: every decimal digit is exact,
            // so both sides must agree to the last one at any precision.
            const double value =
                static_cast<double>(static_cast<int64_t>(rng() % (1u << 28)) - (1 << 27)) / 256.0;
            compare(c, format, size, value, &compared);
        } else if (len == "" || len == "hh" || len == "h") {
            if (is_signed) {
                compare(c, format, size, static_cast<int>(bits), &compared);
            } else {
                compare(c, format, size, static_cast<unsigned>(bits), &compared);
            }
        } else if (len == "l") {
            if (is_signed) {
                compare(c, format, size, static_cast<long>(bits), &compared);
            } else {
                compare(c, format, size, static_cast<unsigned long>(bits), &compared);
            }
        } else if (len == "ll") {
            if (is_signed) {
                compare(c, format, size, static_cast<long long>(bits), &compared);
            } else {
                compare(c, format, size, static_cast<unsigned long long>(bits), &compared);
            }
        } else if (len == "j") {
            if (is_signed) {
                compare(c, format, size, static_cast<intmax_t>(bits), &compared);
            } else {
                compare(c, format, size, static_cast<uintmax_t>(bits), &compared);
            }
        } else if (len == "z") {
            if (is_signed) {
                compare(c, format, size, static_cast<ssize_t>(bits), &compared);
            } else {
                compare(c, format, size, static_cast<size_t>(bits), &compared);
            }
        } else {
            compare(c, format, size, static_cast<ptrdiff_t>(bits), &compared);
        }
        if (HasFatalFailure()) return;
    }
    // Most formats must have been compared, or the table hides the engine.
    EXPECT_GT(compared, 4 * skipped) << compared << " compared, " << skipped << " left out";
}
