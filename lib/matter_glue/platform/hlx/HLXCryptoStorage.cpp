// The providers' access to the key store's Matter records and the chip's
// attestation signing.

#include <platform/hlx/HLXCryptoStorage.h>

#include <string.h>

#include "check.h"
#include "vorn_hal_crypto_storage.h"

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>

namespace HLX {

namespace {

// Reads key store records into callers' buffers and signs with a stored P-256 key, turning the
// store's statuses into the stack's errors. LoadCryptoStorageKey does the raw read, and the
// integer and text loaders add their length and terminator rules on top of it. SignWithECDSA256Key
// reads its record itself, because it needs the record's flags as well as its bytes. Each key
// object obtained here is freed before the function returns.
constexpr size_t kDerSignatureMax = chip::Crypto::kMax_ECDSA_Signature_Length_Der;

}  // namespace

CHIP_ERROR TranslateVornHalCryptoStatus(VornHalCryptoStatus status) {
    switch (status) {
        case VornHalCryptoStatusOk:
            return CHIP_NO_ERROR;
        case VornHalCryptoStatusFail:
        case VornHalCryptoStatusUnavailable:
            return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        case VornHalCryptoStatusFailWrite:
            return CHIP_ERROR_WRITE_FAILED;
        case VornHalCryptoStatusStorageFull:
            return CHIP_ERROR_NO_MEMORY;
        case VornHalCryptoStatusDuplicate:
            return CHIP_ERROR_DUPLICATE_KEY_ID;
        // Kept apart from the general storage failures, so a caller can tell an absent record from
        // one that could not be read.
        case VornHalCryptoStatusNotFound:
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        case VornHalCryptoStatusErrorCrc:
            return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
        case VornHalCryptoStatusInvalidParameter:
            return CHIP_ERROR_INVALID_ARGUMENT;
        default:
            return CHIP_ERROR_INTERNAL;
    }
}

chip::MutableByteSpan ToMutableByteSpan(uint8_t* buffer, size_t size) {
    // Null with size 0 is allowed and gives an empty span.
    vorn_check(buffer != nullptr || size == 0);
    return chip::MutableByteSpan(buffer, size);
}

CHIP_ERROR LoadCryptoStorageKey(VornHalCryptoKeyType type, uint32_t id, chip::MutableByteSpan& span) {
    VornHalCryptoKey* key = nullptr;
    const VornHalCryptoStatus status =
        vorn_hal_crypto_storage_read(&key, VornHalCryptoPartitionMain, type, id);
    if (status != VornHalCryptoStatusOk) return TranslateVornHalCryptoStatus(status);
    CHIP_ERROR err = CHIP_NO_ERROR;
    // Compared before copying, so a short span is left as it was, size included. A 500-byte record
    // in a 600-byte span shrinks the span to 500.
    if (span.size() < key->length) {
        err = CHIP_ERROR_BUFFER_TOO_SMALL;
    } else {
        // An empty record skips the copy, since memcpy must not be given null pointers even for 0
        // bytes.
        if (key->length > 0) memcpy(span.data(), key->data, key->length);
        span.reduce_size(key->length);
    }
    vorn_hal_crypto_key_free(key);  // zeroes the copy
    return err;
}

CHIP_ERROR LoadCryptoStorageUint(VornHalCryptoKeyType type, uint32_t id, uint8_t* out, size_t size) {
    uint8_t raw[8] = {};
    // The size comes from the calling code, not from the record, so more than 8 is a programming
    // error and stops the firmware.
    vorn_check(size <= sizeof raw);
    chip::MutableByteSpan span(raw, size);
    ReturnErrorOnFailure(LoadCryptoStorageKey(type, id, span));
    // A shorter record would leave the value's upper bytes as they were: damaged, not a value.
    VerifyOrReturnError(span.size() == size, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    // The output changes only once the length is exact: for a 2-byte value, a 3-byte record has
    // failed in the load and a 1-byte record in the check above.
    memcpy(out, raw, size);
    return CHIP_NO_ERROR;
}

CHIP_ERROR LoadCryptoStorageText(VornHalCryptoKeyType type, uint32_t id, char* buf, size_t size) {
    // Without at least one byte there is no room even for the terminator that the error path
    // writes.
    VerifyOrReturnError(buf != nullptr && size > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
    chip::MutableByteSpan span(reinterpret_cast<uint8_t*>(buf), size);
    CHIP_ERROR err = LoadCryptoStorageKey(type, id, span);
    // Terminated in every case: the caller hands the text to code that reads up to the zero. A record that
    // fills the buffer fits only when it brings its own terminator.
    if (err == CHIP_NO_ERROR && span.size() == size && buf[size - 1] != '\0')
        err = CHIP_ERROR_BUFFER_TOO_SMALL;
    if (err != CHIP_NO_ERROR) {
        buf[0] = '\0';
        return err;
    }
    // With size 8, a 5-byte record gets its zero at index 5. An 8-byte record that got this far
    // already ends in its own zero, and index 8 would lie outside the buffer.
    if (span.size() < size) buf[span.size()] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR SignWithECDSA256Key(VornHalCryptoKeyType type, uint32_t id, const chip::ByteSpan& message,
                               chip::MutableByteSpan& signature) {
    // The engine takes a 16-bit length: 65536 bytes would be cast to 0 and the signature would
    // cover nothing.
    VerifyOrReturnError(message.size() <= UINT16_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    VornHalCryptoKey* record = nullptr;
    VornHalCryptoStatus status = vorn_hal_crypto_storage_read(&record, VornHalCryptoPartitionMain, type, id);
    if (status != VornHalCryptoStatusOk) return TranslateVornHalCryptoStatus(status);
    // An unwrapped key is only logged; signing goes on with it.
    if (!vorn_hal_crypto_key_is_wrapped(record))
        ChipLogDetail(Crypto, "WARNING: Using unwrapped private key");

    // The record's bytes as a P-256 private key, wrapped or raw as the record is.
    VornHalCryptoKey* key = nullptr;
    status =
        vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeEcdsaPriv256, record->data, record->length);
    // The flags carry the wrapped state over to the new key; without them the engine would take
    // wrapped bytes for the plain private key.
    if (status == VornHalCryptoStatusOk) key->flags = record->flags;
    vorn_hal_crypto_key_free(record);
    if (status != VornHalCryptoStatusOk) return TranslateVornHalCryptoStatus(status);

    VornHalCryptoEcdsaSign* handle = nullptr;
    status = vorn_hal_crypto_ecdsa_sign_init(&handle, VornHalCryptoEcdsaModeSha256, key);
    // No signing handle exists on this path, so the key is all there is to free.
    if (status != VornHalCryptoStatusOk) {
        vorn_hal_crypto_key_free(key);
        return TranslateVornHalCryptoStatus(status);
    }
    uint8_t der[kDerSignatureMax] = {};
    // Goes in as the buffer's capacity and comes back as the length written, which the conversion
    // below relies on.
    size_t der_length = sizeof der;
    status = vorn_hal_crypto_ecdsa_sign(handle, message.data(), static_cast<uint16_t>(message.size()), der,
                                        &der_length);
    // Handle and key are released before the status is looked at, so a failed signature leaks
    // neither; the handle goes first because it was set up with the key.
    vorn_hal_crypto_ecdsa_sign_deinit(handle);
    vorn_hal_crypto_key_free(key);
    if (status != VornHalCryptoStatusOk) {
        ChipLogError(Crypto, "Failed to sign message with device private key");
        return TranslateVornHalCryptoStatus(status);
    }
    // The signature's own length: DER signatures are 70 to 72 bytes.
    return chip::Crypto::EcdsaAsn1SignatureToRaw(chip::Crypto::kP256_FE_Length,
                                                 chip::ByteSpan(der, der_length), signature);
}

}  // namespace HLX
