// The chip SDK's ways of giving up, joined to the runtime's crash routine.
#include <stddef.h>
#include <stdint.h>

#include "check.h"
#include "sl_debug.h"

extern "C" {

// The SDK's memory pool and its mbed TLS mutex glue assert through this
// hook. File and line stay out of the report: the saved lr names the place.
void assertEFM(const char* file, int line) {
    (void)file;
    (void)line;
    vorn_crash("AssertEFM");
}

// The firmware's text output never goes through the C library's streams
// (see lib/print), so a write that gets this far is a fault.
int32_t __wrap__write_r(struct _reent* reent, int file, const void* data, size_t size) {
    (void)reent;
    (void)file;
    (void)data;
    (void)size;
    vorn_crash("write_r()");
}

}  // extern "C"
