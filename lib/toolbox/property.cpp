#include "property.h"

#include <stdarg.h>

#include "check.h"

extern "C" void property_value_out(PropertyValueContext* context, const char* value_format, size_t nparts,
                                   ...) {
    vorn_check(context != nullptr);
    va_list args;
    va_start(args, nparts);
    vorn_string_reset(context->key);
    for (size_t i = 0; i < nparts; i++) {
        if (i != 0) vorn_string_push_back(context->key, context->sep);
        vorn_string_cat_str(context->key, va_arg(args, const char*));
    }
    const char* value;
    if (value_format != nullptr) {
        // The key's parts come between the format and its arguments, so no format attribute can
        // describe this call; the callers pass literal formats.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
        vorn_string_vprintf(context->value, value_format, args);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
        value = vorn_string_get_cstr(context->value);
    } else {
        value = va_arg(args, const char*);
    }
    va_end(args);
    context->out(vorn_string_get_cstr(context->key), value, context->last, context->context);
}
