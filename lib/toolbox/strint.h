#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,     /**< a doubled sign, or "-" for an unsigned type */
    StrintParseAbsentError = 2,   /**< no digit (also for a null text or a base outside 0, 2..36) */
    StrintParseOverflowError = 3, /**< the value does not fit the type */
} StrintParseError;

/*
 * Parse an integer after optional white space and one optional sign. A "0x",
 * "0b" (any case) or "0" prefix is skipped whatever the base; base 0 takes the
 * base the prefix implies (16, 2, 8, else 10). The first character that is no
 * digit of the base ends the number. On success *end (if end is given) points
 * past the number and *value (if given) holds it; on error neither is written.
 */
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* value, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* value, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* value, uint8_t base);
StrintParseError strint_to_uint8(const char* str, char** end, uint8_t* value, uint8_t base);
StrintParseError strint_to_int8(const char* str, char** end, int8_t* value, uint8_t base);

#ifdef __cplusplus
}
#endif
