#include "printf_tiny.h"

#include <float.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

namespace {

// The digits of one number, built right to left: 64 binary digits at most.
// Zeros, prefix and sign are counted, not stored, so nothing is ever cut.
constexpr size_t kNumberBufferSize = 64;
constexpr uint32_t kDefaultFloatPrecision = 6;
// Fraction digits computed from the value; further requested digits print as zeros.
constexpr uint32_t kMaxFloatPrecision = 9;
// Beyond this magnitude the 32-bit whole part would overflow: use exponential form.
constexpr double kFixedLimit = 1e9;
// Width and precision digits saturate here, above what any output can hold,
// so the field check refuses them.
constexpr uint32_t kMaxFieldSize = 0x80000000u;
// The count is an int: no output may grow beyond it.
constexpr size_t kMaxOutput = INT_MAX;

constexpr double kPow10[kMaxFloatPrecision + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

enum : uint32_t {
    kFlagZeroPad = 1u << 0,
    kFlagLeft = 1u << 1,
    kFlagPlus = 1u << 2,
    kFlagSpace = 1u << 3,
    kFlagHash = 1u << 4,
    kFlagUppercase = 1u << 5,
    kFlagPrecision = 1u << 6,
};

enum class Length { kInt, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrdiff };

struct Spec {
    uint32_t flags;
    uint32_t width;
    uint32_t precision;
    Length length;
};

// Where the characters go and how many have been produced so far.
struct Sink {
    PrintOutFunction out;
    char* buffer;
    size_t index;
    size_t maxlen;
};

void put(Sink& sink, char c) {
    sink.out(c, sink.buffer, sink.index++, sink.maxlen);
}

// A run of characters: into a buffer at once (what fits of it, as character by character), through the
// sink's function one at a time otherwise. Long strings and literal text are most of a log line.
void put_run(Sink& sink, const char* text, size_t len) {
    if (sink.out == _out_buffer) {
        if (sink.index < sink.maxlen) {
            const size_t room = sink.maxlen - sink.index;
            memcpy(sink.buffer + sink.index, text, len < room ? len : room);
        }
        sink.index += len;
        return;
    }
    for (size_t i = 0; i < len; ++i) put(sink, text[i]);
}

void pad(Sink& sink, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) put(sink, ' ');
}

// Writes buf (built backwards) with blank padding to the width.
void _out_rev(Sink& sink, const char* buf, size_t len, uint32_t width, uint32_t flags) {
    const size_t start = sink.index;
    if (!(flags & (kFlagLeft | kFlagZeroPad))) pad(sink, len, width);
    while (len) put(sink, buf[--len]);
    if (flags & kFlagLeft) pad(sink, sink.index - start, width);
}

void put_zeros(Sink& sink, size_t count) {
    for (size_t i = 0; i < count; ++i) put(sink, '0');
}

char sign_of(bool negative, uint32_t flags) {
    if (negative) return '-';
    if (flags & kFlagPlus) return '+';
    if (flags & kFlagSpace) return ' ';
    return '\0';
}

// Zeros that the "0" flag adds so that `body` characters and the sign fill
// the width.
size_t width_zeros(size_t body, bool negative, uint32_t width, uint32_t flags) {
    if (!(flags & kFlagZeroPad) || (flags & kFlagLeft)) return 0;
    const size_t target = (width && sign_of(negative, flags)) ? width - 1u : width;
    return target > body ? target - body : 0;
}

const char* prefix_of(uint32_t base, uint32_t flags) {
    switch (base) {
        case 16:
            return (flags & kFlagUppercase) ? "0X" : "0x";
        case 2:
            return "0b";
        case 8:
            return "0";
        default:
            return "";
    }
}

// A number as sign, "#" prefix, zeros and digits (built backwards in buf),
// padded with blanks to the width. Zeros reach the precision; with the "0"
// flag they reach the width, one fewer for a sign, and the prefix takes the
// place of as many of those as it has characters.
void _ntoa_format(Sink& sink, const char* buf, size_t len, bool negative, uint32_t base, const Spec& spec) {
    const size_t precision_zeros = spec.precision > len ? spec.precision - len : 0;
    size_t zeros = width_zeros(len + precision_zeros, negative, spec.width, spec.flags);
    const char* prefix = (spec.flags & kFlagHash) ? prefix_of(base, spec.flags) : "";
    const size_t prefix_len = strlen(prefix);
    zeros -= zeros < prefix_len ? zeros : prefix_len;
    zeros += precision_zeros;
    const char sign = sign_of(negative, spec.flags);
    const size_t total = (sign ? 1u : 0u) + prefix_len + zeros + len;

    if (!(spec.flags & kFlagLeft)) pad(sink, total, spec.width);
    if (sign) put(sink, sign);
    for (size_t i = 0; i < prefix_len; ++i) put(sink, prefix[i]);
    put_zeros(sink, zeros);
    for (size_t i = len; i > 0; --i) put(sink, buf[i - 1]);
    if (spec.flags & kFlagLeft) pad(sink, total, spec.width);
}

template <typename T>
void ntoa(Sink& sink, T value, bool negative, uint32_t base, Spec spec) {
    char buf[kNumberBufferSize];
    size_t len = 0;
    if (value == 0) spec.flags &= ~kFlagHash;
    if (!(spec.flags & kFlagPrecision) || value != 0) {
        const char letter = (spec.flags & kFlagUppercase) ? 'A' : 'a';
        do {
            const uint32_t digit = static_cast<uint32_t>(value % base);
            buf[len++] = static_cast<char>(digit < 10 ? '0' + digit : letter + (digit - 10));
            value /= base;
        } while (value != 0);
    }
    _ntoa_format(sink, buf, len, negative, base, spec);
}

// 32-bit division is native on the chip; 64-bit division is a library call.
void _ntoa_long(Sink& sink, uint32_t value, bool negative, uint32_t base, const Spec& spec) {
    ntoa(sink, value, negative, base, spec);
}

void _ntoa_long_long(Sink& sink, uint64_t value, bool negative, uint32_t base, const Spec& spec) {
    ntoa(sink, value, negative, base, spec);
}

void format_integer(Sink& sink, uint64_t magnitude, bool negative, uint32_t base, const Spec& spec) {
    if (magnitude <= UINT32_MAX) {
        _ntoa_long(sink, static_cast<uint32_t>(magnitude), negative, base, spec);
    } else {
        _ntoa_long_long(sink, magnitude, negative, base, spec);
    }
}

// Reads the argument as the C type its length letter names, so the call is
// ABI-correct whatever the width of long and size_t.
int64_t read_signed(va_list* args, Length length) {
    switch (length) {
        case Length::kChar:
            return static_cast<signed char>(va_arg(*args, int));
        case Length::kShort:
            return static_cast<short>(va_arg(*args, int));
        case Length::kLong:
            return va_arg(*args, long);
        case Length::kLongLong:
            return va_arg(*args, long long);
        case Length::kIntMax:
            return va_arg(*args, intmax_t);
        case Length::kSize:
            return static_cast<ptrdiff_t>(va_arg(*args, size_t));
        case Length::kPtrdiff:
            return va_arg(*args, ptrdiff_t);
        case Length::kInt:
            break;
    }
    return va_arg(*args, int);
}

uint64_t read_unsigned(va_list* args, Length length) {
    switch (length) {
        case Length::kChar:
            return static_cast<unsigned char>(va_arg(*args, unsigned int));
        case Length::kShort:
            return static_cast<unsigned short>(va_arg(*args, unsigned int));
        case Length::kLong:
            return va_arg(*args, unsigned long);
        case Length::kLongLong:
            return va_arg(*args, unsigned long long);
        case Length::kIntMax:
            return va_arg(*args, uintmax_t);
        case Length::kSize:
            return va_arg(*args, size_t);
        case Length::kPtrdiff:
            return static_cast<size_t>(va_arg(*args, ptrdiff_t));
        case Length::kInt:
            break;
    }
    return va_arg(*args, unsigned int);
}

void _etoa(Sink& sink, double value, Spec spec);

bool is_special(double value) {
    return value != value || value > DBL_MAX || value < -DBL_MAX;
}

void out_special(Sink& sink, double value, const Spec& spec) {
    const uint32_t flags = spec.flags & ~kFlagZeroPad;  // "inf" is padded with blanks
    if (value != value) return _out_rev(sink, "nan", 3, spec.width, flags);
    if (value < 0) return _out_rev(sink, "fni-", 4, spec.width, flags);
    if (flags & kFlagPlus) return _out_rev(sink, "fni+", 4, spec.width, flags);
    if (flags & kFlagSpace) return _out_rev(sink, "fni ", 4, spec.width, flags);
    _out_rev(sink, "fni", 3, spec.width, flags);
}

// Rounds value (0 <= value <= 1e9 + 1) to whole and prec fraction digits.
void split_rounded(double value, uint32_t prec, uint32_t* whole, uint32_t* frac) {
    *whole = static_cast<uint32_t>(value);
    if (prec == 0) {
        *frac = 0;
        const double diff = value - *whole;
        if (diff > 0.5 || (diff == 0.5 && (*whole & 1u))) ++*whole;
        return;
    }
    const double scaled = (value - *whole) * kPow10[prec];
    *frac = static_cast<uint32_t>(scaled);
    const double diff = scaled - *frac;
    if (diff > 0.5 || (diff == 0.5 && (*frac == 0 || (*frac & 1u)))) {
        ++*frac;
        if (*frac >= kPow10[prec]) {
            *frac = 0;
            ++*whole;
        }
    }
}

void _ftoa(Sink& sink, double value, Spec spec) {
    if (is_special(value)) return out_special(sink, value, spec);
    if (value > kFixedLimit || value < -kFixedLimit) return _etoa(sink, value, spec);

    const bool negative = value < 0;
    if (negative) value = -value;
    uint32_t prec = (spec.flags & kFlagPrecision) ? spec.precision : kDefaultFloatPrecision;
    const size_t trailing_zeros = prec > kMaxFloatPrecision ? prec - kMaxFloatPrecision : 0;
    if (prec > kMaxFloatPrecision) prec = kMaxFloatPrecision;

    uint32_t whole = 0;
    uint32_t frac = 0;
    split_rounded(value, prec, &whole, &frac);
    // Built backwards: the computed fraction digits, the point, the whole part.
    char buf[kMaxFloatPrecision + 1 + 10];
    size_t len = 0;
    for (uint32_t i = 0; i < prec; ++i) {
        buf[len++] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    if (prec > 0) buf[len++] = '.';
    do {
        buf[len++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);

    const size_t zeros = width_zeros(len + trailing_zeros, negative, spec.width, spec.flags);
    const char sign = sign_of(negative, spec.flags);
    const size_t total = (sign ? 1u : 0u) + zeros + len + trailing_zeros;
    if (!(spec.flags & (kFlagLeft | kFlagZeroPad))) pad(sink, total, spec.width);
    if (sign) put(sink, sign);
    put_zeros(sink, zeros);
    for (size_t i = len; i > 0; --i) put(sink, buf[i - 1]);
    put_zeros(sink, trailing_zeros);
    if (spec.flags & kFlagLeft) pad(sink, total, spec.width);
}

double pow10_of(int n) {
    double result = 1.0;
    double base = 10.0;
    while (n > 0) {
        if (n & 1) result *= base;
        base *= base;
        n >>= 1;
    }
    return result;
}

// value × 10^-exp10 without overflowing the power for subnormal values.
double scale_by_pow10(double value, int exp10) {
    if (exp10 >= 0) return value / pow10_of(exp10);
    if (exp10 < -300) return value * 1e300 * pow10_of(-exp10 - 300);
    return value * pow10_of(-exp10);
}

// Decimal exponent of a positive finite value, and the mantissa in [1, 10).
int decimal_exponent(double value, double* mantissa) {
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof bits);
    int exp2 = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    if (exp2 == -1023) {  // subnormal: normalise first
        const double normal = value * 18446744073709551616.0;
        memcpy(&bits, &normal, sizeof bits);
        exp2 = static_cast<int>((bits >> 52) & 0x7FF) - 1023 - 64;
    }
    bits = (bits & ((UINT64_C(1) << 52) - 1)) | (UINT64_C(1023) << 52);
    double m2 = 0;
    memcpy(&m2, &bits, sizeof m2);  // in [1, 2)
    // log10(2^e × m) ~ (e + m - 1) × log10(2): the chord never overshoots, so
    // the estimate is at most one too small; a single correction settles it.
    const double estimate = (exp2 + (m2 - 1.0)) * 0.30102999566398120;
    int exp10 = static_cast<int>(estimate);
    if (estimate < exp10) --exp10;  // floor for negative values
    double m = scale_by_pow10(value, exp10);
    if (m < 1.0) {
        --exp10;
        m *= 10.0;
    } else if (m >= 10.0) {
        ++exp10;
        m /= 10.0;
    }
    *mantissa = m;
    return exp10;
}

void out_exponent(Sink& sink, int exp10, uint32_t flags) {
    put(sink, (flags & kFlagUppercase) ? 'E' : 'e');
    put(sink, exp10 < 0 ? '-' : '+');
    const uint32_t e = static_cast<uint32_t>(exp10 < 0 ? -exp10 : exp10);
    if (e >= 100) put(sink, static_cast<char>('0' + e / 100));
    put(sink, static_cast<char>('0' + (e / 10) % 10));
    put(sink, static_cast<char>('0' + e % 10));
}

void _etoa(Sink& sink, double value, Spec spec) {
    if (is_special(value)) return out_special(sink, value, spec);
    const bool negative = value < 0;
    if (negative) value = -value;
    if (!(spec.flags & kFlagPrecision)) spec.precision = kDefaultFloatPrecision;
    spec.flags |= kFlagPrecision;

    double mantissa = 0.0;
    int exp10 = 0;
    if (value != 0.0) exp10 = decimal_exponent(value, &mantissa);
    // A mantissa that rounds up to 10 prints as 1 with the next exponent.
    const uint32_t kept = spec.precision < kMaxFloatPrecision ? spec.precision : kMaxFloatPrecision;
    if (mantissa + 0.5 / kPow10[kept] >= 10.0) {
        mantissa /= 10.0;
        ++exp10;
    }

    const uint32_t exp_width = (exp10 >= 100 || exp10 <= -100) ? 5 : 4;
    const size_t start = sink.index;
    Spec mantissa_spec = spec;
    mantissa_spec.flags &= ~kFlagLeft;  // the blanks of "-" go after the exponent
    mantissa_spec.width = (!(spec.flags & kFlagLeft) && spec.width > exp_width) ? spec.width - exp_width : 0;
    _ftoa(sink, negative ? -mantissa : mantissa, mantissa_spec);
    out_exponent(sink, exp10, spec.flags);
    if (spec.flags & kFlagLeft) pad(sink, sink.index - start, spec.width);
}

void _gtoa(Sink& sink, double value, Spec spec) {
    if (is_special(value)) return out_special(sink, value, spec);
    const double magnitude = value < 0 ? -value : value;
    if (magnitude < 18446744073709551616.0 &&
        static_cast<double>(static_cast<uint64_t>(magnitude)) == magnitude) {
        Spec integer = spec;
        integer.flags &= ~(kFlagHash | kFlagPrecision);
        integer.precision = 0;
        return format_integer(sink, static_cast<uint64_t>(magnitude), value < 0, 10, integer);
    }
    const bool given = spec.flags & kFlagPrecision;
    const int32_t prec = given ? static_cast<int32_t>(spec.precision) : kDefaultFloatPrecision;
    spec.flags |= kFlagPrecision;
    if (magnitude >= static_cast<double>(0.0001f) && magnitude < 1e6) {
        double unused = 0.0;
        const int32_t digits = prec - decimal_exponent(magnitude, &unused) - 1;
        spec.precision = digits > 0 ? static_cast<uint32_t>(digits) : 0;
        return _ftoa(sink, value, spec);
    }
    spec.precision = static_cast<uint32_t>((given && prec > 0) ? prec - 1 : prec);
    _etoa(sink, value, spec);
}

void out_char(Sink& sink, char c, const Spec& spec) {
    if (!(spec.flags & kFlagLeft)) pad(sink, 1, spec.width);
    put(sink, c);
    if (spec.flags & kFlagLeft) pad(sink, 1, spec.width);
}

void out_string(Sink& sink, const char* text, const Spec& spec) {
    if (!text) text = "(null)";
    const size_t limit = (spec.flags & kFlagPrecision) ? spec.precision : SIZE_MAX;
    // The C library's word-at-a-time scans; a precision may cut a text that has no terminator.
    const size_t len = limit == SIZE_MAX ? strlen(text) : strnlen(text, limit);
    if (!(spec.flags & kFlagLeft)) pad(sink, len, spec.width);
    put_run(sink, text, len);
    if (spec.flags & kFlagLeft) pad(sink, len, spec.width);
}

// At least 8 digits as on the chip; wider host pointers keep all their digits.
void out_pointer(Sink& sink, const void* pointer) {
    const Spec spec = {kFlagUppercase | kFlagPrecision, 0, 8, Length::kInt};
    format_integer(sink, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)), false, 16, spec);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

uint32_t parse_number(const char** format) {
    uint32_t value = 0;
    while (is_digit(**format)) {
        const uint32_t digit = static_cast<uint32_t>(*(*format)++ - '0');
        value = value > (kMaxFieldSize - digit) / 10 ? kMaxFieldSize : value * 10 + digit;
    }
    return value;
}

uint32_t parse_flags(const char** format) {
    uint32_t flags = 0;
    for (;; ++*format) {
        switch (**format) {
            case '0':
                flags |= kFlagZeroPad;
                break;
            case '-':
                flags |= kFlagLeft;
                break;
            case '+':
                flags |= kFlagPlus;
                break;
            case ' ':
                flags |= kFlagSpace;
                break;
            case '#':
                flags |= kFlagHash;
                break;
            default:
                return flags;
        }
    }
}

void parse_width(const char** format, va_list* args, Spec* spec) {
    if (is_digit(**format)) {
        spec->width = parse_number(format);
    } else if (**format == '*') {
        const int width = va_arg(*args, int);
        if (width < 0) {
            spec->flags |= kFlagLeft;
            spec->width = 0u - static_cast<uint32_t>(width);
        } else {
            spec->width = static_cast<uint32_t>(width);
        }
        ++*format;
    }
}

void parse_precision(const char** format, va_list* args, Spec* spec) {
    if (**format != '.') return;
    ++*format;
    spec->flags |= kFlagPrecision;
    if (is_digit(**format)) {
        spec->precision = parse_number(format);
    } else if (**format == '*') {
        const int precision = va_arg(*args, int);
        spec->precision = precision > 0 ? static_cast<uint32_t>(precision) : 0;
        ++*format;
    }
}

Length parse_length(const char** format) {
    switch (**format) {
        case 'l':
            if (*++*format != 'l') return Length::kLong;
            ++*format;
            return Length::kLongLong;
        case 'h':
            if (*++*format != 'h') return Length::kShort;
            ++*format;
            return Length::kChar;
        case 'j':
            ++*format;
            return Length::kIntMax;
        case 'z':
            ++*format;
            return Length::kSize;
        case 't':
            ++*format;
            return Length::kPtrdiff;
        default:
            return Length::kInt;
    }
}

uint32_t integer_base(char conversion) {
    switch (conversion) {
        case 'x':
        case 'X':
            return 16;
        case 'o':
            return 8;
        case 'b':
            return 2;
        default:
            return 10;
    }
}

void convert_integer(Sink& sink, char conversion, va_list* args, Spec spec) {
    const bool is_signed = conversion == 'd' || conversion == 'i';
    const uint32_t base = integer_base(conversion);
    if (conversion == 'X') spec.flags |= kFlagUppercase;
    if (!is_signed) spec.flags &= ~(kFlagPlus | kFlagSpace);
    if (base == 10) spec.flags &= ~kFlagHash;
    if (spec.flags & kFlagPrecision) spec.flags &= ~kFlagZeroPad;
    if (is_signed) {
        const int64_t value = read_signed(args, spec.length);
        const uint64_t magnitude =
            value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        format_integer(sink, magnitude, value < 0, base, spec);
    } else {
        format_integer(sink, read_unsigned(args, spec.length), false, base, spec);
    }
}

// Handles one conversion letter with its parsed spec.
void convert(Sink& sink, char conversion, va_list* args, Spec spec) {
    switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
            return convert_integer(sink, conversion, args, spec);
        case 'f':
        case 'F':
            return _ftoa(sink, va_arg(*args, double), spec);
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            if (conversion == 'E' || conversion == 'G') spec.flags |= kFlagUppercase;
            const double value = va_arg(*args, double);
            return (conversion == 'g' || conversion == 'G') ? _gtoa(sink, value, spec)
                                                            : _etoa(sink, value, spec);
        }
        case 'c':
            return out_char(sink, static_cast<char>(va_arg(*args, int)), spec);
        case 's':
            return out_string(sink, va_arg(*args, const char*), spec);
        case 'p':
            return out_pointer(sink, va_arg(*args, const void*));
        default:  // "%%" and unknown letters print themselves and take no argument
            return put(sink, conversion);
    }
}

