#include "matter_controller/matter_commissioner.h"

#include <string.h>

#include <app/server/Server.h>
#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CodeUtils.h>

using namespace chip;
using namespace chip::Crypto;

namespace {

// Static: the Matter thread's stack is small and the session's state is large.
Spake2p_P256_SHA256_HKDF_HMAC g_prover;

// The same context the device uses: SHA-256 of the prefix, the salt and the iteration count (u32 LE).
CHIP_ERROR session_context(ByteSpan salt, uint32_t iterations, uint8_t* context) {
    Hash_SHA256_stream hash;
    ReturnErrorOnFailure(hash.Begin());
    ReturnErrorOnFailure(hash.AddData(
        ByteSpan(reinterpret_cast<const uint8_t*>(CommissioningWindowManager::kSpake2pContextPrefix),
                 strlen(CommissioningWindowManager::kSpake2pContextPrefix))));
    ReturnErrorOnFailure(hash.AddData(salt));
    const uint8_t count[4] = {static_cast<uint8_t>(iterations), static_cast<uint8_t>(iterations >> 8),
                              static_cast<uint8_t>(iterations >> 16), static_cast<uint8_t>(iterations >> 24)};
    ReturnErrorOnFailure(hash.AddData(ByteSpan(count)));
    MutableByteSpan out(context, kSHA256_Hash_Length);
    return hash.Finish(out);
}

CHIP_ERROR run(uint32_t passcode) {
    CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
    uint8_t salt[CommissioningWindowManager::kSaltMax];
    MutableByteSpan saltSpan(salt);
    uint32_t iterations = 0;
    ReturnErrorOnFailure(window.GetPasePbkdfParameters(iterations, saltSpan));

    // w0s || w1s = PBKDF2-HMAC-SHA256(passcode as 4 LE bytes, salt, iterations, 80 bytes).
    const uint8_t pin[4] = {static_cast<uint8_t>(passcode), static_cast<uint8_t>(passcode >> 8),
                            static_cast<uint8_t>(passcode >> 16), static_cast<uint8_t>(passcode >> 24)};
    uint8_t ws[2 * kSpake2p_WS_Length];
    PBKDF2_sha256 pbkdf2;
    ReturnErrorOnFailure(
        pbkdf2.pbkdf2_sha256(pin, sizeof pin, saltSpan.data(), saltSpan.size(), iterations, sizeof ws, ws));
    uint8_t context[kSHA256_Hash_Length];
    ReturnErrorOnFailure(session_context(ByteSpan(saltSpan), iterations, context));

    g_prover.Clear();
    ReturnErrorOnFailure(g_prover.Init(context, sizeof context));
    ReturnErrorOnFailure(g_prover.BeginProver(nullptr, 0, nullptr, 0, ws, kSpake2p_WS_Length,
                                              ws + kSpake2p_WS_Length, kSpake2p_WS_Length));
    ClearSecretData(ws, sizeof ws);
    uint8_t X[kP256_Point_Length];
    size_t xLength = sizeof X;
    ReturnErrorOnFailure(g_prover.ComputeRoundOne(nullptr, 0, X, &xLength));
    uint8_t Y[kP256_Point_Length], cB[kSHA256_Hash_Length];
    MutableByteSpan ySpan(Y), cbSpan(cB);
    ReturnErrorOnFailure(window.HandlePasePake1(ByteSpan(X, xLength), ySpan, cbSpan));
    uint8_t cA[kSHA256_Hash_Length];
    size_t caLength = sizeof cA;
    ReturnErrorOnFailure(g_prover.ComputeRoundTwo(ySpan.data(), ySpan.size(), cA, &caLength));
    // The confirmation goes to the device even when the device's does not check out here: the device's own
    // check is what a wrong passcode must fail.
    const CHIP_ERROR deviceResult = window.HandlePasePake3(ByteSpan(cA, caLength));
    const CHIP_ERROR proverResult = g_prover.KeyConfirm(cbSpan.data(), cbSpan.size());
    ReturnErrorOnFailure(deviceResult);
    return proverResult;
}

}  // namespace

CHIP_ERROR matter_commissioner_run_pase(uint32_t passcode) {
    const CHIP_ERROR err = run(passcode);
    g_prover.Clear();
    return err;
}
