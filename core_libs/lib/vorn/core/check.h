#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message codes handed to the crash routine in place of a text. */
#define VORN_CRASH_CODE_FATAL 0u
#define VORN_CRASH_CODE_ASSERT 1u
#define VORN_CRASH_CODE_CHECK 2u

/** On entry: a code or a text pointer; afterwards always the printed text. */
extern volatile uintptr_t __vorn_check_message;
/** r0 to r11, then the link register, as the failing code had them. */
extern volatile uint32_t __vorn_check_registers[13];

/** The crash routine: writes the crash report to the log and halts for ever.
 * On the chip the message travels in r12, so r0-r11 reach the report as the
 * failing code had them. */
__attribute__((noreturn)) void __vorn_crash_implementation(void);

/** Replaceable hook called near the end of the crash report. */
void vorn_crash_handler(void);

/** Crash with a code or a text, from C. The entry the macros below use. */
__attribute__((noreturn)) void __vorn_crash(uintptr_t message);

#ifdef __cplusplus
}
#endif

#if defined(__arm__)
/* r12 carries the message; bl leaves the failure's address in lr. */
#define __VORN_CRASH_WITH(message)                                                       \
    do {                                                                                 \
        register uintptr_t vorn_crash_r12 __asm__("r12") = (uintptr_t)(message);         \
        __asm__ volatile("bl __vorn_crash_implementation" ::"r"(vorn_crash_r12) : "lr"); \
        __builtin_unreachable();                                                         \
    } while (0)
#else
#define __VORN_CRASH_WITH(message) __vorn_crash((uintptr_t)(message))
#endif

/** A misuse of a runtime object: always evaluated, crashes with "vorn_check failed". */
#define vorn_check(condition)                         \
    do {                                              \
        if (__builtin_expect(!(condition), 0)) {      \
            __VORN_CRASH_WITH(VORN_CRASH_CODE_CHECK); \
        }                                             \
    } while (0)

/** A broken invariant of the runtime's own structures: "vorn_assert failed". */
#define vorn_assert(condition)                         \
    do {                                               \
        if (__builtin_expect(!(condition), 0)) {       \
            __VORN_CRASH_WITH(VORN_CRASH_CODE_ASSERT); \
        }                                              \
    } while (0)

/** Crash at once with a text; null gives "Fatal Error". */
#define vorn_crash(message) __VORN_CRASH_WITH((const char*)(message))
