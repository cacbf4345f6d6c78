#pragma once

// The Matter records of the device's key store (provisioned identity and
// credentials) as the providers read them, and the attestation signature
// made by the chip's crypto engine with a stored key.

#include <stddef.h>
#include <stdint.h>

#include "vorn_hal_crypto.h"

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

namespace HLX {

/** The record (type, id) of the Main partition copied into span, whose length becomes the record's; 0x19
 * (nothing copied) when span is shorter; store errors translated. */
CHIP_ERROR LoadCryptoStorageKey(VornHalCryptoKeyType type, uint32_t id, chip::MutableByteSpan& span);
/** A raw P-256 signature r || s (64 bytes) of message with the stored private key (type, id). */
CHIP_ERROR SignWithECDSA256Key(VornHalCryptoKeyType type, uint32_t id, const chip::ByteSpan& message,
                               chip::MutableByteSpan& signature);
CHIP_ERROR TranslateVornHalCryptoStatus(VornHalCryptoStatus status);
/** A span over a caller's buffer; a null buffer with a size is a programming error. */
chip::MutableByteSpan ToMutableByteSpan(uint8_t* buffer, size_t size);

/** An integer record of exactly sizeof(T) bytes, little-endian: longer 0x19, shorter 0x13. */
CHIP_ERROR LoadCryptoStorageUint(VornHalCryptoKeyType type, uint32_t id, uint8_t* out, size_t size);
/** A text record into buf, always terminated: a record that does not fit with a terminator (its own or one
 * added) gives 0x19 and an empty text. */
CHIP_ERROR LoadCryptoStorageText(VornHalCryptoKeyType type, uint32_t id, char* buf, size_t size);

}  // namespace HLX
