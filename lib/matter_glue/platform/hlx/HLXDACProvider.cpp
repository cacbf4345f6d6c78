// Attestation credentials, read afresh from the key store on every call; the
// attestation signature made by the chip's crypto engine.

#include <platform/hlx/HLXDACProvider.h>

#include <string.h>

#include "check.h"

#include <lib/support/CHIPMem.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/NoDestructor.h>
#include <platform/hlx/HLXCryptoStorage.h>

namespace HLX {

namespace {

// Serves the device's attestation material from two places: certificates and signatures go through
// the key store helpers by record id, while the certification declaration comes from a heap copy
// held in the shared instance. The host has to call SetCertificationDeclaration before the
// declaration can be read.
constexpr VornHalCryptoKeyType kAttestation = VornHalCryptoKeyTypeMatterAttestation;
enum : uint32_t { kPrivateKey = 0, kDac = 1, kPai = 2 };

}  // namespace

HLXDACProvider& GetDeviceAttestationCredentialsProvider() {
    static chip::NoDestructor<HLXDACProvider> instance;
    return *instance;
}

CHIP_ERROR HLXDACProvider::GetCertificationDeclaration(chip::MutableByteSpan& out_cd_buffer) {
    // A null pointer is the mark for "no declaration", the same test IsCertificationDeclarationSet
    // makes.
    VerifyOrReturnError(m_cd_buffer != nullptr, CHIP_ERROR_CERT_NOT_FOUND);
    return chip::CopySpanToMutableSpan(chip::ByteSpan(m_cd_buffer, m_cd_size), out_cd_buffer);
}

CHIP_ERROR HLXDACProvider::GetFirmwareInformation(chip::MutableByteSpan& out_firmware_info_buffer) {
    // Firmware information is reported as empty with success, so the caller must go by the span's
    // size.
    out_firmware_info_buffer.reduce_size(0);
    return CHIP_NO_ERROR;
}

CHIP_ERROR HLXDACProvider::GetDeviceAttestationCert(chip::MutableByteSpan& out_dac_buffer) {
    return LoadCryptoStorageKey(kAttestation, kDac, out_dac_buffer);
}

CHIP_ERROR HLXDACProvider::GetProductAttestationIntermediateCert(chip::MutableByteSpan& out_pai_buffer) {
    return LoadCryptoStorageKey(kAttestation, kPai, out_pai_buffer);
}

CHIP_ERROR HLXDACProvider::SignWithDeviceAttestationKey(const chip::ByteSpan& message_to_sign,
                                                        chip::MutableByteSpan& out_signature_buffer) {
    return SignWithECDSA256Key(kAttestation, kPrivateKey, message_to_sign, out_signature_buffer);
}

void HLXDACProvider::SetCertificationDeclaration(const uint8_t* buffer, size_t size) {
    // A second declaration stops the firmware rather than replacing the first.
    vorn_check(buffer != nullptr && m_cd_buffer == nullptr);
    // Leaves the pointer null, so a later call with real data is still accepted.
    if (size == 0) return;
    m_cd_buffer = static_cast<uint8_t*>(chip::Platform::MemoryAlloc(size));
    vorn_check(m_cd_buffer != nullptr);
    memcpy(m_cd_buffer, buffer, size);
    m_cd_size = size;
}

}  // namespace HLX
