// The stack's log sink: every line of the Matter stack and of this platform
// layer becomes one firmware log record with tag "Matter".

#include <stdarg.h>

#include "kernel.h"
#include "log.h"
#include "vorn_string.h"

#include <lib/support/logging/CHIPLogging.h>

namespace chip {
namespace Logging {
namespace Platform {

namespace {

VornLogLevel LevelOf(uint8_t category) {
    switch (category) {
        case kLogCategory_Error:
            return VornLogLevelError;
        case kLogCategory_Detail:
            return VornLogLevelDebug;
        default:  // Progress, Automation
            return VornLogLevelInfo;
    }
}

}  // namespace

void LogV(const char* module, uint8_t category, const char* msg, va_list args) {
    // The firmware's log drops records from interrupts and masked sections, and the heap may not
    // be used there: drop the line before building it.
    if (vorn_kernel_is_irq_or_masked()) return;
    // The backspace takes back the blank that ends the record's header, so the module follows it directly.
    VornString* text = vorn_string_alloc_printf("\b[%s] ", module);
    vorn_string_cat_vprintf(text, msg, args);
    // The text is an argument, never a format: a '%' in a message or a value prints as it is.
    vorn_log_print_format(LevelOf(category), "Matter", "%s", vorn_string_get_cstr(text));
    vorn_string_free(text);
}

}  // namespace Platform
}  // namespace Logging
}  // namespace chip
