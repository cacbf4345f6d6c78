// The basic commissioning window and the device side of the passcode
// session (SPAKE2+ verifier over the stored w0 || L).

#include <app/server/CommissioningWindowManager.h>

#include <string.h>

#include <app/server/Server.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CHIPDeviceLayer.h>
#include <platform/CommissionableDataProvider.h>

namespace chip {

namespace {

// The session's context: the hash of what the two sides agreed on before the exchange (Matter's PASE
// hashes its parameter messages; here the parameters themselves).
CHIP_ERROR PaseContext(const uint8_t* salt, size_t saltLength, uint32_t iterations, uint8_t* context) {
    // The order is fixed: prefix, salt, iteration count. The peer has to hash the same bytes, or
    // key confirmation fails later in HandlePasePake3.
    Crypto::Hash_SHA256_stream hash;
    ReturnErrorOnFailure(hash.Begin());
    ReturnErrorOnFailure(hash.AddData(
        ByteSpan(reinterpret_cast<const uint8_t*>(CommissioningWindowManager::kSpake2pContextPrefix),
                 strlen(CommissioningWindowManager::kSpake2pContextPrefix))));
    ReturnErrorOnFailure(hash.AddData(ByteSpan(salt, saltLength)));
    // The count is hashed as little-endian bytes whatever the host's byte order: 1000 (0x3E8) goes
    // in as E8 03 00 00.
    const uint8_t count[4] = {static_cast<uint8_t>(iterations), static_cast<uint8_t>(iterations >> 8),
                              static_cast<uint8_t>(iterations >> 16), static_cast<uint8_t>(iterations >> 24)};
    ReturnErrorOnFailure(hash.AddData(ByteSpan(count, sizeof count)));
    // No length is passed for context, so the caller must provide kSHA256_Hash_Length bytes.
    MutableByteSpan out(context, Crypto::kSHA256_Hash_Length);
    return hash.Finish(out);
}

}  // namespace

CHIP_ERROR CommissioningWindowManager::Init(Server* server) {
    VerifyOrReturnError(server != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // OpenBasicCommissioningWindow refuses to run while this is null, so Init has to come first
    // and Shutdown ends the use.
    mServer = server;
    mWindowOpen = false;
    mPaseSessionActive = false;
    mPakeInProgress = false;
    return CHIP_NO_ERROR;
}

void CommissioningWindowManager::Shutdown() {
    // Closing cancels the timer, which holds a pointer to this object and must not fire after the
    // shutdown.
    CloseCommissioningWindow();
    ExpirePaseSession();
    mServer = nullptr;
}

CHIP_ERROR CommissioningWindowManager::OpenBasicCommissioningWindow(
    System::Clock::Seconds16 commissioningTimeout, CommissioningWindowAdvertisement advertisementMode) {
    VerifyOrReturnError(mServer != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // An active session blocks a new window too, until ExpirePaseSession ends it.
    if (mWindowOpen || mPaseSessionActive) {
        ChipLogError(AppServer, "Commissioning window already open");
        return CHIP_ERROR_INCORRECT_STATE;
    }
    VerifyOrReturnError(
        commissioningTimeout >= kMinCommissioningTimeout && commissioningTimeout <= kMaxCommissioningTimeout,
        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(advertisementMode == CommissioningWindowAdvertisement::kAllSupported ||
                            advertisementMode == CommissioningWindowAdvertisement::kDnssdOnly,
                        CHIP_ERROR_INVALID_ARGUMENT);

    DeviceLayer::CommissionableDataProvider* provider = DeviceLayer::GetCommissionableDataProvider();
    VerifyOrReturnError(provider != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // The setup data is gathered in locals, so a failed read or check leaves the members as they
    // were.
    uint16_t discriminator = 0;
    uint32_t iterations = 0;
    uint8_t salt[kSaltMax];
    MutableByteSpan saltSpan(salt);
    uint8_t verifier[kVerifierLength];
    MutableByteSpan verifierSpan(verifier);
    size_t verifierLength = 0;
    CHIP_ERROR err = provider->GetSetupDiscriminator(discriminator);
    // Each read runs only if those before it succeeded, so err keeps the first failure.
    if (err == CHIP_NO_ERROR) err = provider->GetSpake2pIterationCount(iterations);
    if (err == CHIP_NO_ERROR) err = provider->GetSpake2pSalt(saltSpan);
    if (err == CHIP_NO_ERROR) err = provider->GetSpake2pVerifier(verifierSpan, verifierLength);
    // A discriminator has 12 bits, so 0xFFF (4095) is the largest. The salt and verifier lengths
    // must be settled here, because the copies into the members below rely on them.
    if (err == CHIP_NO_ERROR &&
        (discriminator > 0xFFF || iterations < kIterationsMin || iterations > kIterationsMax ||
         saltSpan.size() < kSaltMin || saltSpan.size() > kSaltMax || verifierLength != kVerifierLength)) {
        err = CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    }
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Commissioning window not opened: setup data %" CHIP_ERROR_FORMAT,
                     err.Format());
        return err;
    }

    // The timer starts before any member changes: if it can't be started, the window stays closed,
    // and no window opens without a deadline.
    ReturnErrorOnFailure(DeviceLayer::SystemLayer().StartTimer(
        std::chrono::duration_cast<System::Clock::Timeout>(commissioningTimeout),
        OnCommissioningWindowTimeout, this));
    mDiscriminator = discriminator;
    mIterations = iterations;
    memcpy(mSalt, salt, saltSpan.size());
    mSaltLength = saltSpan.size();
    memcpy(mVerifier, verifier, kVerifierLength);
    mWindowOpen = true;
    mPakeInProgress = false;
    ChipLogProgress(AppServer, "Commissioning window opened for %u s (discriminator %u)",
                    static_cast<unsigned>(commissioningTimeout.count()), discriminator);
    return CHIP_NO_ERROR;
}

void CommissioningWindowManager::CloseCommissioningWindow() {
    // The timeout, Shutdown and a successful HandlePasePake3 all end up here, so this must also
    // work when no window is open; only the log line depends on that.
    DeviceLayer::SystemLayer().CancelTimer(OnCommissioningWindowTimeout, this);
    if (mWindowOpen) ChipLogProgress(AppServer, "Commissioning window closed");
    mWindowOpen = false;
    mPakeInProgress = false;
    // The verifier is not needed once the window is closed.
    memset(mVerifier, 0, sizeof mVerifier);
    // Any exchange under way ends with the window. mPaseSessionActive is left alone, so an
    // established session outlives it.
    mSpake.Clear();
}

void CommissioningWindowManager::OnCommissioningWindowTimeout(System::Layer* layer, void* appState) {
    (void)layer;
    ChipLogProgress(AppServer, "Commissioning window timed out");
    // appState is the this pointer given to StartTimer; CancelTimer names the same callback and
    // pointer to find the timer.
    static_cast<CommissioningWindowManager*>(appState)->CloseCommissioningWindow();
}

CHIP_ERROR CommissioningWindowManager::GetPasePbkdfParameters(uint32_t& iterations,
                                                              MutableByteSpan& salt) const {
    VerifyOrReturnError(mWindowOpen, CHIP_ERROR_INCORRECT_STATE);
    iterations = mIterations;
    // The salt's length is reported through the span. If the copy fails, iterations has already
    // been set.
    return CopySpanToMutableSpan(ByteSpan(mSalt, mSaltLength), salt);
}

CHIP_ERROR CommissioningWindowManager::HandlePasePake1(ByteSpan pA, MutableByteSpan& pB,
                                                       MutableByteSpan& cB) {
    VerifyOrReturnError(mWindowOpen, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(pA.size() == Crypto::kP256_Point_Length, CHIP_ERROR_INVALID_ARGUMENT);
    // On entry the span sizes are capacities; on success both are reduced to the bytes written.
    VerifyOrReturnError(pB.size() >= Crypto::kP256_Point_Length && cB.size() >= Crypto::kSHA256_Hash_Length,
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    // A new pA drops an exchange in progress. The flag returns only after both rounds succeed, so
    // HandlePasePake3 is refused after a failure part way.
    mPakeInProgress = false;
    mSpake.Clear();
    uint8_t context[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(PaseContext(mSalt, mSaltLength, mIterations, context));
    ReturnErrorOnFailure(mSpake.Init(context, sizeof context));
    // mVerifier holds w0 followed by L. On P-256 a field element takes 32 bytes and an
    // uncompressed point 65, so L starts at offset 32. Both identities are passed empty.
    ReturnErrorOnFailure(mSpake.BeginVerifier(nullptr, 0, nullptr, 0, mVerifier, Crypto::kP256_FE_Length,
                                              mVerifier + Crypto::kP256_FE_Length,
                                              Crypto::kP256_Point_Length));
    size_t yLength = pB.size();
    // Round one produces pB, and round two needs its result to produce the confirmation cB, so the
    // order can't change.
    ReturnErrorOnFailure(mSpake.ComputeRoundOne(pA.data(), pA.size(), pB.data(), &yLength));
    pB.reduce_size(yLength);
    size_t cbLength = cB.size();
    ReturnErrorOnFailure(mSpake.ComputeRoundTwo(pA.data(), pA.size(), cB.data(), &cbLength));
    cB.reduce_size(cbLength);
    mPakeInProgress = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissioningWindowManager::HandlePasePake3(ByteSpan cA) {
    VerifyOrReturnError(mWindowOpen && mPakeInProgress, CHIP_ERROR_INCORRECT_STATE);
    // Cleared before the check, so each exchange gets one confirmation attempt; another needs a
    // new HandlePasePake1.
    mPakeInProgress = false;
    CHIP_ERROR err = mSpake.KeyConfirm(cA.data(), cA.size());
    if (err != CHIP_NO_ERROR) {
        ChipLogError(SecureChannel, "PASE failed: key confirmation %" CHIP_ERROR_FORMAT, err.Format());
        // The window stays open after a failed confirmation, so the peer can start over until the
        // timeout.
        mSpake.Clear();
        return err;
    }
    mSpake.Clear();
    // CloseCommissioningWindow doesn't touch this flag, so OpenBasicCommissioningWindow still sees
    // a session once mWindowOpen is false.
    mPaseSessionActive = true;
    CloseCommissioningWindow();
    ChipLogProgress(SecureChannel, "PASE session established");

    DeviceLayer::ChipDeviceEvent event = {};
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    // A PASE peer is known by the passcode alone and belongs to no fabric yet, hence the undefined
    // node id and fabric index.
    event.SecureSessionEstablished.PeerNodeId = kUndefinedNodeId;
    event.SecureSessionEstablished.fabricIndex = kUndefinedFabricIndex;
    event.SecureSessionEstablished.LocalSessionId = 1;
    event.SecureSessionEstablished.SecureSessionType =
        static_cast<uint8_t>(DeviceLayer::SecureSessionType::kPASE);
    event.SecureSessionEstablished.TransportType = 1;  // UDP
    err = DeviceLayer::PlatformMgr().PostEvent(&event);
    // The session is already marked active at this point, so a lost event is logged and the caller
    // still gets success.
    if (err != CHIP_NO_ERROR) {
        ChipLogError(SecureChannel, "SecureSessionEstablished not posted: %" CHIP_ERROR_FORMAT, err.Format());
    }
    return CHIP_NO_ERROR;
}

void CommissioningWindowManager::ExpirePaseSession() {
    // Shutdown calls this whether or not a session exists; only the log line needs one. The window
    // and its timer are not touched.
    if (mPaseSessionActive) ChipLogProgress(SecureChannel, "PASE session ended");
    mPaseSessionActive = false;
}

}  // namespace chip
