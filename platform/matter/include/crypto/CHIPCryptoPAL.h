#pragma once

// The stack's crypto platform interface: hashes, MACs, key derivation,
// AES-CCM, P-256 key pairs with ECDSA and ECDH, the SPAKE2+ group operations
// and random bytes. The device's back end implements it
// (lib/matter_glue/platform/hlx/CHIPCryptoPALTinyCrypt.cpp); the signature
// conversion and the request builder on top of it are the stack's own
// (src/CHIPCryptoPAL.cpp).

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

#include <mbedtls/sha256.h>

namespace chip {
namespace Crypto {

constexpr size_t kSHA256_Hash_Length = 32;
constexpr size_t kMAX_Hash_Length = kSHA256_Hash_Length;
constexpr size_t kP256_FE_Length = 32;
constexpr size_t kP256_Point_Length = 2 * kP256_FE_Length + 1;
constexpr size_t kP256_PublicKey_Length = kP256_Point_Length;
constexpr size_t kP256_PrivateKey_Length = kP256_FE_Length;
constexpr size_t kP256_ECDSA_Signature_Length_Raw = 2 * kP256_FE_Length;
constexpr size_t kMax_ECDH_Secret_Length = kP256_FE_Length;
constexpr size_t kMax_ECDSA_Signature_Length_Der = 72;
constexpr size_t kAES_CCM128_Key_Length = 16;
constexpr size_t kHmac128_Key_Length = 16;
constexpr size_t kMAX_CSR_Length = 255;
/** w0s and w1s of the SPAKE2+ setup: a field element and 64 bits more, so that reducing mod n is unbiased. */
constexpr size_t kSpake2p_WS_Length = kP256_FE_Length + 8;

/** Zeroes length bytes in a way the compiler keeps. */
void ClearSecretData(uint8_t* buffer, size_t length);
/** True when the n bytes are equal; the time taken does not depend on the bytes. */
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n);

/** A byte buffer of capacity N with a length; zeroed when it goes (it may hold secrets). */
template <size_t N>
class SensitiveDataBuffer {
public:
    SensitiveDataBuffer() = default;
    ~SensitiveDataBuffer() {
        ClearSecretData(mBytes, N);
    }
    SensitiveDataBuffer(const SensitiveDataBuffer&) = delete;
    SensitiveDataBuffer& operator=(const SensitiveDataBuffer&) = delete;

    /** length must not exceed the capacity (0x2F). */
    CHIP_ERROR SetLength(size_t length) {
        if (length > N) return CHIP_ERROR_INVALID_ARGUMENT;
        mLength = length;
        return CHIP_NO_ERROR;
    }
    size_t Length() const {
        return mLength;
    }
    static constexpr size_t Capacity() {
        return N;
    }
    uint8_t* Bytes() {
        return mBytes;
    }
    const uint8_t* ConstBytes() const {
        return mBytes;
    }
    ByteSpan Span() const {
        return ByteSpan(mBytes, mLength);
    }

private:
    uint8_t mBytes[N] = {};
    size_t mLength = 0;
};

/** A raw r || s signature (64 bytes when set). */
class P256ECDSASignature {
public:
    CHIP_ERROR SetLength(size_t length) {
        if (length > sizeof mBytes) return CHIP_ERROR_INVALID_ARGUMENT;
        mLength = length;
        return CHIP_NO_ERROR;
    }
    size_t Length() const {
        return mLength;
    }
    static constexpr size_t Capacity() {
        return kP256_ECDSA_Signature_Length_Raw;
    }
    uint8_t* Bytes() {
        return mBytes;
    }
    const uint8_t* ConstBytes() const {
        return mBytes;
    }

private:
    uint8_t mBytes[kP256_ECDSA_Signature_Length_Raw] = {};
    size_t mLength = 0;
};

using P256ECDHDerivedSecret = SensitiveDataBuffer<kMax_ECDH_Secret_Length>;
/** Public key (65 bytes) then private key (32 bytes). */
using P256SerializedKeypair = SensitiveDataBuffer<kP256_PublicKey_Length + kP256_PrivateKey_Length>;

enum class SupportedECPKeyTypes : uint8_t { ECP256R1 = 0 };
enum class ECPKeyTarget : uint8_t { ECDH = 0, ECDSA = 1 };

/** An uncompressed P-256 point: 0x04 || X || Y. */
class P256PublicKey {
public:
    P256PublicKey() = default;
    explicit P256PublicKey(const uint8_t (&raw)[kP256_PublicKey_Length]) {
        memcpy(mBytes, raw, sizeof mBytes);
    }
    SupportedECPKeyTypes Type() const {
        return SupportedECPKeyTypes::ECP256R1;
    }
    size_t Length() const {
        return kP256_PublicKey_Length;
    }
    bool IsUncompressed() const {
        return mBytes[0] == 0x04;
    }
    uint8_t* Bytes() {
        return mBytes;
    }
    const uint8_t* ConstBytes() const {
        return mBytes;
    }

