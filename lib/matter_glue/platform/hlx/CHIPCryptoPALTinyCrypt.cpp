// The stack's crypto on this device, all in software on the application core:
// elliptic-curve work on the P-256 library (platform/tinycrypt), hashes, MACs,
// key derivation and AES-CCM on mbed TLS, random bytes from a CTR-DRBG
// (NIST SP 800-90A) seeded and reseeded from the hardware generator.

#include <crypto/CHIPCryptoPAL.h>

#include <string.h>

#include <mbedtls/ccm.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/error.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>

#include <tinycrypt/ecc.h>

#include "kernel.h"
#include "mutex.h"
#include "vorn_hal_random.h"

#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>

namespace chip {
namespace Crypto {

namespace {

// Room for one error text on the stack; mbedtls_strerror cuts a longer text to fit.
constexpr size_t kErrorTextMax = 128;

// Any mbed TLS result but success, with its text.
void LogLibraryError(int rc) {
    // Success returns silently, so callers pass every result here without testing it first.
    if (rc == 0) return;
    char text[kErrorTextMax];
    mbedtls_strerror(rc, text, sizeof text);
    ChipLogError(Crypto, "mbedTLS error: %s", text);
}

// A failed elliptic-curve operation: its library only says that it failed.
void LogCurveError(int rc) {
    // TinyCrypt's success value is not zero, unlike mbed TLS's, so curve results are compared with
    // the constant and must not be passed to LogLibraryError.
    if (rc == TC_CRYPTO_SUCCESS) return;
    ChipLogError(Crypto, "mbedTLS error: %s", "elliptic-curve operation failed");
}

const mbedtls_md_info_t* Sha256Info() {
    return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
}

// Lets optional inputs such as a salt, AAD or an empty plaintext be null as long as their length
// is zero; a null with a length would be read through.
bool NullWithLength(const void* data, size_t length) {
    return data == nullptr && length > 0;
}

// --- Random bytes -----------------------------------------------------------------------------------------

// Words of the hardware generator a seed or reseed reads at a time.
constexpr size_t kEntropyWords = 16;

// The one generator state and what guards it. last_word means something only while have_last is
// true, and both outlive a single entropy call, so the first word of a reseed is still compared
// with the last word of the read before it.
struct Drbg {
    VornMutex* lock;
    bool seeded;
    bool have_last;
    uint32_t last_word;
    mbedtls_ctr_drbg_context context;
};
// Static storage starts zeroed, and the code relies on that: a null lock and a false seeded flag
// are what trigger the creation of the mutex and the first seeding.
Drbg sDrbg;

// The DRBG's entropy: raw generator words, each compared with the one before. Two equal 32-bit words in a
// row from a working generator are a 2^-32 event; a stuck or dead generator (the same word, or zeros, over
// and over) fails the seed instead of feeding it (the repetition count test of NIST SP 800-90B 4.4.1).
int HardwareEntropy(void* context, unsigned char* out, size_t length) {
    Drbg* drbg = static_cast<Drbg*>(context);
    uint32_t words[kEntropyWords];
    size_t done = 0;
    while (done < length) {
        // A full batch of 16 words, 64 bytes, is read and tested even when less is needed. A
        // request for 48 bytes copies the first 48 and drops the other 16, though those still take
        // part in the comparison.
        vorn_hal_random_fill_buf(reinterpret_cast<uint8_t*>(words), sizeof words);
        for (uint32_t word : words) {
            // On a match last_word keeps the repeated value, so a generator stuck on it fails the
            // next attempt at its first word. The batch is wiped and none of it reaches out.
            if (drbg->have_last && word == drbg->last_word) {
                mbedtls_platform_zeroize(words, sizeof words);
                return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
            }
            drbg->have_last = true;
            drbg->last_word = word;
        }
        // The last batch is cut to what is still missing, so the copy never runs past length.
        const size_t n = length - done < sizeof words ? length - done : sizeof words;
        memcpy(out + done, words, n);
        done += n;
    }
    mbedtls_platform_zeroize(words, sizeof words);
    return 0;
}

VornMutex* DrbgLock() {
    // Once the mutex exists, later calls return it without locking the kernel.
    if (sDrbg.lock == nullptr) {
        // Made once, by whichever thread asks first.
        const int32_t state = vorn_kernel_lock();
        // Tested again under the kernel lock: another thread may have made the mutex between the
        // first test and the lock, and a second one would leave two callers holding different
        // locks.
        if (sDrbg.lock == nullptr) sDrbg.lock = vorn_mutex_alloc(VornMutexTypeNormal);
        (void)vorn_kernel_restore_lock(state);
    }
    return sDrbg.lock;
}

// Fills out from the DRBG and seeds it on the first call. The caller must hold the DRBG lock,
// since the seeded flag and the context are changed here without further protection.
int DrbgFill(uint8_t* out, size_t length) {
    static const unsigned char kPersonal[] = "KELU Pane Matter DRBG";
    int rc = 0;
    if (!sDrbg.seeded) {
        mbedtls_ctr_drbg_init(&sDrbg.context);
        // The personalization text is passed without its terminating zero. It separates this
        // generator from others but adds no entropy; that comes from the callback alone.
        rc = mbedtls_ctr_drbg_seed(&sDrbg.context, HardwareEntropy, &sDrbg, kPersonal, sizeof kPersonal - 1);
        if (rc != 0) {
            // A failed seed leaves seeded false, so the next draw starts again from a fresh
            // context rather than using a half-prepared one.
            mbedtls_ctr_drbg_free(&sDrbg.context);
            return rc;
        }
        sDrbg.seeded = true;
    }
    // Reseeds come from the generator every MBEDTLS_CTR_DRBG_RESEED_INTERVAL requests.
    while (rc == 0 && length > 0) {
        // mbed TLS refuses a single request above its limit, so long draws are split. With the
        // default limit of 1024, 2500 bytes are drawn as 1024, 1024 and 452.
        const size_t n = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        // An error ends the loop with out only partly filled; DRBG_get_bytes then wipes the whole
        // buffer.
        rc = mbedtls_ctr_drbg_random(&sDrbg.context, out, n);
        out += n;
        length -= n;
    }
    return rc;
}

// --- Curve helpers ----------------------------------------------------------------------------------------

uECC_Curve Curve() {
    return uECC_secp256r1();
}

// The SPAKE2+ interface passes scalars and points as void pointers. These casts fix their form
// here: native 32-bit words, NUM_ECC_WORDS for a scalar and twice that for a point, x before y.
// The storage must be aligned for uint32_t.
uint32_t* Words(void* p) {
    return static_cast<uint32_t*>(p);
}

const uint32_t* Words(const void* p) {
    return static_cast<const uint32_t*>(p);
}

// Big-endian bytes of up to 64 into a scalar mod n.
CHIP_ERROR ReduceModN(const uint8_t* in, size_t in_len, uint32_t* fe) {
    // A null input is refused even with length zero, while a non-null empty one gives the scalar
    // 0.
    VerifyOrReturnError(in != nullptr && in_len <= 2 * kP256_FE_Length, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t wide[2 * kP256_FE_Length] = {};
    // Right-aligns the big-endian input so that the leading bytes are zeros and its value is
    // unchanged. A 40-byte input lands at offset 24 of the 64.
    if (in_len > 0) memcpy(wide + sizeof wide - in_len, in, in_len);
    uint32_t product[2 * NUM_ECC_WORDS];
    uECC_vli_bytesToNative(product, wide, sizeof wide);
    // The modulus is the group order n, not the field prime p, because the result multiplies
    // points.
    const int rc = uECC_vli_mmod(fe, product, Curve()->n);
    // Both the bytes and their word form hold the unreduced secret, so both are wiped before the
    // result is examined, on success and failure alike.
    ClearSecretData(wide, sizeof wide);
    ClearSecretData(reinterpret_cast<uint8_t*>(product), sizeof product);
    LogCurveError(rc);
    return rc == TC_CRYPTO_SUCCESS ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Writes the 65-byte uncompressed form: the marker 0x04, then x at offset 1 and y at offset 33,
// both big-endian. out must have room for all of it.
void WritePoint(const uint32_t* point, uint8_t* out) {
    out[0] = 0x04;
    uECC_vli_nativeToBytes(out + 1, NUM_ECC_BYTES, point);
    uECC_vli_nativeToBytes(out + 1 + NUM_ECC_BYTES, NUM_ECC_BYTES, point + NUM_ECC_WORDS);
}

}  // namespace

// --- Helpers ----------------------------------------------------------------------------------------------

void ClearSecretData(uint8_t* buffer, size_t length) {
    // Unlike a plain memset, mbedtls_platform_zeroize is not dropped by the compiler when the
    // buffer is not read again, which is the usual case for a secret about to leave scope.
    if (buffer != nullptr) mbedtls_platform_zeroize(buffer, length);
}

// Gathers every difference instead of stopping at the first, so the time taken does not tell how
// many leading bytes match. For 0x5A against 0x5B diff becomes 0x01 and can't return to zero. With
// n of zero the buffers count as equal.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n) {
    const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
    const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
    // The volatile reads keep the compiler from leaving the loop early once diff is non-zero.
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff = uint8_t(diff | (x[i] ^ y[i]));
    return diff == 0;
}

CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
    // An empty request is an error here, not a successful draw of nothing.
    VerifyOrReturnError(out_buffer != nullptr && out_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    // One generator state for every caller: the lock keeps two draws from ever giving the same bytes.
    VornMutex* lock = DrbgLock();
    (void)vorn_mutex_acquire(lock, VornWaitForever);
    const int rc = DrbgFill(out_buffer, out_length);
    (void)vorn_mutex_release(lock);
    if (rc != 0) {
        // Bytes from the requests that did succeed are wiped too, so a caller that ignores the
        // error finds zeros rather than a partly random buffer.
        ClearSecretData(out_buffer, out_length);
        LogLibraryError(rc);
        return CHIP_ERROR_INTERNAL;
    }
    return CHIP_NO_ERROR;
}

// --- Hashes and MACs --------------------------------------------------------------------------------------

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer) {
    // A null data pointer is refused even with length zero; hashing an empty message needs a
    // non-null pointer.
    VerifyOrReturnError(data != nullptr && out_buffer != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // The final 0 selects SHA-256; 1 would select SHA-224.
    const int rc = mbedtls_sha256_ret(data, data_length, out_buffer, 0);
    LogLibraryError(rc);
    return rc == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Only prepares the context. Begin must still run before data is added, as it loads the initial
// hash state.
Hash_SHA256_stream::Hash_SHA256_stream() {
    mbedtls_sha256_init(&mContext);
}

Hash_SHA256_stream::~Hash_SHA256_stream() {
    Clear();
}

CHIP_ERROR Hash_SHA256_stream::Begin() {
    const int rc = mbedtls_sha256_starts_ret(&mContext, 0);
    LogLibraryError(rc);
    return rc == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Hash_SHA256_stream::AddData(const ByteSpan data) {
    const int rc = mbedtls_sha256_update_ret(&mContext, data.data(), data.size());
    LogLibraryError(rc);
    return rc == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Gives the digest of the data so far without ending the stream: finishing pads and alters a
// context, so that is done to a clone and AddData can continue on mContext.
CHIP_ERROR Hash_SHA256_stream::GetDigest(MutableByteSpan& out_buffer) {
    VerifyOrReturnError(out_buffer.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    mbedtls_sha256_context copy;
    mbedtls_sha256_init(&copy);
    mbedtls_sha256_clone(&copy, &mContext);
    const int rc = mbedtls_sha256_finish_ret(&copy, out_buffer.data());
    mbedtls_sha256_free(&copy);
    // The clone carries state derived from the hashed data, which may be secret, so its stack copy
    // is wiped before the result is looked at.
    mbedtls_platform_zeroize(&copy, sizeof copy);
    LogLibraryError(rc);
    VerifyOrReturnError(rc == 0, CHIP_ERROR_INTERNAL);
    // The span may arrive larger than the digest; shrinking it to 32 bytes tells the caller how
    // much is valid. On an error its size is left alone.
    out_buffer.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

// Ends the stream in place, without the clone GetDigest makes. The padded context can't take more
// data for the same message; Begin starts a new one.
CHIP_ERROR Hash_SHA256_stream::Finish(MutableByteSpan& out_buffer) {
    VerifyOrReturnError(out_buffer.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    const int rc = mbedtls_sha256_finish_ret(&mContext, out_buffer.data());
    LogLibraryError(rc);
    VerifyOrReturnError(rc == 0, CHIP_ERROR_INTERNAL);
    out_buffer.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

void Hash_SHA256_stream::Clear() {
    mbedtls_sha256_free(&mContext);
    mbedtls_platform_zeroize(&mContext, sizeof mContext);
    // Initialised again after the wipe so that the object can be reused through Begin, and so that
    // the destructor, which also calls Clear, finds a valid context.
    mbedtls_sha256_init(&mContext);
}

// Key and message must both be non-empty. out_length is only a minimum: exactly 32 bytes are
// written, and whatever lies beyond them in a larger buffer stays as it was.
CHIP_ERROR HMAC_sha::HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message,
                                 size_t message_length, uint8_t* out_buffer, size_t out_length) {
    VerifyOrReturnError(key != nullptr && key_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(message != nullptr && message_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out_buffer != nullptr && out_length >= kSHA256_Hash_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    const int rc = mbedtls_md_hmac(Sha256Info(), key, key_length, message, message_length, out_buffer);
    LogLibraryError(rc);
    return rc == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR HMAC_sha::HMAC_SHA256(const Hmac128KeyHandle& key, const uint8_t* message, size_t message_length,
                                 uint8_t* out_buffer, size_t out_length) {
    return HMAC_SHA256(key.RawKey(), kHmac128_Key_Length, message, message_length, out_buffer, out_length);
}

// Salt is optional, but info is required. HKDF can give at most 255 blocks of 32 bytes, 8160 in
// all; the library refuses more, and that comes back as CHIP_ERROR_INTERNAL.
CHIP_ERROR HKDF_sha::HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt,
                                 size_t salt_length, const uint8_t* info, size_t info_length,
                                 uint8_t* out_buffer, size_t out_length) {
    VerifyOrReturnError(secret != nullptr && secret_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(!NullWithLength(salt, salt_length), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(info != nullptr && info_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(out_buffer != nullptr && out_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    // An empty salt is passed as null, which the library replaces by a hash-length run of zeros,
    // as HKDF defines.
    const int rc = mbedtls_hkdf(Sha256Info(), salt_length > 0 ? salt : nullptr, salt_length, secret,
                                secret_length, info, info_length, out_buffer, out_length);
    LogLibraryError(rc);
    return rc == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR PBKDF2_sha256::pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt,
                                        size_t slen, unsigned int iteration_count, uint32_t key_length,
                                        uint8_t* output) {
    constexpr size_t kSaltMin = 16;
    constexpr size_t kSaltMax = 32;
    VerifyOrReturnError(password != nullptr && plen > 0, CHIP_ERROR_INVALID_ARGUMENT);
    // Salts outside 16 to 32 bytes are refused, both ends included, before any costly derivation
    // begins.
    VerifyOrReturnError(salt != nullptr && slen >= kSaltMin && slen <= kSaltMax, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(key_length > 0 && output != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The last argument, 1, asks for the HMAC buffers that PBKDF2 needs; a setup for plain hashing
    // would not do.
    int rc = mbedtls_md_setup(&md, Sha256Info(), 1);
    if (rc == 0)
        rc = mbedtls_pkcs5_pbkdf2_hmac(&md, password, plen, salt, slen, iteration_count, key_length, output);
    // Reached whether or not setup or derivation worked, so the buffers are released on both
    // paths. Output is made in 32-byte blocks that each cost the full iteration count: an 80-byte
    // key takes three.
    mbedtls_md_free(&md);
    LogLibraryError(rc);
    return rc == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// --- AES-CCM ----------------------------------------------------------------------------------------------

namespace {

// Narrower than CCM itself, which also defines tags of 4, 6, 10 and 14 bytes.
bool CcmTagLengthValid(size_t tag_length) {
    return tag_length == 8 || tag_length == 12 || tag_length == 16;
}

}  // namespace

// The ciphertext is as long as the plaintext, and the tag goes to its own buffer. A nonce must not
// be used twice with one key: CCM encrypts with a counter keystream, so a repeat exposes the XOR
// of the two plaintexts.
CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad,
                           size_t aad_length, const Aes128KeyHandle& key, const uint8_t* nonce,
                           size_t nonce_length, uint8_t* ciphertext, uint8_t* tag, size_t tag_length) {
    VerifyOrReturnError(!NullWithLength(plaintext, plaintext_length), CHIP_ERROR_INVALID_ARGUMENT);
    // The ciphertext buffer is tested against plaintext_length, as both have the same size. With
    // length zero both may be null, and the tag then covers the AAD alone.
    VerifyOrReturnError(!NullWithLength(ciphertext, plaintext_length), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(!NullWithLength(aad, aad_length), CHIP_ERROR_INVALID_ARGUMENT);
    // Only an empty nonce is refused here. CCM takes 7 to 13 bytes, and the library's refusal of
    // other lengths is returned as CHIP_ERROR_INTERNAL.
    VerifyOrReturnError(nonce != nullptr && nonce_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(tag != nullptr && CcmTagLengthValid(tag_length), CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    // The library wants the key size in bits: 16 bytes give 128.
    int rc = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.RawKey(), 8 * kAES_CCM128_Key_Length);
    if (rc == 0)
        rc = mbedtls_ccm_encrypt_and_tag(&ccm, plaintext_length, nonce, nonce_length, aad, aad_length,
                                         plaintext, ciphertext, tag, tag_length);
    mbedtls_ccm_free(&ccm);
    LogLibraryError(rc);
    return rc == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Checks the tag over both AAD and ciphertext. The plaintext may be used only when this returns
// CHIP_NO_ERROR; a wrong tag gives the same CHIP_ERROR_INTERNAL as any other library failure.
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad,
                           size_t aad_length, const uint8_t* tag, size_t tag_length,
                           const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length,
                           uint8_t* plaintext) {
    VerifyOrReturnError(!NullWithLength(ciphertext, ciphertext_length), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(!NullWithLength(plaintext, ciphertext_length), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(!NullWithLength(aad, aad_length), CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(nonce != nullptr && nonce_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(tag != nullptr && CcmTagLengthValid(tag_length), CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    int rc = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key.RawKey(), 8 * kAES_CCM128_Key_Length);
    // On a tag mismatch mbed TLS zeroes the plaintext it has already written, so unauthenticated
    // data does not stay in the caller's buffer.
    if (rc == 0)
        rc = mbedtls_ccm_auth_decrypt(&ccm, ciphertext_length, nonce, nonce_length, aad, aad_length,
                                      ciphertext, plaintext, tag, tag_length);
    mbedtls_ccm_free(&ccm);
    LogLibraryError(rc);
    return rc == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// --- P-256 keys -------------------------------------------------------------------------------------------

CHIP_ERROR P256PublicKey::ECDSA_validate_msg_signature(const uint8_t* msg, size_t msg_length,
                                                       const P256ECDSASignature& signature) const {
    VerifyOrReturnError(msg != nullptr && msg_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t digest[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(msg, msg_length, digest));
    return ECDSA_validate_hash_signature(digest, sizeof digest, signature);
}

CHIP_ERROR P256PublicKey::ECDSA_validate_hash_signature(const uint8_t* hash, size_t hash_length,
                                                        const P256ECDSASignature& signature) const {
    VerifyOrReturnError(hash != nullptr && hash_length == kSHA256_Hash_Length, CHIP_ERROR_INVALID_ARGUMENT);
    // The signature is the raw form, r then s at 32 bytes each. A DER-encoded one has to be
    // converted first.
    VerifyOrReturnError(signature.Length() == kP256_ECDSA_Signature_Length_Raw, CHIP_ERROR_INVALID_ARGUMENT);
    // The key is checked to lie on the curve before it is used: a point off it can leak nothing here, but
    // it is no key.
    if (!IsUncompressed()) return CHIP_ERROR_INVALID_SIGNATURE;
    // The curve library takes x and y without the leading 0x04, hence the offset of one.
    const int rc = uECC_verify(mBytes + 1, hash, static_cast<unsigned int>(hash_length),
                               signature.ConstBytes(), Curve());
    // A signature that does not match is an ordinary answer to the question asked, so it is
    // returned without being logged.
    return rc == TC_CRYPTO_SUCCESS ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_SIGNATURE;
}

CHIP_ERROR P256Keypair::Initialize(ECPKeyTarget key_target) {
    (void)key_target;
    // The old pair goes first, so a failure below leaves the object uninitialised instead of still
    // holding the earlier key.
    Clear();
    uint8_t xy[2 * kP256_FE_Length];
    const int rc = uECC_make_key(xy, mPrivateKey, Curve());
    if (rc != TC_CRYPTO_SUCCESS) {
        LogCurveError(rc);
        ClearSecretData(mPrivateKey, sizeof mPrivateKey);
        return CHIP_ERROR_INTERNAL;
    }
    // The library returns bare x and y; the marker 0x04 in front completes the 65-byte
    // uncompressed form.
    mPublicKey.Bytes()[0] = 0x04;
    memcpy(mPublicKey.Bytes() + 1, xy, sizeof xy);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

// Writes the public key, then the private key, 65 + 32 = 97 bytes, in the order Deserialize reads
// them. The output holds the private key in the clear, so the caller must guard it accordingly.
CHIP_ERROR P256Keypair::Serialize(P256SerializedKeypair& output) const {
    // A length of zero means that the buffer's full capacity is on offer; otherwise the length
    // already set is taken as the room. Either must be exactly 97.
    const size_t room = output.Length() == 0 ? output.Capacity() : output.Length();
    VerifyOrReturnError(room == kP256_PublicKey_Length + kP256_PrivateKey_Length, CHIP_ERROR_INTERNAL);
    memcpy(output.Bytes(), mPublicKey.ConstBytes(), kP256_PublicKey_Length);
    memcpy(output.Bytes() + kP256_PublicKey_Length, mPrivateKey, kP256_PrivateKey_Length);
    return output.SetLength(room);
}

CHIP_ERROR P256Keypair::Deserialize(P256SerializedKeypair& input) {
    // Checked before Clear, so input of the wrong size leaves the present pair untouched.
    VerifyOrReturnError(input.Length() == kP256_PublicKey_Length + kP256_PrivateKey_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    Clear();
    memcpy(mPublicKey.Bytes(), input.ConstBytes(), kP256_PublicKey_Length);
    memcpy(mPrivateKey, input.ConstBytes() + kP256_PublicKey_Length, kP256_PrivateKey_Length);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDSA_sign_msg(const uint8_t* msg, size_t msg_length,
                                       P256ECDSASignature& out_signature) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_KEY_PAIR_NOT_INITIALIZED);
    VerifyOrReturnError(msg != nullptr && msg_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t digest[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(msg, msg_length, digest));
    // Signs the digest, not the message, and writes r and s as 64 raw bytes. The length is set
    // only after success.
    const int rc = uECC_sign(mPrivateKey, digest, sizeof digest, out_signature.Bytes(), Curve());
    if (rc != TC_CRYPTO_SUCCESS) {
        LogCurveError(rc);
        return CHIP_ERROR_INTERNAL;
    }
    return out_signature.SetLength(kP256_ECDSA_Signature_Length_Raw);
}

CHIP_ERROR P256Keypair::ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                           P256ECDHDerivedSecret& out_secret) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_KEY_PAIR_NOT_INITIALIZED);
    VerifyOrReturnError(out_secret.Length() <= kMax_ECDH_Secret_Length, CHIP_ERROR_INVALID_ARGUMENT);
    // The peer's point is checked to lie on the curve: a point off it would make the product reveal
    // the private key bit by bit (invalid-curve attack).
    if (!remote_public_key.IsUncompressed()) return CHIP_ERROR_INTERNAL;
    // The remote key's leading 0x04 is skipped, as the library expects x and y alone. The secret
    // it writes is the x coordinate of the product.
    const int rc =
        uECC_shared_secret(remote_public_key.ConstBytes() + 1, mPrivateKey, out_secret.Bytes(), Curve());
    if (rc != TC_CRYPTO_SUCCESS) {
        LogCurveError(rc);
        return CHIP_ERROR_INTERNAL;
    }
    // Always the whole X coordinate: a shorter length set by the caller would cut the secret silently.
    return out_secret.SetLength(kMax_ECDH_Secret_Length);
}

// csr_length carries the buffer's size in and the request's size out. Any failure past the null
// check sets it to 0, so an old size can't be mistaken for a valid request.
CHIP_ERROR P256Keypair::NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const {
    VerifyOrReturnError(csr != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    MutableByteSpan span(csr, csr_length);
    const CHIP_ERROR err =
        mInitialized ? GenerateCertificateSigningRequest(this, span) : CHIP_ERROR_KEY_PAIR_NOT_INITIALIZED;
    if (err != CHIP_NO_ERROR) {
        csr_length = 0;
        return err;
    }
    csr_length = span.size();
    ChipLogDetail(Crypto, "CSR of %u bytes", static_cast<unsigned>(csr_length));
    ChipLogByteSpan(Crypto, ByteSpan(csr, csr_length));
    return CHIP_NO_ERROR;
}

// Returns the object to its uninitialised state. The flag is what makes signing and key agreement
// refuse to run on the zeroed key.
void P256Keypair::Clear() {
    ClearSecretData(mPrivateKey, sizeof mPrivateKey);
    memset(mPublicKey.Bytes(), 0, kP256_PublicKey_Length);
    mInitialized = false;
}

// --- SPAKE2+ group operations -----------------------------------------------------------------------------

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::InitInternal() {
    // Wiped before the pointers are set, so nothing from an earlier run remains in the storage
    // they refer to.
    ClearSecretData(reinterpret_cast<uint8_t*>(&mContext), sizeof mContext);
    // These pointers refer to storage inside this very object; a bytewise copy of it would still
    // work on the original's context.
    M = mContext.M;
    N = mContext.N;
    X = mContext.X;
    Y = mContext.Y;
    L = mContext.L;
    Z = mContext.Z;
    V = mContext.V;
    w0 = mContext.w0;
    w1 = mContext.w1;
    xy = mContext.xy;
    tempbn = mContext.tempbn;
    // Unlike the others, this points at the curve library's own constant generator point. The cast
    // only satisfies the member's type, and nothing may be written through it.
    G = const_cast<uint32_t*>(Curve()->G);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

void Spake2p_P256_SHA256_HKDF_HMAC::Clear() {
    ForgetSession();
    // Makes a repeated Clear harmless to the context, which is wiped only when InitInternal has
    // set it up.
    if (!mInitialized) return;
    ClearSecretData(reinterpret_cast<uint8_t*>(&mContext), sizeof mContext);
    G = nullptr;
    mInitialized = false;
}

// Unlike HMAC_SHA256, this accepts an empty message, and null for it. The span is cut to the 32
// bytes written.
CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::Mac(const uint8_t* key, size_t key_len, const uint8_t* in,
                                              size_t in_len, MutableByteSpan& out_span) {
    VerifyOrReturnError(out_span.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    VerifyOrReturnError(key != nullptr && !NullWithLength(in, in_len), CHIP_ERROR_INVALID_ARGUMENT);
    const int rc = mbedtls_md_hmac(Sha256Info(), key, key_len, in, in_len, out_span.data());
    LogLibraryError(rc);
    VerifyOrReturnError(rc == 0, CHIP_ERROR_INTERNAL);
    out_span.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::MacVerify(const uint8_t* key, size_t key_len, const uint8_t* mac,
                                                    size_t mac_len, const uint8_t* in, size_t in_len) {
    // The length must match exactly: a shorter MAC is refused rather than compared by its prefix.
    VerifyOrReturnError(mac != nullptr && mac_len == kSHA256_Hash_Length, CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t computed[kSHA256_Hash_Length];
    MutableByteSpan span(computed);
    ReturnErrorOnFailure(Mac(key, key_len, in, in_len, span));
    const bool equal = IsBufferContentEqualConstantTime(mac, computed, sizeof computed);
    // The computed value is the right answer for this input, so it is wiped after the comparison,
    // above all when the peer's was wrong.
    ClearSecretData(computed, sizeof computed);
    return equal ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FELoad(const uint8_t* in, size_t in_len, void* fe) {
    // Up to 64 bytes: the setup's w0s and w1s are 40 and reduced here.
    return ReduceModN(in, in_len, Words(fe));
}

// Writes 32 big-endian bytes, padded with leading zeros. Bytes of out beyond them are left alone,
// whereas PointWrite clears its whole buffer.
CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEWrite(const void* fe, uint8_t* out, size_t out_len) {
    VerifyOrReturnError(out != nullptr && out_len >= kP256_FE_Length, CHIP_ERROR_INVALID_ARGUMENT);
    uECC_vli_nativeToBytes(out, NUM_ECC_BYTES, Words(fe));
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEGenerate(void* fe) {
    uint8_t xy[2 * kP256_FE_Length];
    uint8_t scalar[kP256_FE_Length];
    // Key generation doubles as the source of a random scalar, as the library keeps private keys
    // from 1 to n - 1. The public point that comes with it is not used.
    const int rc = uECC_make_key(xy, scalar, Curve());
    if (rc != TC_CRYPTO_SUCCESS) {
        LogCurveError(rc);
        return CHIP_ERROR_INTERNAL;
    }
    // The key comes as big-endian bytes, while the other scalar operations take native words.
    uECC_vli_bytesToNative(Words(fe), scalar, sizeof scalar);
    ClearSecretData(scalar, sizeof scalar);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEMul(void* fer, const void* fe1, const void* fe2) {
    // Reduced by the order n, since scalars that act on points repeat with that period; the field
    // prime would give a different multiple.
    const int rc = uECC_vli_modMult(Words(fer), Words(fe1), Words(fe2), Curve()->n);
    LogCurveError(rc);
    return rc == TC_CRYPTO_SUCCESS ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Only the length is tested and the format byte is skipped. Whether the point lies on the curve is
// a separate question, answered by PointIsValid, and should be settled before a peer's point is
// used.
CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointLoad(const uint8_t* in, size_t in_len, void* R) {
    VerifyOrReturnError(in != nullptr && in_len == kP256_Point_Length, CHIP_ERROR_INVALID_ARGUMENT);
    uECC_vli_bytesToNative(Words(R), in + 1, NUM_ECC_BYTES);
    uECC_vli_bytesToNative(Words(R) + NUM_ECC_WORDS, in + 1 + NUM_ECC_BYTES, NUM_ECC_BYTES);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointWrite(const void* R, uint8_t* out, size_t out_len) {
    VerifyOrReturnError(out != nullptr && out_len >= kP256_Point_Length, CHIP_ERROR_INVALID_ARGUMENT);
    // Clears the whole of out, so that any room past the 65 bytes holds zeros.
    memset(out, 0, out_len);
    WritePoint(Words(R), out);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointMul(void* R, const void* P1, const void* fe1) {
    const int rc = EccPoint_mult_safe(Words(R), Words(P1), Words(fe1), Curve());
    LogCurveError(rc);
    return rc == TC_CRYPTO_SUCCESS ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointAddMul(void* R, const void* P1, const void* fe1,
                                                      const void* P2, const void* fe2) {
    // A sum at infinity (fe1·P1 = -fe2·P2) fails rather than giving a point.
    const int rc = EccPoint_mult_add(Words(R), Words(P1), Words(fe1), Words(P2), Words(fe2), Curve());
    LogCurveError(rc);
    return rc == TC_CRYPTO_SUCCESS ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointInvert(void* R) {
    static const uint32_t kZero[NUM_ECC_WORDS] = {};
    uint32_t* y = Words(R) + NUM_ECC_WORDS;
    // The negative of (x, y) is (x, p - y), so x stays and y is replaced in place by 0 - y mod p.
    // With a prime of 7 for illustration, y = 3 becomes 4.
    const int rc = uECC_vli_modSub(y, kZero, y, Curve()->p);
    LogCurveError(rc);
    return rc == TC_CRYPTO_SUCCESS ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointCofactorMul(void* R) {
    (void)R;  // P-256's cofactor is 1
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointIsValid(void* R) {
    // This library call reports a valid point as 0 and faults as negative codes, so it is not
    // compared with TC_CRYPTO_SUCCESS like the others.
    return uECC_valid_point(Words(R), Curve()) == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Multiplies the curve's generator by the given secret and writes the resulting point. *L_len is
// the room on entry and 65 on success. It uses only locals and the curve's constants, not
// mContext.
CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in,
                                                   size_t w1in_len) {
    VerifyOrReturnError(Lout != nullptr && L_len != nullptr && *L_len >= kP256_Point_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t scalar[NUM_ECC_WORDS];
    // Accepts up to 64 bytes, as FELoad does, so the same unreduced value gives the same scalar in
    // both.
    ReturnErrorOnFailure(ReduceModN(w1in, w1in_len, scalar));
    uint32_t point[2 * NUM_ECC_WORDS];
    const int rc = EccPoint_mult_safe(point, Curve()->G, scalar, Curve());
    // Wiped before the result is tested, so the failure path does not leave the secret on the
    // stack.
    ClearSecretData(reinterpret_cast<uint8_t*>(scalar), sizeof scalar);
    if (rc != TC_CRYPTO_SUCCESS) {
        LogCurveError(rc);
        return CHIP_ERROR_INTERNAL;
    }
    WritePoint(point, Lout);
    *L_len = kP256_Point_Length;
    return CHIP_NO_ERROR;
}

}  // namespace Crypto
}  // namespace chip
