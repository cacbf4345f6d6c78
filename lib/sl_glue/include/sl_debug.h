#pragma once

// Entry points by which the chip SDK and the C library stop the system.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _reent;

/** The chip SDK's assertion hook: crashes with "AssertEFM". */
__attribute__((noreturn)) void assertEFM(const char* file, int line);

/** Replaces the C library's low-level write on the chip (linked with
 * --wrap=_write_r): any output through its own streams crashes with
 * "write_r()". */
__attribute__((noreturn)) int32_t __wrap__write_r(struct _reent* reent, int file, const void* data,
                                                  size_t size);

#ifdef __cplusplus
}
#endif