    /** 0 when signature is this key's over SHA-256 of msg; 0x14 when not; 0x2F for an empty message. */
    CHIP_ERROR ECDSA_validate_msg_signature(const uint8_t* msg, size_t msg_length,
                                            const P256ECDSASignature& signature) const;
    /** As above over a 32-byte hash; a hash of another length or a signature not 64 bytes 0x2F. */
    CHIP_ERROR ECDSA_validate_hash_signature(const uint8_t* hash, size_t hash_length,
                                             const P256ECDSASignature& signature) const;

private:
    uint8_t mBytes[kP256_PublicKey_Length] = {};
};

class P256Keypair {
public:
    P256Keypair() = default;
    ~P256Keypair() {
        Clear();
    }
    P256Keypair(const P256Keypair&) = delete;
    P256Keypair& operator=(const P256Keypair&) = delete;

    /** A new key pair from the random source; the target makes no difference. 0xAC on failure. */
    CHIP_ERROR Initialize(ECPKeyTarget key_target);
    /** Public then private key; the room offered (the length, or the capacity when it is 0) must be 97. */
    CHIP_ERROR Serialize(P256SerializedKeypair& output) const;
    /** Loads 97 bytes (else 0x2F). */
    CHIP_ERROR Deserialize(P256SerializedKeypair& input);
    /** A PKCS #10 request for this key into csr; csr_length in: room, out: length (0 on failure). */
    CHIP_ERROR NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const;
    CHIP_ERROR ECDSA_sign_msg(const uint8_t* msg, size_t msg_length, P256ECDSASignature& out_signature) const;
    /** The shared X coordinate with remote_public_key; the secret's length is set to 32. */
    CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                  P256ECDHDerivedSecret& out_secret) const;
    void Clear();
    const P256PublicKey& Pubkey() const {
        return mPublicKey;
    }

private:
    uint8_t mPrivateKey[kP256_PrivateKey_Length] = {};
    P256PublicKey mPublicKey;
    bool mInitialized = false;
};

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer);

class Hash_SHA256_stream {
public:
    Hash_SHA256_stream();
    ~Hash_SHA256_stream();
    Hash_SHA256_stream(const Hash_SHA256_stream&) = delete;
    Hash_SHA256_stream& operator=(const Hash_SHA256_stream&) = delete;

    CHIP_ERROR Begin();
    CHIP_ERROR AddData(const ByteSpan data);
    /** The digest of the data so far (on a copy; the stream goes on). out must hold 32 bytes (0x19). */
    CHIP_ERROR GetDigest(MutableByteSpan& out_buffer);
    /** The digest; out must hold 32 bytes (0x19) and is cut to them. */
    CHIP_ERROR Finish(MutableByteSpan& out_buffer);
    void Clear();

private:
    mbedtls_sha256_context mContext;
};

/** A raw 16-byte symmetric key. */
class SymmetricKeyHandle {
public:
    ~SymmetricKeyHandle() {
        ClearSecretData(mKey, sizeof mKey);
    }
    uint8_t* RawKey() {
        return mKey;
    }
    const uint8_t* RawKey() const {
        return mKey;
    }

private:
    uint8_t mKey[kAES_CCM128_Key_Length] = {};
};
class Aes128KeyHandle : public SymmetricKeyHandle {};
class Hmac128KeyHandle : public SymmetricKeyHandle {};

class HMAC_sha {
public:
    CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message,
                           size_t message_length, uint8_t* out_buffer, size_t out_length);
    CHIP_ERROR HMAC_SHA256(const Hmac128KeyHandle& key, const uint8_t* message, size_t message_length,
                           uint8_t* out_buffer, size_t out_length);
};

class HKDF_sha {
public:
    CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt,
                           size_t salt_length, const uint8_t* info, size_t info_length, uint8_t* out_buffer,
                           size_t out_length);
};

class PBKDF2_sha256 {
public:
    CHIP_ERROR pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen,
                             unsigned int iteration_count, uint32_t key_length, uint8_t* output);
};

CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad,
                           size_t aad_length, const Aes128KeyHandle& key, const uint8_t* nonce,
                           size_t nonce_length, uint8_t* ciphertext, uint8_t* tag, size_t tag_length);
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad,
                           size_t aad_length, const uint8_t* tag, size_t tag_length,
                           const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length,
                           uint8_t* plaintext);

/** Fills out_buffer with out_length bytes of the deterministic random bit generator (0x2F for none, 0xAC
 * when the generator cannot give them). */
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);

/** A DER ECDSA signature (SEQUENCE of two INTEGERs) into raw r || s of 2 * fe_length bytes; out_raw_sig
 * is cut to them. */
CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length, const ByteSpan& asn1_sig, MutableByteSpan& out_raw_sig);

/** The request builder the key pair uses: a PKCS #10 request with subject "O=CSR" over public_key, signed
 * by keypair. */
CHIP_ERROR GenerateCertificateSigningRequest(const P256Keypair* keypair, MutableByteSpan& csr_span);

/** SPAKE2+ as the stack's passcode session runs it (P-256, SHA-256, HKDF, HMAC): the prover (commissioner)
 * knows w0 and w1, the verifier (device) w0 and L = w1 G. Round one: the prover sends X = x G + w0 M, the
 * verifier answers Y = y G + w0 N. Both then find Z and V, hash the transcript TT (context, identities, M, N,
 * X, Y, Z, V, w0, each after its 8-byte little-endian length) into Ka || Ke, derive KcA || KcB = HKDF(no
 * salt, Ka, "ConfirmationKeys") and confirm: cA = HMAC(KcA, Y) from the prover, cB = HMAC(KcB, X) from the
 * verifier. Ke is the session's shared key. The group operations are the derived class's. */
class Spake2p {
public:
    enum class Role : uint8_t { Verifier, Prover };

    Spake2p(size_t fe_size, size_t point_size, size_t hash_size)
        : mFeSize(fe_size), mPointSize(point_size), mHashSize(hash_size) {}
    virtual ~Spake2p() = default;
    Spake2p(const Spake2p&) = delete;
    Spake2p& operator=(const Spake2p&) = delete;

    /** Starts a session with its context (the hash of the exchange that led to it). */
    CHIP_ERROR Init(const uint8_t* context, size_t context_len);
    CHIP_ERROR BeginVerifier(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
                             size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len,
                             const uint8_t* Lin, size_t Lin_len);
    CHIP_ERROR BeginProver(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
                           size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len,
                           const uint8_t* w1in, size_t w1in_len);
    /** Prover: pab empty, out = X. Verifier: pab = X, out = Y. */
    CHIP_ERROR ComputeRoundOne(const uint8_t* pab, size_t pab_len, uint8_t* out, size_t* out_len);
    /** in = the peer's share (Y for the prover, X for the verifier); out = this side's confirmation. */
    CHIP_ERROR ComputeRoundTwo(const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len);
    /** Checks the peer's confirmation (0xAC when it does not match). */
    CHIP_ERROR KeyConfirm(const uint8_t* in, size_t in_len);
    /** Ke, once the peer confirmed. */
    CHIP_ERROR GetKeys(uint8_t* out, size_t* out_len);

    virtual CHIP_ERROR InitInternal() = 0;
    virtual void Clear() = 0;
    virtual CHIP_ERROR Mac(const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len,
                           MutableByteSpan& out_span) = 0;
    virtual CHIP_ERROR MacVerify(const uint8_t* key, size_t key_len, const uint8_t* mac, size_t mac_len,
                                 const uint8_t* in, size_t in_len) = 0;
    virtual CHIP_ERROR FELoad(const uint8_t* in, size_t in_len, void* fe) = 0;
    virtual CHIP_ERROR FEWrite(const void* fe, uint8_t* out, size_t out_len) = 0;
    virtual CHIP_ERROR FEGenerate(void* fe) = 0;
    virtual CHIP_ERROR FEMul(void* fer, const void* fe1, const void* fe2) = 0;
    virtual CHIP_ERROR PointLoad(const uint8_t* in, size_t in_len, void* R) = 0;
    virtual CHIP_ERROR PointWrite(const void* R, uint8_t* out, size_t out_len) = 0;
    virtual CHIP_ERROR PointMul(void* R, const void* P1, const void* fe1) = 0;
    virtual CHIP_ERROR PointAddMul(void* R, const void* P1, const void* fe1, const void* P2,
                                   const void* fe2) = 0;
    virtual CHIP_ERROR PointInvert(void* R) = 0;
    virtual CHIP_ERROR PointCofactorMul(void* R) = 0;
    virtual CHIP_ERROR PointIsValid(void* R) = 0;
    virtual CHIP_ERROR ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in, size_t w1in_len) = 0;

    // The context's fields, as the protocol names them (set by InitInternal).
    void *M = nullptr, *N = nullptr, *G = nullptr, *X = nullptr, *Y = nullptr, *L = nullptr, *Z = nullptr,
         *V = nullptr, *w0 = nullptr, *w1 = nullptr, *xy = nullptr, *tempbn = nullptr;

