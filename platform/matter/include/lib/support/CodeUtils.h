/*
 * Tests an error or a condition and, on failure, leaves the calling function by return, by a jump
 * to its exit label, or by stopping the system. The statement macros are wrapped in
 * do-while(false), so each acts as a single statement and takes a semicolon even between if and
 * else. The tested expression is evaluated once, so a call with side effects can stand inside it.
 */
#pragma once

// Early-return and fatal checks the stack's code is written with. A failed
// VerifyOrDie logs the condition and calls abort(), which the image replaces
// with the crash report ("AbortHandler").

#include <stdlib.h>

#include <lib/core/CHIPError.h>
#include <lib/support/logging/CHIPLogging.h>

namespace chip {
/** Ends the system: abort(), the crash path of the image. */
[[noreturn]] inline void chipAbort() {
    abort();
}
}  // namespace chip

// The result is stored first because it is used twice, while expr must run only once. The
// enclosing function must return a type that CHIP_ERROR converts to.
#define ReturnErrorOnFailure(expr)                \
    do {                                          \
        const CHIP_ERROR __err = (expr);          \
        if (__err != CHIP_NO_ERROR) return __err; \
    } while (false)

// For functions that return void: the error is dropped here and nothing is logged.
#define ReturnOnFailure(expr)               \
    do {                                    \
        const CHIP_ERROR __err = (expr);    \
        if (__err != CHIP_NO_ERROR) return; \
    } while (false)

// __FILE__ and __LINE__ expand where the macro is used, so the log names the failing call's place.
#define ReturnLogErrorOnFailure(expr)                                                               \
    do {                                                                                            \
        const CHIP_ERROR __err = (expr);                                                            \
        if (__err != CHIP_NO_ERROR) {                                                               \
            ChipLogError(NotSpecified, "%s at %s:%d", ::chip::ErrorStr(__err), __FILE__, __LINE__); \
            return __err;                                                                           \
        }                                                                                           \
    } while (false)

// Further arguments form a statement that runs only on failure, before the return, such as a log
// call.
#define VerifyOrReturn(expr, ...) \
    do {                          \
        if (!(expr)) {            \
            __VA_ARGS__;          \
            return;               \
        }                         \
    } while (false)

#define VerifyOrReturnError(expr, code, ...) VerifyOrReturnValue(expr, code, ##__VA_ARGS__)

// The value is evaluated only on failure and after the extra statement, so it may depend on what
// that statement did.
#define VerifyOrReturnValue(expr, value, ...) \
    do {                                      \
        if (!(expr)) {                        \
            __VA_ARGS__;                      \
            return (value);                   \
        }                                     \
    } while (false)

// The function needs a label named exit. C++ forbids a goto past an initialized variable in the
// same scope, so declare such variables before the first use of this macro.
#define SuccessOrExit(error)                     \
    do {                                         \
        if ((error) != CHIP_NO_ERROR) goto exit; \
    } while (false)

// The action runs before the jump and usually sets the error that the code at exit returns, as in
// VerifyOrExit(n <= 32, err = CHIP_ERROR_INVALID_ARGUMENT).
#define VerifyOrExit(expr, action) \
    do {                           \
        if (!(expr)) {             \
            action;                \
            goto exit;             \
        }                          \
    } while (false)

#define VerifyOrDie(expr)                                                                         \
    do {                                                                                          \
        if (__builtin_expect(!(expr), 0)) {                                                       \
            ChipLogError(Support, "VerifyOrDie failure at %s:%d: %s", __FILE__, __LINE__, #expr); \
            ::chip::chipAbort();                                                                  \
        }                                                                                         \
    } while (false)

#define VerifyOrDieWithMsg(expr, module, msg, ...)    \
    do {                                              \
        if (__builtin_expect(!(expr), 0)) {           \
            ChipLogError(module, msg, ##__VA_ARGS__); \
            ::chip::chipAbort();                      \
        }                                             \
    } while (false)

// The log shows the text of the comparison, not the error's value; log the error beforehand if it
// matters.
#define SuccessOrDie(error) VerifyOrDie((error) == CHIP_NO_ERROR)

// Six uint16_t give 12 / 2 = 6. Use it on real arrays only: an array parameter is a pointer, and
// its size says nothing about the element count.
#define ArraySize(a) (sizeof(a) / sizeof((a)[0]))

// Takes the object itself; given a pointer, it would clear the pointer and not what it points to.
#define CHIP_ZERO_AT(value) memset(&(value), 0, sizeof(value))
