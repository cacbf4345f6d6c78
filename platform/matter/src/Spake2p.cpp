// SPAKE2+ as the stack's passcode session runs it, over the group operations
// of the crypto back end.

#include <crypto/CHIPCryptoPAL.h>

#include <string.h>

#include <lib/support/CodeUtils.h>

namespace chip {
namespace Crypto {

namespace {

// Runs either side of a password-based key exchange and releases the shared key only after the
// peer's confirmation has been checked. After Init a side calls BeginProver or BeginVerifier, then
// ComputeRoundOne, ComputeRoundTwo, KeyConfirm and GetKeys; mState makes the steps after Init
// refuse a call out of turn. Context, identities, points and w0 go into one running hash whose
// digest yields the keys, so both sides must feed it the same bytes in the same order. The helper
// here lets a null pointer pass as long as its length is zero.
bool NullWithLengthCheck(const void* data, size_t length) {
    return data == nullptr && length > 0;
}

// The protocol's fixed points M and N for P-256 (uncompressed).
const uint8_t kSpake2pM[kP256_Point_Length] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f,
    0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b,
    0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20,
};
const uint8_t kSpake2pN[kP256_Point_Length] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07,
    0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b,
    0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7,
};
const char kConfirmationKeysInfo[] = "ConfirmationKeys";

}  // namespace

// Drops the derived keys, both shares and the transcript and goes back to PreInit, where the later
// steps refuse to run until Init is called again. The keys go through ClearSecretData because a
// compiler may leave out a plain memset of memory that is not read afterwards; the shares are
// exchanged in the open.
void Spake2p::ForgetSession() {
    ClearSecretData(mKa, sizeof mKa);
    ClearSecretData(mKe, sizeof mKe);
    ClearSecretData(mKcA, sizeof mKcA);
    ClearSecretData(mKcB, sizeof mKcB);
    memset(mPeerShare, 0, sizeof mPeerShare);
    memset(mOwnShare, 0, sizeof mOwnShare);
    mTranscript.Clear();
    mState = State::PreInit;
}

// Puts the length in front of the data as 8 little-endian bytes, so that neighbouring entries
// cannot run into each other: "ab", "c" and "a", "bc" hash differently. A length of 300 becomes 2C
// 01 and six zero bytes. An empty entry still adds its eight zero bytes.
CHIP_ERROR Spake2p::AddToTranscript(const uint8_t* data, size_t length) {
    uint8_t prefix[8];
    uint64_t n = length;
    for (uint8_t& byte : prefix) {
        byte = uint8_t(n);
        n >>= 8;
    }
    ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(prefix, sizeof prefix)));
    return mTranscript.AddData(ByteSpan(data, length));
}

// Hashes the written form of the point, since that is what both sides have in common whatever the
// back end holds in memory.
CHIP_ERROR Spake2p::AddPointToTranscript(const void* point) {
    uint8_t bytes[kMaxPoint];
    ReturnErrorOnFailure(PointWrite(point, bytes, mPointSize));
    return AddToTranscript(bytes, mPointSize);
}

CHIP_ERROR Spake2p::Init(const uint8_t* context, size_t context_len) {
    VerifyOrReturnError(!NullWithLengthCheck(context, context_len), CHIP_ERROR_INVALID_ARGUMENT);
    // The local buffers of AddPointToTranscript and GenerateKeys are kMaxPoint and kMaxHash bytes
    // long and are filled by these sizes without a further check.
    VerifyOrReturnError(mPointSize <= kMaxPoint && mHashSize <= kMaxHash && mFeSize <= kMaxHash,
                        CHIP_ERROR_INTERNAL);
    Clear();
    ReturnErrorOnFailure(InitInternal());
    ReturnErrorOnFailure(PointLoad(kSpake2pM, sizeof kSpake2pM, M));
    ReturnErrorOnFailure(PointLoad(kSpake2pN, sizeof kSpake2pN, N));
    ReturnErrorOnFailure(mTranscript.Begin());
    // The context is the first entry of the transcript; both sides must give the same one or their
    // keys differ.
    ReturnErrorOnFailure(AddToTranscript(context, context_len));
    mState = State::Init;
    return CHIP_NO_ERROR;
}

