#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VornLogLevelDefault = 0,
    VornLogLevelNone = 1,
    VornLogLevelError = 2,
    VornLogLevelWarn = 3,
    VornLogLevelInfo = 4,
    VornLogLevelDebug = 5,
    VornLogLevelTrace = 6,
} VornLogLevel;

typedef void (*VornLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

/** A log sink; two sinks are equal when both fields are. */
typedef struct {
    VornLogHandlerCallback callback;
    void* context;
} VornLogHandler;

typedef struct {
    const char* str;
    VornLogLevel level;
} VornLogLevelDescription;

extern const VornLogLevelDescription VORN_LOG_LEVEL_DESCRIPTIONS[7];

void vorn_log_init(void);
bool vorn_log_add_handler(VornLogHandler handler);
bool vorn_log_remove_handler(VornLogHandler handler);

/** Raw bytes to every sink, the most recently added first. */
void vorn_log_tx(const uint8_t* data, size_t size);
void vorn_log_puts(const char* string);
void vorn_log_putu32(uint32_t value);
void vorn_log_puthex32(uint32_t value);

/** Raw bytes to every sink without the log mutex, whoever holds it: only for
 * the crash report, which runs with interrupts masked and then halts, so no
 * sink call it interrupts can ever resume. */
void vorn_log_tx_crash(const uint8_t* data, size_t size);

/** One record: "<tick> <colour>[<letter>][<tag>] \e[0m<message>\r\n". */
void vorn_log_print_format(VornLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/** The same with the arguments as a va_list, for bridges from other loggers. */
void vorn_log_print_vformat(VornLogLevel level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

void vorn_log_set_level(VornLogLevel level);
VornLogLevel vorn_log_get_level(void);
bool vorn_log_level_to_string(VornLogLevel level, const char** string);
bool vorn_log_level_from_string(const char* string, VornLogLevel* level);

#define VORN_LOG_E(tag, ...) vorn_log_print_format(VornLogLevelError, tag, __VA_ARGS__)
#define VORN_LOG_W(tag, ...) vorn_log_print_format(VornLogLevelWarn, tag, __VA_ARGS__)
#define VORN_LOG_I(tag, ...) vorn_log_print_format(VornLogLevelInfo, tag, __VA_ARGS__)
#define VORN_LOG_D(tag, ...) vorn_log_print_format(VornLogLevelDebug, tag, __VA_ARGS__)
#define VORN_LOG_T(tag, ...) vorn_log_print_format(VornLogLevelTrace, tag, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
