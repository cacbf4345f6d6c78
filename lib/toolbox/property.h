#pragma once

// Key/value output of device information: a key built from parts and a value
// given as text or formatted, handed to a callback one pair at a time.

#include <stdbool.h>
#include <stddef.h>

#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Receives one pair; last marks the final pair of a report. */
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

/** The caller owns both strings and sets every field. */
typedef struct {
    VornString* key;
    VornString* value;
    PropertyValueCallback out;
    char sep;
    bool last;
    void* context;
} PropertyValueContext;

/**
 * Builds the key from nparts text arguments joined by the context's sep, then
 * the value: value_format with the remaining arguments, or, when value_format
 * is null, the next argument as the value text. Calls out once.
 * No format attribute: the key parts come before the value's arguments, which
 * the compiler's check cannot express.
 */
void property_value_out(PropertyValueContext* context, const char* value_format, size_t nparts, ...);

#ifdef __cplusplus
}
#endif
