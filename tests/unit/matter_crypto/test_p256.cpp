// P-256 key pairs, ECDSA and ECDH against published vectors (RFC 6979
// appendix A.2.5, RFC 5903 section 8.1, NIST CAVS ECC CDH P-256), points off
// the curve, the DER-to-raw signature conversion, and the certificate signing
// request checked by openssl.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto_test_support.h"
#include "log.h"
#include "vorn_test.h"

#include <crypto/CHIPCryptoPAL.h>
#include <tinycrypt/ecc.h>

using namespace chip::Crypto;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidSignature = 0x14;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kNotInitialized = 0x1C;
constexpr uint32_t kInvalidArgument = 0x2F;
constexpr uint32_t kInternal = 0xAC;

// RFC 6979 appendix A.2.5: the P-256 key and its SHA-256 signatures of "sample" and "test".
const char kRfc6979Private[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
// The uncompressed form: the prefix 04, then X and Y of 32 bytes each, 65 bytes or 130 hex digits
// in all.
const char kRfc6979Public[] =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b2"
    "0c2d7e"
    "9f5177a3c294d4462299";
const struct {
    const char* message;
    const char* r;
    const char* s;
} kRfc6979Signatures[] = {
    {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

// Copies exactly 65 bytes, so the text must decode to at least that many. The point is not checked
// here, which lets the tests build keys that are off the curve or have a wrong prefix.
P256PublicKey public_key(const char* text) {
    uint8_t raw[kP256_PublicKey_Length];
    memcpy(raw, hex(text).data(), sizeof raw);
    return P256PublicKey(raw);
}

// Builds the raw form, r followed by s, 32 bytes each and without DER.
P256ECDSASignature signature(const char* r, const char* s) {
    P256ECDSASignature sig;
    const std::vector<uint8_t> rs = hex(std::string(r) + s);
    memcpy(sig.Bytes(), rs.data(), rs.size());
    (void)sig.SetLength(rs.size());
    return sig;
}

// The serialized form is the 65-byte public key followed by the 32-byte private scalar, 97 bytes.
// An ASSERT that fails in here leaves only this helper, and the calling test goes on.
void load_keypair(P256Keypair& pair, const std::string& public_hex, const std::string& private_hex) {
    P256SerializedKeypair serialized;
    const std::vector<uint8_t> bytes = hex(public_hex + private_hex);
    memcpy(serialized.Bytes(), bytes.data(), bytes.size());
    ASSERT_EQ(serialized.SetLength(bytes.size()).AsInteger(), kOk);
    ASSERT_EQ(pair.Deserialize(serialized).AsInteger(), kOk);
}

const uint8_t* bytes_of(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

TEST(MatterCryptoEcdsa, PublishedSignaturesVerifyAndChangedBitsDoNot) {
    const P256PublicKey key = public_key(kRfc6979Public);
    for (const auto& v : kRfc6979Signatures) {
        SCOPED_TRACE(v.message);
        P256ECDSASignature sig = signature(v.r, v.s);
        EXPECT_EQ(key.ECDSA_validate_msg_signature(bytes_of(v.message), strlen(v.message), sig).AsInteger(),
                  kOk);
        // The bits cover both halves: 0, 100 and 255 lie in r, 256 and 511 in s. Bit 100 is in
        // byte 12 with mask 0x10, bit 256 in byte 32, the first of s.
        for (size_t bit : {0u, 100u, 255u, 256u, 511u}) {
            sig.Bytes()[bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_EQ(
                key.ECDSA_validate_msg_signature(bytes_of(v.message), strlen(v.message), sig).AsInteger(),
                kInvalidSignature)
                << bit;
            // Flipping the bit back restores the signature, so each round tests a single wrong
            // bit.
            sig.Bytes()[bit / 8] ^= uint8_t(1u << (bit % 8));
        }
        EXPECT_EQ(key.ECDSA_validate_msg_signature(bytes_of("samplf"), 6, sig).AsInteger(),
                  kInvalidSignature);
    }
    P256ECDSASignature sig = signature(kRfc6979Signatures[0].r, kRfc6979Signatures[0].s);
    // A hash must be exactly 32 bytes, so 48 and 31 are both refused. These are argument errors,
    // distinct from the answer for a signature that does not match.
    uint8_t hash[48] = {};
    EXPECT_EQ(key.ECDSA_validate_hash_signature(hash, 48, sig).AsInteger(), kInvalidArgument);
    EXPECT_EQ(key.ECDSA_validate_hash_signature(hash, 31, sig).AsInteger(), kInvalidArgument);
    EXPECT_EQ(key.ECDSA_validate_hash_signature(nullptr, 32, sig).AsInteger(), kInvalidArgument);
    EXPECT_EQ(key.ECDSA_validate_msg_signature(bytes_of("x"), 0, sig).AsInteger(), kInvalidArgument);
    (void)sig.SetLength(63);
    // The signature length must be exactly 64; at 63 it is refused as an argument, without being
    // judged as a signature.
    EXPECT_EQ(key.ECDSA_validate_hash_signature(hash, 32, sig).AsInteger(), kInvalidArgument);
}

TEST(MatterCryptoEcdsa, KeysOffTheCurveVerifyNothing) {
    // The RFC 6979 key with Y changed: no point of the curve.
    std::string off = kRfc6979Public;
    // Swaps the last digit of Y for one that surely differs, whatever it was; here 9 becomes 8.
    off[off.size() - 1] = off[off.size() - 1] == '9' ? '8' : '9';
    const P256PublicKey key = public_key(off.c_str());
    const P256ECDSASignature sig = signature(kRfc6979Signatures[0].r, kRfc6979Signatures[0].s);
    // Message and signature are the published pair that verifies with the right key, so the
    // refusal can come only from the key.
    EXPECT_EQ(key.ECDSA_validate_msg_signature(bytes_of("sample"), 6, sig).AsInteger(), kInvalidSignature);
    // Nor a compressed prefix, nor the all-zero key.
    std::string compressed = kRfc6979Public;
    // Turns the prefix 04 into 02 and keeps all 65 bytes, so only the prefix is wrong.
    compressed[1] = '2';
    EXPECT_EQ(
        public_key(compressed.c_str()).ECDSA_validate_msg_signature(bytes_of("sample"), 6, sig).AsInteger(),
        kInvalidSignature);
    EXPECT_EQ(P256PublicKey().ECDSA_validate_msg_signature(bytes_of("sample"), 6, sig).AsInteger(),
              kInvalidSignature);
}

TEST(MatterCryptoKeypair, GenerationTakesTheRandomSourcesScalar) {
    // A key generated from a random source that yields the RFC 6979 scalar is the RFC 6979 key.
    crypto_test_rng_script(hex(kRfc6979Private));
    P256Keypair pair;
    ASSERT_EQ(pair.Initialize(ECPKeyTarget::ECDSA).AsInteger(), kOk);
    // The public key follows from the scalar alone, so a match proves that the 32 scripted bytes
    // were used unchanged.
    EXPECT_EQ(to_hex(pair.Pubkey().ConstBytes(), 65), kRfc6979Public);
    EXPECT_TRUE(pair.Pubkey().IsUncompressed());
    EXPECT_EQ(pair.Pubkey().Length(), 65u);
    // A draw of n or above is drawn again.
    crypto_test_rng_script(hex(std::string(64, 'f') + kRfc6979Private));
    // The script holds 32 bytes of 0xFF, which is above n and refused, then the scalar. Getting
    // the same public key shows that the second draw was the one taken.
    ASSERT_EQ(pair.Initialize(ECPKeyTarget::ECDH).AsInteger(), kOk);
    EXPECT_EQ(to_hex(pair.Pubkey().ConstBytes(), 65), kRfc6979Public);
    // No random source: no key.
    uECC_set_rng(nullptr);
    vorn_test_run([&] {
        // With no hook installed the failure must be reported and also leave a line in the log.
        EXPECT_EQ(pair.Initialize(ECPKeyTarget::ECDSA).AsInteger(), kInternal);
        EXPECT_NE(vorn_test_log().find("mbedTLS error: "), std::string::npos);
    });
    uint8_t msg[1] = {1};
    P256ECDSASignature sig;
    // The pair held a good key until the failed Initialize, so this shows that the old key cannot
    // be used after it.
    EXPECT_EQ(pair.ECDSA_sign_msg(msg, 1, sig).AsInteger(), kNotInitialized);
}

TEST(MatterCryptoKeypair, SerializeDeserializeSignVerify) {
    // An empty script means host randomness from the first byte. The call is needed even so,
    // because the hook is process-wide and an earlier test may have removed it.
    crypto_test_rng_script({});
    P256Keypair pair;
    P256ECDSASignature sig;
    EXPECT_EQ(pair.ECDSA_sign_msg(bytes_of("m"), 1, sig).AsInteger(), kNotInitialized);
    ASSERT_EQ(pair.Initialize(ECPKeyTarget::ECDSA).AsInteger(), kOk);

    P256SerializedKeypair serialized;
    ASSERT_EQ(pair.Serialize(serialized).AsInteger(), kOk);  // length 0: the whole capacity, 97
    EXPECT_EQ(serialized.Length(), 97u);
    EXPECT_EQ(memcmp(serialized.ConstBytes(), pair.Pubkey().ConstBytes(), 65), 0);
    P256SerializedKeypair short_room;
    (void)short_room.SetLength(96);
    // A length set beforehand counts as the room available, and 96 is one byte short of the 97
    // needed.
    EXPECT_EQ(pair.Serialize(short_room).AsInteger(), kInternal);
    P256Keypair other;
    // Deserialize takes the length as given too, but answers a short input with an argument error.
    EXPECT_EQ(other.Deserialize(short_room).AsInteger(), kInvalidArgument);
    ASSERT_EQ(other.Deserialize(serialized).AsInteger(), kOk);
    EXPECT_EQ(memcmp(other.Pubkey().ConstBytes(), pair.Pubkey().ConstBytes(), 65), 0);

    const char* message = "the operational key";
    // Both signers are checked against the public key of the first, which proves that the private
    // half survived the round trip as well.
    for (P256Keypair* signer : {&pair, &other}) {
        ASSERT_EQ(signer->ECDSA_sign_msg(bytes_of(message), strlen(message), sig).AsInteger(), kOk);
        EXPECT_EQ(sig.Length(), 64u);
        EXPECT_EQ(
            pair.Pubkey().ECDSA_validate_msg_signature(bytes_of(message), strlen(message), sig).AsInteger(),
            kOk);
    }
    EXPECT_EQ(pair.ECDSA_sign_msg(bytes_of(message), 0, sig).AsInteger(), kInvalidArgument);
    EXPECT_EQ(pair.ECDSA_sign_msg(nullptr, 3, sig).AsInteger(), kInvalidArgument);
    // Two signatures of one message differ: the nonce is drawn afresh.
    P256ECDSASignature again;
    ASSERT_EQ(pair.ECDSA_sign_msg(bytes_of(message), strlen(message), again).AsInteger(), kOk);
    // The signature in sig is the one that `other` made in the last round of the loop. Both pairs
    // hold the same private key, so a difference can come only from the nonce.
    EXPECT_NE(memcmp(sig.ConstBytes(), again.ConstBytes(), 64), 0);
    pair.Clear();
    // Clear takes the pair back to the state before Initialize, where signing is refused.
    EXPECT_EQ(pair.ECDSA_sign_msg(bytes_of(message), strlen(message), sig).AsInteger(), kNotInitialized);
}

TEST(MatterCryptoEcdh, PublishedSharedSecretsAndBadPeers) {
    crypto_test_rng_script({});
    const struct {
        const char* source;
        const char *own_public, *own_private, *peer, *secret;
    } cases[] = {
        {"RFC 5903 8.1",
         "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59ab"
         "1f45b33"
         "accf5f58389e0577b8990bb3",
         "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433",
         "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d6aa"
         "c23f046"
         "ada30f8353e74f33039872ab",
         "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
        {"CAVS ECC CDH P-256 COUNT 0",
         "04ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b23028af61281fd35e2fa7002523acc85a429"
         "cb06ee6"
         "648325389f59edfce1405141",
         "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534",
         "04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287db71e509e3fd9b060ddb20ba5c51dcc59"
         "48d46fb"
         "f640dfe0441782cab85fa4ac",
         "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        P256Keypair pair;
        // Loading fixed keys makes the secret reproducible, unlike a pair generated from random
        // bytes.
        load_keypair(pair, c.own_public, c.own_private);
        P256ECDHDerivedSecret secret;
        (void)secret.SetLength(16);  // a caller's shorter length does not cut the secret
        ASSERT_EQ(pair.ECDH_derive_secret(public_key(c.peer), secret).AsInteger(), kOk);
        EXPECT_EQ(secret.Length(), 32u);
        // The secret is the X coordinate of the shared point, so it has 32 bytes, including any
        // leading zeros.
        EXPECT_EQ(to_hex(secret.ConstBytes(), 32), c.secret);

        // A peer off the curve (an invalid-curve probe) or not uncompressed gets nothing.
        std::string off = c.peer;
        // Digit 10 lies past the two digits of the prefix and inside X, so X changes while Y stays
        // and the pair no longer fits the curve.
        off[10] = off[10] == '0' ? '1' : '0';
        EXPECT_EQ(pair.ECDH_derive_secret(public_key(off.c_str()), secret).AsInteger(), kInternal);
        std::string compressed = c.peer;
        // A prefix of 03 on a key of full length; the coordinates themselves are still good.
        compressed[1] = '3';
        EXPECT_EQ(pair.ECDH_derive_secret(public_key(compressed.c_str()), secret).AsInteger(), kInternal);
    }
    P256Keypair empty;
    P256ECDHDerivedSecret secret;
    // The peer is a good one, so the error speaks for the missing own key.
    EXPECT_EQ(empty.ECDH_derive_secret(public_key(cases[0].peer), secret).AsInteger(), kNotInitialized);
}

TEST(MatterCryptoDer, SignaturesToRaw) {
    // The RFC 6979 "sample" signature is 72 bytes of DER (both numbers need a leading zero), "test" 71.
    const struct {
        const char* der;
        const char* raw;
    } good[] = {
        {"3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716022100f7cb1c942d657c41d43"
         "6c7a1b6"
         "e29f65f3e900dbb9aff4064dc4ab2f843acda8",
         "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716f7cb1c942d657c41d436c7a1b6e29f65f3e"
         "900dbb9"
         "aff4064dc4ab2f843acda8"},
        {"3045022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d383670220019f4113742a2b14bd259"
         "26b49c6"
         "49155f267e60d3814b4c0cc84250e46f0083",
         "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367019f4113742a2b14bd25926b49c649155f2"
         "67e60d3"
         "814b4c0cc84250e46f0083"},
        // Short numbers are padded on the left.
        {"3006020101020102",
         "0000000000000000000000000000000000000000000000000000000000000001"
         "0000000000000000000000000000000000000000000000000000000000000002"},
    };
    // In "sample" both numbers start with a byte of 0x80 or more and take 33 bytes: 2 * (2 + 33) =
    // 70, or 0x46, plus the 2-byte header gives 72. In "test" s starts with 01 and needs no zero,
    // which gives 71.
    for (const auto& g : good) {
        const std::vector<uint8_t> der = hex(g.der);
        uint8_t raw[64];
        chip::MutableByteSpan out(raw);
        // The 32 is the width each number is brought to. For 3006020101020102, r = 1 becomes 31
        // zero bytes and 01, and s = 2 is padded likewise.
        ASSERT_EQ(EcdsaAsn1SignatureToRaw(32, chip::ByteSpan(der.data(), der.size()), out).AsInteger(), kOk);
        // The span comes back with the size written, so callers can use it as it is.
        EXPECT_EQ(out.size(), 64u);
        EXPECT_EQ(to_hex(raw, 64), g.raw);
    }
    // Two rows turn on the sign bit. The number 81 has its top bit set and is negative in DER; 00
    // 01 carries a zero that is allowed only when the next byte has its top bit set.
    const char* bad[] = {
        "3106020101020102",    // not a sequence
        "3007020101020102",    // length past the end
        "300602010102010200",  // trailing byte
        "3006030101020102",    // not an integer
        "3006020181020102",    // negative
        "300702020001020102",  // needless leading zero
        "30250221"
        "01"
        "0000000000000000000000000000000000000000000000000000000000000000"
        "020101",      // 33 bytes
        "3003020101",  // one number
        "",
    };
    for (const char* b : bad) {
        const std::vector<uint8_t> der = hex(b);
        uint8_t raw[64];
        chip::MutableByteSpan out(raw);
        // The empty text gives an empty span, which has to be refused like the malformed ones.
        EXPECT_EQ(EcdsaAsn1SignatureToRaw(32, chip::ByteSpan(der.data(), der.size()), out).AsInteger(),
                  kInvalidArgument)
            << b;
    }
    const std::vector<uint8_t> der = hex(good[0].der);
    // One byte short of 64, with DER that converted well above, so only the room can be at fault
    // and the answer differs from that for bad DER.
    uint8_t raw[63];
    chip::MutableByteSpan out(raw);
    EXPECT_EQ(EcdsaAsn1SignatureToRaw(32, chip::ByteSpan(der.data(), der.size()), out).AsInteger(),
              kBufferTooSmall);
}

// Returns what the command printed, with stderr merged in, and adds "exit status" only when it
// failed, so a caller can search for that text. The number is the raw wait status: exit code 1
// shows as 256.
std::string run(const std::string& command) {
    std::string output;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr) output += buffer;
    const int status = pclose(p);
    return output + (status == 0 ? "" : "\nexit status " + std::to_string(status));
}

TEST(MatterCryptoCsr, TheRequestVerifiesWithOpenssl) {
    // Looked up first but asserted at the very end, so the checks that do not need the program
    // still run without it.
    const bool openssl = vorn_test_host_program("openssl");
    crypto_test_rng_script({});
    // Each round has a new key and a new signature, whose DER numbers can differ in length, so
    // several rounds cover more than one layout of the request.
    for (int round = 0; round < 4; ++round) {
        P256Keypair pair;
        ASSERT_EQ(pair.Initialize(ECPKeyTarget::ECDSA).AsInteger(), kOk);
        uint8_t csr[kMAX_CSR_Length];
        // Holds the room on the way in and the size of the request on the way out, so it is set
        // again before every call.
        size_t length = sizeof csr;
        P256SerializedKeypair serialized;
        ASSERT_EQ(pair.Serialize(serialized).AsInteger(), kOk);
        vorn_test_run([&] {
            // At debug level the log holds the most detail, which the search for private key bytes
            // below relies on.
            vorn_log_set_level(VornLogLevelDebug);
            ASSERT_EQ(pair.NewCertificateSigningRequest(csr, length).AsInteger(), kOk);
            char first[16];
            snprintf(first, sizeof first, "0x%02X, 0x%02X, ", csr[0], csr[1]);
            EXPECT_NE(vorn_test_log().find(first), std::string::npos)
                << vorn_test_log();  // the request, public
            // The request is public and may be logged; no byte run of the private key is.
            const std::string log = vorn_test_log();
            char run[32];
            // The private scalar follows the 65 bytes of the public key in the serialized pair.
            const uint8_t* priv = serialized.ConstBytes() + 65;
            // Three bytes in the format in which the request is logged: enough to make a chance
            // match with the public bytes very unlikely, yet short enough to catch a partial dump.
            // Plain hex is searched for separately.
            snprintf(run, sizeof run, "0x%02X, 0x%02X, 0x%02X, ", priv[0], priv[1], priv[2]);
            EXPECT_EQ(log.find(run), std::string::npos) << log;
            EXPECT_EQ(log.find(to_hex(priv, 32)), std::string::npos) << log;
        });
        // mkstemp replaces the X characters and creates the file, so runs at the same time do not
        // share one.
        char path[] = "/tmp/kelu-csr-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, csr, length), ssize_t(length));
        close(fd);
        if (openssl) {
            // The -verify option checks the signature of the request with the public key inside
            // it, so no key has to be passed.
            const std::string out =
                run(std::string("openssl req -inform DER -in ") + path + " -verify -noout -subject -pubkey");
            EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
            EXPECT_NE(out.find("O = CSR"), std::string::npos) << out;
            EXPECT_EQ(out.find("exit status"), std::string::npos) << out;
        }
        unlink(path);
    }
    P256Keypair empty;
    uint8_t csr[kMAX_CSR_Length];
    size_t length = sizeof csr;
    EXPECT_EQ(empty.NewCertificateSigningRequest(csr, length).AsInteger(), kNotInitialized);
    // A failed call sets the length to 0, so a caller that goes by the length finds no request to
    // send.
    EXPECT_EQ(length, 0u);
    P256Keypair pair;
    ASSERT_EQ(pair.Initialize(ECPKeyTarget::ECDSA).AsInteger(), kOk);
    // The public key and the signature numbers alone take more than 100 bytes, so this room is too
    // small for any request.
    length = 100;
    EXPECT_EQ(pair.NewCertificateSigningRequest(csr, length).AsInteger(), kBufferTooSmall);
    EXPECT_EQ(length, 0u);
    // scripts/setup installs openssl: a run without it has not checked the requests, and must not pass.
    EXPECT_TRUE(openssl) << "no openssl on PATH: the requests were not checked by it";
}

}  // namespace
