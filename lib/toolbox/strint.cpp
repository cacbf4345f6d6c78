/*
 * Parses integers of several widths through one shared routine. Each entry point hands its type's
 * limits to parse_to, which calls parse to build a 64-bit magnitude with a separate sign. The
 * range is checked there digit by digit, so the later cut to the target type loses nothing.
 */
#include "strint.h"

namespace {

// The largest magnitude of a negative value (0: no sign allowed) and the largest positive value.
struct Limits {
    uint64_t negative;
    uint64_t positive;
};

struct Parsed {
    uint64_t magnitude;
    bool negative;
    const char* end;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_sign(char c) {
    return c == '+' || c == '-';
}

// 0-35, or 36 for a character that is no digit in any base.
uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 10);
    return 36;
}

// Skips a prefix and returns the base it implies; *zero_only marks a lone "0".
uint32_t skip_prefix(const char** p, bool* zero_only) {
    *zero_only = false;
    if ((*p)[0] != '0') return 10;
    // The first character is '0', so this read reaches the terminator at worst, which matches
    // neither letter.
    const char letter = static_cast<char>((*p)[1] | 0x20);  // lowercase
    if (letter == 'x' || letter == 'b') {
        *p += 2;
        return letter == 'x' ? 16 : 2;
    }
    *p += 1;
    *zero_only = true;
    // The 0 is already consumed, so "08" in base 0 succeeds with value 0 and end at the 8.
    return 8;
}

StrintParseError parse(const char* str, uint8_t base, Limits limits, Parsed* out) {
    if (!str || base == 1 || base > 36) return StrintParseAbsentError;
    const char* p = str;
    while (is_space(*p)) ++p;

    bool negative = false;
    if (is_sign(*p)) {
        negative = *p++ == '-';
        if (is_sign(*p)) return StrintParseSignError;
        // Even "-0" is refused for an unsigned type.
        if (negative && limits.negative == 0) return StrintParseSignError;
    }

    bool zero_only = false;
    // Needed with an explicit base too, because it moves p past the prefix.
    const uint32_t inferred = skip_prefix(&p, &zero_only);
    const uint64_t radix = base ? base : inferred;
    const uint64_t limit = negative ? limits.negative : limits.positive;

    uint64_t value = 0;
    bool any_digit = false;
    for (uint32_t digit = digit_value(*p); digit < radix; digit = digit_value(*++p)) {
        // The division is tested first so that the product cannot wrap. For "256" with limit 255,
        // value 25 passes it, then 250 > 255 - 6 reports the overflow. The smallest limit, 127,
        // exceeds the largest digit, 35, so limit - digit cannot wrap either.
        if (value > limit / radix || value * radix > limit - digit) return StrintParseOverflowError;
        value = value * radix + digit;
        any_digit = true;
    }
    // A bare "0x" fails here, while a lone "0" passes although its digit was skipped as a prefix.
    if (!any_digit && !zero_only) return StrintParseAbsentError;

    *out = {value, negative, p};
    return StrintParseNoError;
}

// Runs the parser and stores the result, cut to T, only on success.
template <typename T>
StrintParseError parse_to(const char* str, char** end, T* value, uint8_t base, Limits limits) {
    Parsed parsed = {};
    const StrintParseError error = parse(str, base, limits, &parsed);
    if (error != StrintParseNoError) return error;
    if (end) *end = const_cast<char*>(parsed.end);
    if (value) {
        // For "-128", 0 - 0x80 wraps to a value whose low byte is 0x80, which is -128 as int8_t.
        const uint64_t bits = parsed.negative ? 0 - parsed.magnitude : parsed.magnitude;
        *value = static_cast<T>(bits);
    }
    return StrintParseNoError;
}

}  // namespace

extern "C" {

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* value, uint8_t base) {
    return parse_to(str, end, value, base, {0, UINT32_MAX});
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* value, uint8_t base) {
    // The negative limit is one larger than the positive, so INT32_MIN parses.
    return parse_to(str, end, value, base, {UINT64_C(0x80000000), INT32_MAX});
}

StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* value, uint8_t base) {
    return parse_to(str, end, value, base, {0, UINT16_MAX});
}

StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* value, uint8_t base) {
    return parse_to(str, end, value, base, {0, UINT8_MAX});
}

StrintParseError strint_to_int8(const char* str, char** end, int8_t* value, uint8_t base) {
    return parse_to(str, end, value, base, {0x80, INT8_MAX});
}

}  // extern "C"
