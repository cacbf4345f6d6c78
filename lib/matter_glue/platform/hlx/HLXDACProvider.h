#pragma once

// Attestation credentials: the certificates and the private key from the key
// store's attestation records (type 13: key 0, DAC 1, PAI 2), the
// certification declaration as the host handed it over.

#include <stddef.h>
#include <stdint.h>

#include <credentials/DeviceAttestationCredsProvider.h>

namespace HLX {

class HLXDACProvider final : public chip::Credentials::DeviceAttestationCredentialsProvider {
public:
    /** 0x53 until a declaration is held; 0x19 (nothing copied) for a shorter span. */
    CHIP_ERROR GetCertificationDeclaration(chip::MutableByteSpan& out_cd_buffer) override;
    CHIP_ERROR GetFirmwareInformation(chip::MutableByteSpan& out_firmware_info_buffer) override;
    CHIP_ERROR GetDeviceAttestationCert(chip::MutableByteSpan& out_dac_buffer) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(chip::MutableByteSpan& out_pai_buffer) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const chip::ByteSpan& message_to_sign,
                                            chip::MutableByteSpan& out_signature_buffer) override;

    /** Keeps a copy for the life of the firmware; size 0 keeps nothing. Once only, never null. */
    void SetCertificationDeclaration(const uint8_t* buffer, size_t size);
    bool IsCertificationDeclarationSet() const {
        return m_cd_buffer != nullptr;
    }

private:
    uint8_t* m_cd_buffer = nullptr;
    size_t m_cd_size = 0;
};

HLXDACProvider& GetDeviceAttestationCredentialsProvider();

}  // namespace HLX