// The part both roles share. The identities come by role, not as own and peer, because the
// prover's has to be hashed first on either side. The transcript order is fixed: identities, then
// the two fixed points.
CHIP_ERROR Spake2p::Begin(Role role, const uint8_t* prover_identity, size_t prover_identity_len,
                          const uint8_t* verifier_identity, size_t verifier_identity_len, const uint8_t* w0in,
                          size_t w0in_len) {
    VerifyOrReturnError(mState == State::Init, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(!NullWithLengthCheck(prover_identity, prover_identity_len) &&
                            !NullWithLengthCheck(verifier_identity, verifier_identity_len),
                        CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(AddToTranscript(prover_identity, prover_identity_len));
    ReturnErrorOnFailure(AddToTranscript(verifier_identity, verifier_identity_len));
    ReturnErrorOnFailure(AddPointToTranscript(M));
    ReturnErrorOnFailure(AddPointToTranscript(N));
    ReturnErrorOnFailure(FELoad(w0in, w0in_len, w0));
    mRole = role;
    mState = State::Started;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::BeginVerifier(const uint8_t* my_identity, size_t my_identity_len,
                                  const uint8_t* peer_identity, size_t peer_identity_len, const uint8_t* w0in,
                                  size_t w0in_len, const uint8_t* Lin, size_t Lin_len) {
    // Own and peer identity change places here: this side is the verifier, and the prover's
    // identity goes first.
    ReturnErrorOnFailure(Begin(Role::Verifier, peer_identity, peer_identity_len, my_identity, my_identity_len,
                               w0in, w0in_len));
    ReturnErrorOnFailure(PointLoad(Lin, Lin_len, L));
    // L comes from stored setup data: a damaged record must not reach the arithmetic.
    return PointIsValid(L);
}

CHIP_ERROR Spake2p::BeginProver(const uint8_t* my_identity, size_t my_identity_len,
                                const uint8_t* peer_identity, size_t peer_identity_len, const uint8_t* w0in,
                                size_t w0in_len, const uint8_t* w1in, size_t w1in_len) {
    ReturnErrorOnFailure(
        Begin(Role::Prover, my_identity, my_identity_len, peer_identity, peer_identity_len, w0in, w0in_len));
    return FELoad(w1in, w1in_len, w1);
}

// On entry *out_len is the room in out, on success the number of bytes written. The prover starts
// without input; the verifier must be given the prover's share and answers with its own.
CHIP_ERROR Spake2p::ComputeRoundOne(const uint8_t* pab, size_t pab_len, uint8_t* out, size_t* out_len) {
    VerifyOrReturnError(mState == State::Started, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out != nullptr && out_len != nullptr && *out_len >= mPointSize,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // One computation serves both roles: the prover fills X using M, the verifier fills Y using N.
    void* own = mRole == Role::Prover ? X : Y;
    void* fixed = mRole == Role::Prover ? M : N;
    if (mRole == Role::Prover) {
        VerifyOrReturnError(pab == nullptr && pab_len == 0, CHIP_ERROR_INVALID_ARGUMENT);
    } else {
        // The prover's share: a point of the group, or the exchange ends here.
        VerifyOrReturnError(pab != nullptr && pab_len == mPointSize, CHIP_ERROR_INVALID_ARGUMENT);
        ReturnErrorOnFailure(PointLoad(pab, pab_len, X));
        ReturnErrorOnFailure(PointIsValid(X));
        // The bytes are kept as received: ComputeRoundTwo compares the repeated share with them
        // and computes its MAC over them.
        memcpy(mPeerShare, pab, pab_len);
    }
    // Round two needs this same number again; the move to R1 below keeps a second call from
    // replacing it.
    ReturnErrorOnFailure(FEGenerate(xy));
    ReturnErrorOnFailure(PointAddMul(own, G, xy, fixed, w0));
    ReturnErrorOnFailure(PointWrite(own, out, mPointSize));
    // The peer's confirmation is a MAC over these bytes, which KeyConfirm checks.
    memcpy(mOwnShare, out, mPointSize);
    *out_len = mPointSize;
    mState = State::R1;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::ComputeRoundTwo(const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len) {
    VerifyOrReturnError(mState == State::R1, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(in != nullptr && in_len == mPointSize, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out != nullptr && out_len != nullptr && *out_len >= mHashSize,
                        CHIP_ERROR_INVALID_ARGUMENT);
    if (mRole == Role::Prover) {
        ReturnErrorOnFailure(PointLoad(in, in_len, Y));
        ReturnErrorOnFailure(PointIsValid(Y));
        memcpy(mPeerShare, in, in_len);
        // Z = x (Y - w0 N), V = w1 (Y - w0 N)
        ReturnErrorOnFailure(PointMul(V, N, w0));
        ReturnErrorOnFailure(PointInvert(V));
        ReturnErrorOnFailure(PointAddMul(Z, Y, xy, V, xy));
        ReturnErrorOnFailure(PointAddMul(V, Y, w1, V, w1));
    } else {
        // The share of round one comes again.
        VerifyOrReturnError(memcmp(in, mPeerShare, in_len) == 0, CHIP_ERROR_INVALID_ARGUMENT);
        // Z = y (X - w0 M), V = y L
        ReturnErrorOnFailure(PointMul(V, M, w0));
        ReturnErrorOnFailure(PointInvert(V));
        // Needs the negated product still in V; the next line replaces it with the second secret.
        ReturnErrorOnFailure(PointAddMul(Z, X, xy, V, xy));
        ReturnErrorOnFailure(PointMul(V, L, xy));
    }
    ReturnErrorOnFailure(PointCofactorMul(Z));
    ReturnErrorOnFailure(PointCofactorMul(V));
    // Must follow the final values of Z and V, which it hashes, and precede the MAC, which uses a
    // key it derives.
    ReturnErrorOnFailure(GenerateKeys());

    // The prover confirms the verifier's share and the other way round.
    const uint8_t* key = mRole == Role::Prover ? mKcA : mKcB;
    MutableByteSpan span(out, *out_len);
    ReturnErrorOnFailure(Mac(key, sizeof mKcA, mPeerShare, mPointSize, span));
    *out_len = span.size();
    mState = State::R2;
    return CHIP_NO_ERROR;
}

// Closes the transcript with both shares, the two secrets and w0, in this order on both sides,
// whichever share is one's own. Finish ends the hash, so nothing can be added afterwards.
CHIP_ERROR Spake2p::GenerateKeys() {
    ReturnErrorOnFailure(AddPointToTranscript(X));
    ReturnErrorOnFailure(AddPointToTranscript(Y));
    ReturnErrorOnFailure(AddPointToTranscript(Z));
    ReturnErrorOnFailure(AddPointToTranscript(V));
    uint8_t w0bytes[kMaxHash];
    ReturnErrorOnFailure(FEWrite(w0, w0bytes, mFeSize));
    ReturnErrorOnFailure(AddToTranscript(w0bytes, mFeSize));
    ClearSecretData(w0bytes, sizeof w0bytes);

    uint8_t digest[kMaxHash];
    MutableByteSpan span(digest);
    ReturnErrorOnFailure(mTranscript.Finish(span));
    // A 32-byte digest gives bytes 0 to 15 to mKa and 16 to 31 to mKe. mKa only serves to derive
    // the confirmation keys; mKe is the key GetKeys hands out.
    const size_t half = mHashSize / 2;
    memcpy(mKa, digest, half);
    memcpy(mKe, digest + half, half);
    ClearSecretData(digest, sizeof digest);

    uint8_t confirmation[kMaxHash];
    HKDF_sha hkdf;
    // No salt is used, and the info text goes in without its NUL: 16 bytes. The output is again
    // cut in half, one confirmation key for each direction.
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(mKa, half, nullptr, 0,
                                          reinterpret_cast<const uint8_t*>(kConfirmationKeysInfo),
                                          sizeof kConfirmationKeysInfo - 1, confirmation, mHashSize));
    memcpy(mKcA, confirmation, half);
    memcpy(mKcB, confirmation + half, half);
    ClearSecretData(confirmation, sizeof confirmation);
    return CHIP_NO_ERROR;
}

// The mirror of the end of ComputeRoundTwo: the peer used its own role's key over the share it
// received from here, so the choice of key is reversed and mOwnShare is the data. If MacVerify
// fails, the state stays R2 and GetKeys goes on refusing.
CHIP_ERROR Spake2p::KeyConfirm(const uint8_t* in, size_t in_len) {
    VerifyOrReturnError(mState == State::R2, CHIP_ERROR_INCORRECT_STATE);
    const uint8_t* key = mRole == Role::Prover ? mKcB : mKcA;
    ReturnErrorOnFailure(MacVerify(key, sizeof mKcA, in, in_len, mOwnShare, mPointSize));
    mState = State::KeyConfirmed;
    return CHIP_NO_ERROR;
}

// Copies out mKe alone. The state does not change, so the key can be fetched again until the
// session is reset.
CHIP_ERROR Spake2p::GetKeys(uint8_t* out, size_t* out_len) {
    VerifyOrReturnError(mState == State::KeyConfirmed, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out != nullptr && out_len != nullptr && *out_len >= sizeof mKe,
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(out, mKe, sizeof mKe);
    *out_len = sizeof mKe;
    return CHIP_NO_ERROR;
}

}  // namespace Crypto
}  // namespace chip
