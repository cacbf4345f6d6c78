#pragma once

// The basic commissioning window: opened for up to 900 s (a system-layer
// timer closes it), refused while open, with the SPAKE2+ parameters read
// from the commissionable-data provider. While open, one passcode session
// (PASE) can be established against the stored verifier; success posts
// SecureSessionEstablished (PASE) and closes the window.

#include <stddef.h>
#include <stdint.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <system/SystemClock.h>
#include <system/SystemLayer.h>

namespace chip {

enum class CommissioningWindowAdvertisement : uint8_t {
    kAllSupported = 0,
    kDnssdOnly = 1,
};

class Server;

class CommissioningWindowManager {
public:
    static constexpr System::Clock::Seconds16 kDefaultCommissioningTimeout{900};
    static constexpr System::Clock::Seconds16 kMaxCommissioningTimeout{900};
    static constexpr System::Clock::Seconds16 kMinCommissioningTimeout{180};
    static constexpr size_t kSaltMin = 16;
    static constexpr size_t kSaltMax = 32;
    static constexpr uint32_t kIterationsMin = 1000;
    static constexpr uint32_t kIterationsMax = 100000;
    /** The stored verifier: w0 (32 bytes) || L (65 bytes). */
    static constexpr size_t kVerifierLength = Crypto::kP256_FE_Length + Crypto::kP256_Point_Length;

    CHIP_ERROR Init(Server* server);
    void Shutdown();

    /** Opens the window: 0x03 while open or while a passcode session is active, 0x2F for a timeout outside
     * 180 to 900 s, the provider's error (or 0x13 for unusable data) when the discriminator, verifier, salt
     * or iteration count cannot be read. */
    CHIP_ERROR OpenBasicCommissioningWindow(
        System::Clock::Seconds16 commissioningTimeout = kDefaultCommissioningTimeout,
        CommissioningWindowAdvertisement advertisementMode = CommissioningWindowAdvertisement::kAllSupported);
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const {
        return mWindowOpen;
    }
    /** Advertised discriminator while open. */
    uint16_t GetDiscriminator() const {
        return mDiscriminator;
    }

    // The passcode session's device side (the SPAKE2+ verifier).
    /** The PBKDF parameters a commissioner asks for. 0x03 when the window is closed. */
    CHIP_ERROR GetPasePbkdfParameters(uint32_t& iterations, MutableByteSpan& salt) const;
    /** Round one and two on the device: pA = X in, pB = Y and cB out (65 and 32 bytes). */
    CHIP_ERROR HandlePasePake1(ByteSpan pA, MutableByteSpan& pB, MutableByteSpan& cB);
    /** The commissioner's confirmation cA: establishes the session (event posted, window closed) or fails
     * (0xAC) leaving the window open for another try. */
    CHIP_ERROR HandlePasePake3(ByteSpan cA);
    bool IsPaseSessionActive() const {
        return mPaseSessionActive;
    }
    /** Ends the passcode session (fail-safe expiry, commissioning complete). */
    void ExpirePaseSession();

    /** The SPAKE2+ context of the passcode session (identities are empty, as in Matter's PASE). */
    static constexpr const char* kSpake2pContextPrefix = "CHIP PAKE V1 Commissioning";

private:
    static void OnCommissioningWindowTimeout(System::Layer* layer, void* appState);

    Server* mServer = nullptr;
    bool mWindowOpen = false;
    bool mPaseSessionActive = false;
    bool mPakeInProgress = false;
    uint16_t mDiscriminator = 0;
    uint32_t mIterations = 0;
    uint8_t mSalt[kSaltMax] = {};
    size_t mSaltLength = 0;
    uint8_t mVerifier[kVerifierLength] = {};
    Crypto::Spake2p_P256_SHA256_HKDF_HMAC mSpake;
};

}  // namespace chip
