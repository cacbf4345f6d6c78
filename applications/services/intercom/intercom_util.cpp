/*
 * Builds, checks and describes the fixed-size blocks that the link exchanges. Sending fills header
 * and payload first and then stores a CRC over them; receiving recomputes that CRC and compares.
 * Both go through intercom_frame_get_checksum, so the two ends agree on the covered range, and the
 * padding lies outside it. No state is kept between calls: the caller owns the frame and must keep
 * it unchanged meanwhile.
 */
#include "intercom_frame.h"

#include <stddef.h>
#include <string.h>

#include "check.h"
#include "log.h"
#include "vorn_string.h"

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is one 1024-byte block");
static_assert(offsetof(IntercomFrame, data_size) == 1, "size follows the channel id");
static_assert(offsetof(IntercomFrame, data) == INTERCOM_FRAME_HEADER_SIZE, "payload follows the header");
static_assert(offsetof(IntercomFrame, check) == 1022, "the check closes the block");

namespace {

const uint16_t kPolynomial = 0x0007;

}  // namespace

uint16_t intercom_crc16_bitwise(uint16_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        crc ^= (uint16_t)(data[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            // The top bit stands for x^16 once shifted; the cast drops it and the XOR puts its
            // remainder, the polynomial, in its place.
            crc = (crc & 0x8000u) ? (uint16_t)((crc << 1) ^ kPolynomial) : (uint16_t)(crc << 1);
        }
    }
    return crc;
}

// The polynomial has no term between x^2 and x^16, so the eight shifts of a
// byte fold into three XORs and no table is needed.
uint16_t intercom_crc16(uint16_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        uint16_t a = (uint16_t)(data[i] ^ (crc >> 8));
        // The outgoing byte a is multiplied by x^2 + x + 1. The product has at most 10 bits, so it
        // needs no second reduction. From crc 0, byte 0x01 gives 4 ^ 2 ^ 1 = 0x0007, and a
        // following 0x00 gives 0x0700.
        crc = (uint16_t)((a << 2) ^ (a << 1) ^ a ^ (crc << 8));
    }
    return crc;
}

size_t intercom_build_frame(IntercomFrame* frame, uint8_t channel_id, const void* data, size_t data_size) {
    vorn_check(frame != NULL);
    // Longer data is cut, and the returned count tells the caller where to go on: 2000 bytes take
    // one frame of 1019 and one of 981.
    size_t count = data_size < INTERCOM_FRAME_DATA_MAX ? data_size : INTERCOM_FRAME_DATA_MAX;
    vorn_check(count == 0 || data != NULL);
    frame->channel_id = channel_id;
    frame->data_size = (uint16_t)count;
    if (count > 0) memcpy(frame->data, data, count);
    memset(frame->data + count, 0, INTERCOM_FRAME_DATA_MAX - count);
    // Comes last, since the CRC reads the header and payload just written.
    frame->check = intercom_frame_get_checksum(frame);
    return count;
}

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    vorn_check(frame != NULL);
    uint16_t size = frame->data_size;
    vorn_check(size <= INTERCOM_FRAME_DATA_MAX);
    return intercom_crc16(0, (const uint8_t*)frame, INTERCOM_FRAME_HEADER_SIZE + size);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    vorn_check(frame != NULL);
    // A size from the wire may be anything up to 65535; it is refused here because
    // intercom_frame_get_checksum treats an oversized one as fatal.
    if (frame->data_size > INTERCOM_FRAME_DATA_MAX) return false;
    return frame->check == intercom_frame_get_checksum(frame);
}

void intercom_dump_frame(const IntercomFrame* frame) {
    vorn_check(frame != NULL);
    uint8_t channel_id = frame->channel_id;
    uint16_t size = frame->data_size;
    uint16_t check = frame->check;
    VornString* text =
        vorn_string_alloc_printf("chan : %hhu\r\nsize : %hu\r\ndata : not shown\r\n", channel_id, size);
    vorn_string_cat_printf(text, "check: 0x%04X\r\n", check);
    // Bad frames are what this is called for, so the size itself may be out of range and the CRC
    // impossible to compute.
    if (size <= INTERCOM_FRAME_DATA_MAX) {
        vorn_string_cat_printf(text, "calc : 0x%04X\r\n", intercom_frame_get_checksum(frame));
    } else {
        vorn_string_cat_str(text, "calc : none, size above 1019\r\n");
    }
    vorn_log_puts(vorn_string_get_cstr(text));
    vorn_string_free(text);
}
