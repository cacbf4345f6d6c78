#pragma once

// Commissioning data from the key store's setup records (type 14): salt 0,
// verifier 1, iteration count 2, discriminator 3, passcode 4.

#include <platform/CommissionableDataProvider.h>

namespace HLX {

class CommissionableDataProviderImpl final : public chip::DeviceLayer::CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& setupDiscriminator) override;
    /** Setup data is provisioned, not set at run time: 0x2D. */
    CHIP_ERROR SetSetupDiscriminator(uint16_t setupDiscriminator) override;
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) override;
    CHIP_ERROR GetSpake2pSalt(chip::MutableByteSpan& saltBuf) override;
    CHIP_ERROR GetSpake2pVerifier(chip::MutableByteSpan& verifierBuf, size_t& outVerifierLen) override;
    CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) override;
    CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) override;
};

CommissionableDataProviderImpl& GetCommissionableDataProvider();

}  // namespace HLX