protected:
    enum class State : uint8_t { PreInit, Init, Started, R1, R2, KeyConfirmed };
    static constexpr size_t kMaxPoint = 65;
    static constexpr size_t kMaxHash = 32;

    void ForgetSession();

    State mState = State::PreInit;
    Role mRole = Role::Verifier;

private:
    CHIP_ERROR Begin(Role role, const uint8_t* prover_identity, size_t prover_identity_len,
                     const uint8_t* verifier_identity, size_t verifier_identity_len, const uint8_t* w0in,
                     size_t w0in_len);
    CHIP_ERROR AddToTranscript(const uint8_t* data, size_t length);
    CHIP_ERROR AddPointToTranscript(const void* point);
    CHIP_ERROR GenerateKeys();

    size_t mFeSize, mPointSize, mHashSize;
    Hash_SHA256_stream mTranscript;
    uint8_t mKa[kMaxHash / 2] = {}, mKe[kMaxHash / 2] = {};
    uint8_t mKcA[kMaxHash / 2] = {}, mKcB[kMaxHash / 2] = {};
    uint8_t mPeerShare[kMaxPoint] = {}, mOwnShare[kMaxPoint] = {};
};

/** The SPAKE2+ group operations on P-256 (SHA-256, HKDF, HMAC). Field elements are scalars mod n, points
 * native X, Y. */
class Spake2p_P256_SHA256_HKDF_HMAC : public Spake2p {
public:
    static constexpr size_t kPointWords = 16;
    static constexpr size_t kScalarWords = 8;
    struct Context {
        uint32_t M[kPointWords], N[kPointWords], X[kPointWords], Y[kPointWords], L[kPointWords],
            Z[kPointWords], V[kPointWords];
        uint32_t w0[kScalarWords], w1[kScalarWords], xy[kScalarWords], tempbn[kScalarWords];
    };

    Spake2p_P256_SHA256_HKDF_HMAC() : Spake2p(kP256_FE_Length, kP256_Point_Length, kSHA256_Hash_Length) {}
    ~Spake2p_P256_SHA256_HKDF_HMAC() override {
        Clear();
    }

    CHIP_ERROR InitInternal() override;
    void Clear() override;
    CHIP_ERROR Mac(const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len,
                   MutableByteSpan& out_span) override;
    CHIP_ERROR MacVerify(const uint8_t* key, size_t key_len, const uint8_t* mac, size_t mac_len,
                         const uint8_t* in, size_t in_len) override;
    /** Big-endian bytes (up to 64) reduced mod n. */
    CHIP_ERROR FELoad(const uint8_t* in, size_t in_len, void* fe) override;
    CHIP_ERROR FEWrite(const void* fe, uint8_t* out, size_t out_len) override;
    CHIP_ERROR FEGenerate(void* fe) override;
    CHIP_ERROR FEMul(void* fer, const void* fe1, const void* fe2) override;
    CHIP_ERROR PointLoad(const uint8_t* in, size_t in_len, void* R) override;
    CHIP_ERROR PointWrite(const void* R, uint8_t* out, size_t out_len) override;
    CHIP_ERROR PointMul(void* R, const void* P1, const void* fe1) override;
    CHIP_ERROR PointAddMul(void* R, const void* P1, const void* fe1, const void* P2,
                           const void* fe2) override;
    CHIP_ERROR PointInvert(void* R) override;
    CHIP_ERROR PointCofactorMul(void* R) override;
    CHIP_ERROR PointIsValid(void* R) override;
    /** L = (w1 mod n) * G as 65 bytes; L_len in: room (at least 65), out: 65. */
    CHIP_ERROR ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in, size_t w1in_len) override;

private:
    Context mContext = {};
    bool mInitialized = false;
};

}  // namespace Crypto
}  // namespace chip
