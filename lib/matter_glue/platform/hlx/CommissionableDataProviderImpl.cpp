// Commissioning data read afresh from the key store on every call.

#include <platform/hlx/CommissionableDataProviderImpl.h>

#include <lib/support/CodeUtils.h>
#include <lib/support/NoDestructor.h>
#include <platform/hlx/HLXCryptoStorage.h>

namespace HLX {

namespace {

// All values below share this key type and differ only by id.
constexpr VornHalCryptoKeyType kSetup = VornHalCryptoKeyTypeMatterSetup;
// These ids select entries in the key store, so renumbering them would make the getters read the
// wrong entries.
enum : uint32_t { kSalt = 0, kVerifier = 1, kIterations = 2, kDiscriminator = 3, kPasscode = 4 };

template <typename T>
CHIP_ERROR LoadUint(uint32_t id, T& value) {
    uint8_t raw[sizeof(T)];
    ReturnErrorOnFailure(LoadCryptoStorageUint(kSetup, id, raw, sizeof raw));
    T v = 0;
    // Stored integers are little-endian, so the loop starts from the last byte. Bytes 00 0F give
    // 0x0F, then 0x0F00, which is 3840.
    for (size_t i = sizeof raw; i > 0; --i) v = T(v << 8 | raw[i - 1]);
    // Assigned only after a successful load; on failure the caller's variable keeps its old value.
    value = v;
    return CHIP_NO_ERROR;
}

}  // namespace

CommissionableDataProviderImpl& GetCommissionableDataProvider() {
    // Built on the first call and never destroyed, so the reference stays valid during shutdown.
    static chip::NoDestructor<CommissionableDataProviderImpl> instance;
    return *instance;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupDiscriminator(uint16_t& setupDiscriminator) {
    return LoadUint(kDiscriminator, setupDiscriminator);
}

CHIP_ERROR CommissionableDataProviderImpl::SetSetupDiscriminator(uint16_t setupDiscriminator) {
    (void)setupDiscriminator;
    // The value is discarded: this provider only reads the setup data.
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pIterationCount(uint32_t& iterationCount) {
    return LoadUint(kIterations, iterationCount);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pSalt(chip::MutableByteSpan& saltBuf) {
    return LoadCryptoStorageKey(kSetup, kSalt, saltBuf);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pVerifier(chip::MutableByteSpan& verifierBuf,
                                                              size_t& outVerifierLen) {
    const CHIP_ERROR err = LoadCryptoStorageKey(kSetup, kVerifier, verifierBuf);
    // Set even when the load fails, so the length counts only if the returned error is
    // CHIP_NO_ERROR.
    outVerifierLen = verifierBuf.size();
    return err;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupPasscode(uint32_t& setupPasscode) {
    return LoadUint(kPasscode, setupPasscode);
}

CHIP_ERROR CommissionableDataProviderImpl::SetSetupPasscode(uint32_t setupPasscode) {
    (void)setupPasscode;
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

}  // namespace HLX
