#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * CRC-32 (ISO-HDLC, the zlib crc32 value) of size bytes, continued from crc.
 * Start with 0; pass the previous result to continue over the next piece.
 */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

#ifdef __cplusplus
}
#endif
