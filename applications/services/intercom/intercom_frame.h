#pragma once

// The one unit on the wire after synchronisation: a fixed 1024-byte block
// naming a channel, carrying up to 1019 payload bytes and ending in a CRC-16.
// Receivers find frame boundaries only by counting blocks, so every frame is
// the full 1024 bytes whatever its payload.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024u
#define INTERCOM_FRAME_DATA_MAX 1019u
/** Header bytes covered by the CRC ahead of the payload: channel id and size. */
#define INTERCOM_FRAME_HEADER_SIZE 3u

/** Multi-byte fields are little-endian on the wire; both targets are
 * little-endian, so the fields are used as they are. */
typedef struct __attribute__((packed)) {
    uint8_t channel_id;
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_MAX];
    uint16_t check; /**< always at offset 1022, whatever data_size is */
} IntercomFrame;

/** CRC-16, polynomial 0x0007, MSB first, no reflection, no final XOR; start
 * from 0. The bitwise form is the reference the byte-wise one is checked
 * against; the frame code uses the byte-wise one. */
uint16_t intercom_crc16_bitwise(uint16_t crc, const uint8_t* data, size_t size);
uint16_t intercom_crc16(uint16_t crc, const uint8_t* data, size_t size);

/** Copies min(data_size, 1019) bytes into the frame, sets the header and the
 * check, and returns the count copied. The rest of the payload area is
 * zeroed, so no byte of an earlier frame rides along in the padding. */
size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size);

/** The CRC over the header and the first data_size payload bytes as stored;
 * data_size must be at most 1019. */
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);

/** data_size at most 1019 (checked first, so the CRC never runs past the
 * block) and the stored check right. The channel id plays no part. */
bool intercom_frame_is_valid(const IntercomFrame* frame);

/** Writes a description of a bad frame to the log as one raw block: channel,
 * size, stored and computed CRC. Payload bytes are never shown: frames carry
 * pass-phrases and key material, and the log port is a plain UART. */
void intercom_dump_frame(const IntercomFrame* frame);

#ifdef __cplusplus
}
#endif
