// The standard library's text entry points, redirected here by the linker's
// --wrap: printf and the character functions use the calling thread's
// standard streams, snprintf and vsnprintf the firmware's engine, and a failed
// assert() stops the system with the expression as the crash message.
//
// On the simulator the firmware shares the process with the simulator and the
// test harness. Only code running in a virtual CPU context is firmware; only
// a runtime thread has standard streams. Every other caller keeps the host C
// library's behaviour (the __real_ functions).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base.h"
#include "check.h"
#include "printf_tiny.h"
#include "thread.h"

#if !defined(__arm__)
#include "vcpu/vcpu.h"
#endif

extern "C" {
int __wrap_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list va)
    __attribute__((format(printf, 3, 0)));
int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int __wrap_puts(const char* text);
int __wrap_putchar(int character);
int __wrap_putc(int character, FILE* stream);
int __wrap_fflush(FILE* stream);
int __wrap_fgetc(FILE* stream);
int __wrap_getc(FILE* stream);
int __wrap_getchar(void);
__attribute__((noreturn)) void __wrap___assert_func(const char* file, int line, const char* function,
                                                    const char* expression);
}

#if !defined(__arm__)

// Weak, so that a link without the --wrap flags (which never reaches these
// wrappers) does not need them.
extern "C" {
int __real_vsnprintf(char* buffer, size_t size, const char* format, va_list va) __attribute__((weak))
__attribute__((format(printf, 3, 0)));
int __real_puts(const char* text) __attribute__((weak));
int __real_putchar(int character) __attribute__((weak));
int __real_putc(int character, FILE* stream) __attribute__((weak));
int __real_fflush(FILE* stream) __attribute__((weak));
int __real_fgetc(FILE* stream) __attribute__((weak));
int __real_getc(FILE* stream) __attribute__((weak));
int __real_getchar(void) __attribute__((weak));
__attribute__((noreturn)) void __real___assert_fail(const char* expression, const char* file,
                                                    unsigned int line, const char* function)
    __attribute__((weak));
__attribute__((noreturn)) void __wrap___assert_fail(const char* expression, const char* file,
                                                    unsigned int line, const char* function);
}

namespace {
bool uses_firmware_engine() {
    return vcpu_context_current() != nullptr;
}
bool uses_thread_streams() {
    return uses_firmware_engine() && vorn_thread_get_current() != nullptr;
}
}  // namespace

// glibc's assert() calls __assert_fail.
extern "C" void __wrap___assert_fail(const char* expression, const char* file, unsigned int line,
                                     const char* function) {
    if (!uses_firmware_engine()) __real___assert_fail(expression, file, line, function);
    vorn_crash(expression);
}

#endif

// Weak so that a test of the engine alone can catch its characters.
extern "C" __attribute__((weak)) void _putchar(char character) {
    vorn_thread_stdout_write(&character, 1);
}

extern "C" int __wrap_printf(const char* format, ...) {
    va_list va;
    va_start(va, format);
#if defined(__arm__)
    int count = vprintf_(format, va);
#else
    // vprintf is not wrapped: it is the host's own.
    int count = uses_thread_streams() ? vprintf_(format, va) : vprintf(format, va);
#endif
    va_end(va);
    return count;
}

extern "C" int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list va) {
#if !defined(__arm__)
    if (!uses_firmware_engine()) return __real_vsnprintf(buffer, size, format, va);
#endif
    return vsnprintf_(buffer, size, format, va);
}

extern "C" int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int count = __wrap_vsnprintf(buffer, size, format, va);
    va_end(va);
    return count;
}

extern "C" int __wrap_puts(const char* text) {
#if !defined(__arm__)
    if (!uses_thread_streams()) return __real_puts(text);
#endif
    size_t count = vorn_thread_stdout_write(text, strlen(text));
    count += vorn_thread_stdout_write("\n", 1);
    return static_cast<int>(count);
}

extern "C" int __wrap_putchar(int character) {
#if !defined(__arm__)
    if (!uses_thread_streams()) return __real_putchar(character);
#endif
    char byte = static_cast<char>(character);
    return static_cast<int>(vorn_thread_stdout_write(&byte, 1));
}

// Every stream is standard output: the firmware has no other.
extern "C" int __wrap_putc(int character, FILE* stream) {
#if !defined(__arm__)
    if (!uses_thread_streams()) return __real_putc(character, stream);
#else
    (void)stream;
#endif
    char byte = static_cast<char>(character);
    return static_cast<int>(vorn_thread_stdout_write(&byte, 1));
}

// A null stream means every stream, standard output included.
extern "C" int __wrap_fflush(FILE* stream) {
#if !defined(__arm__)
    if (!uses_thread_streams()) return __real_fflush(stream);
#endif
    if (stream == stdout || stream == nullptr) vorn_thread_stdout_flush();
    return 0;
}

namespace {
int stdin_getc() {
    char byte = 0;
    if (vorn_thread_stdin_read(&byte, 1, VornWaitForever) != 1) return -1;
    return static_cast<unsigned char>(byte);
}
}  // namespace

extern "C" int __wrap_fgetc(FILE* stream) {
#if !defined(__arm__)
    if (!uses_thread_streams()) return __real_fgetc(stream);
#endif
    return stream == stdin ? stdin_getc() : -1;
}

// glibc's getchar() is getc(stdin) once inlined.
extern "C" int __wrap_getc(FILE* stream) {
#if !defined(__arm__)
    if (!uses_thread_streams()) return __real_getc(stream);
#endif
    return stream == stdin ? stdin_getc() : -1;
}

extern "C" int __wrap_getchar(void) {
#if !defined(__arm__)
    if (!uses_thread_streams()) return __real_getchar();
#endif
    return stdin_getc();
}

// newlib's assert() calls __assert_func.
extern "C" void __wrap___assert_func(const char* file, int line, const char* function,
                                     const char* expression) {
    (void)file;
    (void)line;
    (void)function;
    vorn_crash(expression);
}