// A field whose width (or, for numbers, precision) the output could not
// hold is refused, as the C library refuses it: producing it would take
// billions of characters only to overflow the count.
bool field_fits(const Spec& spec, char conversion, size_t produced) {
    const size_t room = produced < kMaxOutput ? kMaxOutput - produced : 0;
    if (spec.width > room) return false;
    if (spec.precision > kMaxOutput) return false;
    return conversion == 's' || spec.precision <= room;
}

}  // namespace

extern "C" {

void _out_buffer(char character, void* buffer, size_t index, size_t maxlen) {
    if (index < maxlen) static_cast<char*>(buffer)[index] = character;
}

void _out_null(char, void*, size_t, size_t) {}

void _out_char(char character, void*, size_t, size_t) {
    if (character) _putchar(character);
}

int _vsnprintf(PrintOutFunction out, char* buffer, size_t maxlen, const char* format, va_list va) {
    Sink sink = {out, buffer, 0, maxlen};
    va_list args;
    va_copy(args, va);  // a local copy can be handed on by address on every ABI
    bool failed = false;
    while (*format) {
        if (*format != '%') {
            const char* run = format;
            while (*format != '\0' && *format != '%') ++format;
            put_run(sink, run, size_t(format - run));
            continue;
        }
        ++format;
        Spec spec = {parse_flags(&format), 0, 0, Length::kInt};
        parse_width(&format, &args, &spec);
        parse_precision(&format, &args, &spec);
        spec.length = parse_length(&format);
        if (*format == '\0') break;  // a trailing "%" prints nothing
        if (!field_fits(spec, *format, sink.index)) {
            failed = true;
            break;
        }
        convert(sink, *format++, &args, spec);
    }
    va_end(args);
    if (maxlen) out('\0', buffer, sink.index < maxlen ? sink.index : maxlen - 1, maxlen);
    if (failed || sink.index > kMaxOutput) return -1;
    return static_cast<int>(sink.index);
}

int vprintf_(const char* format, va_list va) {
    return _vsnprintf(_out_char, nullptr, SIZE_MAX, format, va);
}

int vsnprintf_(char* buffer, size_t count, const char* format, va_list va) {
    return _vsnprintf(buffer ? _out_buffer : _out_null, buffer, count, format, va);
}

int snprintf_(char* buffer, size_t count, const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int result = vsnprintf_(buffer, count, format, va);
    va_end(va);
    return result;
}

}  // extern "C"
