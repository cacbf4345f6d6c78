// Hashes, MACs, key derivation and AES-CCM against published vectors, and the
// argument rules around them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "crypto_test_support.h"
#include "vorn_test.h"

#include <crypto/CHIPCryptoPAL.h>

using namespace chip::Crypto;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kInvalidArgument = 0x2F;
// Expected below when a CCM tag does not match and when the crypto library itself rejects the
// input.
constexpr uint32_t kInternal = 0xAC;

// The terminating zero is left out, since strlen sets the end. Text with a zero byte inside would
// be cut short there.
std::vector<uint8_t> text(const char* s) {
    return std::vector<uint8_t>(s, s + strlen(s));
}

// Both ends are included, so range(0xf0, 0xf9) gives 10 bytes. The counter is an int because a
// uint8_t would wrap from 255 to 0, and range(0xb0, 0xff) would never end.
std::vector<uint8_t> range(uint8_t first, uint8_t last) {
    std::vector<uint8_t> out;
    for (int b = first; b <= last; ++b) out.push_back(uint8_t(b));
    return out;
}

TEST(MatterCryptoHash, Sha256KnownAnswers) {
    // FIPS 180-2 appendix B.1 and B.2, and the empty message.
    const struct {
        const char* message;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // The longest message has 56 bytes. With the padding byte and the 8-byte length that makes 65,
    // one more than a block, so this case runs through a second block.
    for (const auto& c : cases) {
        uint8_t out[32];
        EXPECT_EQ(
            Hash_SHA256(reinterpret_cast<const uint8_t*>(c.message), strlen(c.message), out).AsInteger(),
            kOk);
        EXPECT_EQ(to_hex(out, sizeof out), c.digest) << c.message;
    }
    uint8_t out[32];
    // A null message is refused even with length 0, while the empty string above, a real pointer
    // with length 0, is hashed.
    EXPECT_EQ(Hash_SHA256(nullptr, 0, out).AsInteger(), kInvalidArgument);
    // Here out stands in as a non-null message pointer, so the null digest is the only fault.
    EXPECT_EQ(Hash_SHA256(out, 0, nullptr).AsInteger(), kInvalidArgument);
}

TEST(MatterCryptoHash, StreamDigestsSoFarAndGoesOn) {
    Hash_SHA256_stream stream;
    ASSERT_EQ(stream.Begin().AsInteger(), kOk);
    const std::vector<uint8_t> ab = text("ab");
    const std::vector<uint8_t> c = text("c");
    // The message arrives in two pieces, "ab" and "c", and must hash to the same value as "abc" in
    // one.
    ASSERT_EQ(stream.AddData(chip::ByteSpan(ab.data(), ab.size())).AsInteger(), kOk);
    ASSERT_EQ(stream.AddData(chip::ByteSpan(c.data(), c.size())).AsInteger(), kOk);
    // Larger than a digest on purpose, so that the size checks below can see the spans shrink from
    // 40 to 32.
    uint8_t a[40], b[40], f[40];
    chip::MutableByteSpan sa(a), sb(b), sf(f);
    EXPECT_EQ(stream.GetDigest(sa).AsInteger(), kOk);
    // The second call must repeat the first, and Finish must then agree with both: reading the
    // digest so far must not close or alter the running hash.
    EXPECT_EQ(stream.GetDigest(sb).AsInteger(), kOk);
    EXPECT_EQ(stream.Finish(sf).AsInteger(), kOk);
    EXPECT_EQ(sa.size(), 32u);
    EXPECT_EQ(sf.size(), 32u);
    EXPECT_EQ(to_hex(a, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(b, 32), to_hex(a, 32));
    EXPECT_EQ(to_hex(f, 32), to_hex(a, 32));
    // One byte short of a digest. The stream is already finished by now, and both calls still
    // report the size of the buffer.
    uint8_t small[31];
    chip::MutableByteSpan ss(small);
    EXPECT_EQ(stream.GetDigest(ss).AsInteger(), kBufferTooSmall);
    EXPECT_EQ(stream.Finish(ss).AsInteger(), kBufferTooSmall);
}

TEST(MatterCryptoMac, HmacSha256KnownAnswersAndArguments) {
    // RFC 4231 section 4.2 (test case 1), 4.3 (2) and 4.7 (6).
    const struct {
        std::vector<uint8_t> key;
        std::vector<uint8_t> message;
        const char* mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // One object serves all the cases, so no key may carry over into the next. The 131-byte key is
    // longer than the 64-byte block of SHA-256, so HMAC hashes it first.
    HMAC_sha hmac;
    for (const auto& c : cases) {
        uint8_t out[32];
        EXPECT_EQ(
            hmac.HMAC_SHA256(c.key.data(), c.key.size(), c.message.data(), c.message.size(), out, sizeof out)
                .AsInteger(),
            kOk);
        EXPECT_EQ(to_hex(out, sizeof out), c.mac);
    }
    // The key-handle form: its 16 raw bytes (the value is Python's hmac module's).
    Hmac128KeyHandle handle;
    // The bytes 0 to 15 are written straight into the handle through RawKey().
    for (int i = 0; i < 16; ++i) handle.RawKey()[i] = uint8_t(i);
    const std::vector<uint8_t> message = text("Matter");
    // One byte more than the MAC needs: extra room is accepted, and only the first 32 bytes are
    // compared. The last check below shows that 31 is refused.
    uint8_t out[33];
    EXPECT_EQ(hmac.HMAC_SHA256(handle, message.data(), message.size(), out, sizeof out).AsInteger(), kOk);
    EXPECT_EQ(to_hex(out, 32), "adf7d0d37f88edef934c58531f38c3204fbf25a9282834d7cf2ab10bffd6f6fe");

    const uint8_t key[4] = {1, 2, 3, 4};
    // Each of these four calls has one fault: no message, no key bytes, a null key with a length,
    // and room for only 31 bytes.
    EXPECT_EQ(hmac.HMAC_SHA256(key, 4, message.data(), 0, out, 32).AsInteger(), kInvalidArgument);
    EXPECT_EQ(hmac.HMAC_SHA256(key, 0, message.data(), 6, out, 32).AsInteger(), kInvalidArgument);
    EXPECT_EQ(hmac.HMAC_SHA256(nullptr, 4, message.data(), 6, out, 32).AsInteger(), kInvalidArgument);
    EXPECT_EQ(hmac.HMAC_SHA256(key, 4, message.data(), 6, out, 31).AsInteger(), kInvalidArgument);
}

TEST(MatterCryptoKdf, HkdfSha256KnownAnswersAndArguments) {
    // RFC 5869 appendix A.1 and A.2; the empty-salt case computed with Python's hmac module.
    const std::vector<uint8_t> ikm1(22, 0x0b);
    const struct {
        std::vector<uint8_t> ikm, salt, info;
        const char* okm;
    } cases[] = {
        {ikm1, range(0x00, 0x0c), range(0xf0, 0xf9),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "275600c"
         "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {ikm1,
         {},
         range(0xf0, 0xf9),
         "abbafb13f5c1bc489d4203135817956dd521b39e3bd61d1cc85cef884d1f8e2e2ca9c19f23df620dd394"},
    };
    HKDF_sha hkdf;
    for (const auto& c : cases) {
        // The output length follows from the expected hex: 84 digits ask for 42 bytes. The second
        // case asks for 82, which takes three 32-byte blocks of the expansion.
        std::vector<uint8_t> out(strlen(c.okm) / 2);
        // An empty vector may return any pointer from data(), so null is passed explicitly to test
        // the form with no salt. HKDF then uses 32 zero bytes as the salt.
        EXPECT_EQ(hkdf.HKDF_SHA256(c.ikm.data(), c.ikm.size(), c.salt.empty() ? nullptr : c.salt.data(),
                                   c.salt.size(), c.info.data(), c.info.size(), out.data(), out.size())
                      .AsInteger(),
                  kOk);
        EXPECT_EQ(to_hex(out.data(), out.size()), c.okm);
    }
    // RFC 5869 A.3 has an empty info, which the stack never uses and this refuses.
    uint8_t out[42];
    // Despite its name, this is passed as the info in the calls below; their salt argument is
    // null.
    const uint8_t salt[1] = {0};
    // In order, the single fault is an info of length 0, a null salt with length 3, an input key
    // of length 0 and an output of length 0.
    EXPECT_EQ(hkdf.HKDF_SHA256(ikm1.data(), 22, nullptr, 0, salt, 0, out, 42).AsInteger(), kInvalidArgument);
    EXPECT_EQ(hkdf.HKDF_SHA256(ikm1.data(), 22, nullptr, 3, salt, 1, out, 42).AsInteger(), kInvalidArgument);
    EXPECT_EQ(hkdf.HKDF_SHA256(ikm1.data(), 0, nullptr, 0, salt, 1, out, 42).AsInteger(), kInvalidArgument);
    EXPECT_EQ(hkdf.HKDF_SHA256(ikm1.data(), 22, nullptr, 0, salt, 1, out, 0).AsInteger(), kInvalidArgument);
}

TEST(MatterCryptoKdf, Pbkdf2Sha256KnownAnswersAndSaltLengths) {
    PBKDF2_sha256 pbkdf2;
    // The Matter default test passcode 20202021 as 4 little-endian bytes, salt "SPAKE2P Key Salt", 1000
    // rounds (the verifier derivation below), and a case computed with Python's hashlib.
    const struct {
        std::vector<uint8_t> password, salt;
        unsigned iterations;
        const char* key;
    } cases[] = {
        {hex("25423401"), text("SPAKE2P Key Salt"), 1000,
         "aba60c30416b8f4177f5e16ad514cfd9577513f02fd60506b1049d0f2c7310010e5e40bfd86b4ef681a88b71e9e2a853985"
         "a7def"
         "916ea30e01b8722fbf7d0e38856c12cd64c225bb24ef21417e0e44e5"},
        {text("password"), std::vector<uint8_t>(16, 'a'), 1,
         "753eecc12862f12da505651ab5022a0361e5fb9e341f19cd8d9a5163eb556b2f"},
    };
    for (const auto& c : cases) {
        // The number of bytes requested is half the hex digits: 80 for the first case, which takes
        // three 32-byte blocks with the last one cut, and 32 for the second, exactly one block.
        std::vector<uint8_t> out(strlen(c.key) / 2);
        EXPECT_EQ(pbkdf2
                      .pbkdf2_sha256(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(),
                                     c.iterations, uint32_t(out.size()), out.data())
                      .AsInteger(),
                  kOk);
        EXPECT_EQ(to_hex(out.data(), out.size()), c.key);
    }
    // Salts of 16 to 32 bytes only: RFC 7914 section 11's 4-byte "salt" is refused.
    const std::vector<uint8_t> password = text("passwd");
    // Longer than the largest length tried, 33, so every case reads inside the buffer and only the
    // stated length decides the result.
    const std::vector<uint8_t> salt(40, 's');
    uint8_t out[64];
    const struct {
        size_t salt_length;
        uint32_t expected;
    } lengths[] = {
        {4, kInvalidArgument}, {15, kInvalidArgument}, {16, kOk}, {32, kOk}, {33, kInvalidArgument}};
    // The lengths sit on both sides of each limit: 15 and 16, then 32 and 33.
    for (const auto& l : lengths) {
        EXPECT_EQ(
            pbkdf2.pbkdf2_sha256(password.data(), password.size(), salt.data(), l.salt_length, 1, 64, out)
                .AsInteger(),
            l.expected)
            << l.salt_length;
    }
    // A password of length 0, an output of length 0 and a null output are each refused, with a
    // valid 16-byte salt in all three calls.
    EXPECT_EQ(pbkdf2.pbkdf2_sha256(password.data(), 0, salt.data(), 16, 1, 64, out).AsInteger(),
              kInvalidArgument);
    EXPECT_EQ(pbkdf2.pbkdf2_sha256(password.data(), 6, salt.data(), 16, 1, 0, out).AsInteger(),
              kInvalidArgument);
    EXPECT_EQ(pbkdf2.pbkdf2_sha256(password.data(), 6, salt.data(), 16, 1, 64, nullptr).AsInteger(),
              kInvalidArgument);
}

// All fields but source are hex text. The tag is held apart from the ciphertext because the
// functions under test take the two separately, though the published vectors print them joined.
struct CcmVector {
    const char* source;
    const char *key, *nonce, *aad, *plaintext, *ciphertext, *tag;
};

// RFC 3610 section 8 packet vector #1, NIST SP 800-38C appendix C.3, and a frame of the stack's shape
// (13-byte nonce, 16-byte tag) computed with Python's cryptography package.
const CcmVector kCcmVectors[] = {
    {"RFC 3610 #1", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000003020100a0a1a2a3a4a5", "0001020304050607",
     "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e", "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384",
     "17e8d12cfdf926e0"},
    {"SP 800-38C C.3", "404142434445464748494a4b4c4d4e4f", "101112131415161718191a1b",
     "000102030405060708090a0b0c0d0e0f10111213", "202122232425262728292a2b2c2d2e2f3031323334353637",
     "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5", "484392fbc1b09951"},
    {"stack frame", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c", "00010203",
     "48656c6c6f204d6174746572", "5e51d8e43c29b7e32ee356d5", "a25f58d1a97ce404e01a3d7b5da0cb8c"},
};

TEST(MatterCryptoCcm, KnownAnswersBothWays) {
    for (const CcmVector& v : kCcmVectors) {
        // Adds the name of the vector to any failure inside the loop, since the checks themselves
        // show only hex.
        SCOPED_TRACE(v.source);
        Aes128KeyHandle key;
        // The temporary vector from hex() lives until the end of this statement, long enough for
        // the copy; keeping its pointer any longer would leave it dangling.
        memcpy(key.RawKey(), hex(v.key).data(), 16);
        const auto nonce = hex(v.nonce), aad = hex(v.aad), plaintext = hex(v.plaintext), tag = hex(v.tag);
        // got_tag takes its size from the expected tag, and that size is what asks for 8 or 16
        // bytes in the call below.
        std::vector<uint8_t> ciphertext(plaintext.size()), got_tag(tag.size()), back(plaintext.size());
        EXPECT_EQ(
            AES_CCM_encrypt(plaintext.data(), plaintext.size(), aad.data(), aad.size(), key, nonce.data(),
                            nonce.size(), ciphertext.data(), got_tag.data(), got_tag.size())
                .AsInteger(),
            kOk);
        EXPECT_EQ(to_hex(ciphertext.data(), ciphertext.size()), v.ciphertext);
        EXPECT_EQ(to_hex(got_tag.data(), got_tag.size()), v.tag);
        // Decrypts the ciphertext just produced, but against the published tag and not the
        // computed one.
        EXPECT_EQ(AES_CCM_decrypt(ciphertext.data(), ciphertext.size(), aad.data(), aad.size(), tag.data(),
                                  tag.size(), key, nonce.data(), nonce.size(), back.data())
                      .AsInteger(),
                  kOk);
        EXPECT_EQ(back, plaintext);
    }
}

TEST(MatterCryptoCcm, TagLengthsNoncesAndTampering) {
    // No key bytes are set, because this test looks only at results and round trips, not at known
    // ciphertext.
    Aes128KeyHandle key;
    const std::vector<uint8_t> nonce(13, 7), aad = {1, 2, 3};
    const std::vector<uint8_t> plaintext = text("on/off");
    // The tag has room for 16 bytes, the longest length in the table; shorter tags use the front
    // of it.
    std::vector<uint8_t> ciphertext(plaintext.size()), tag(16), back(plaintext.size());
    // NIST SP 800-38C C.1 and C.2 use tags of 4 and 6 bytes, RFC 3610 #13 to #24 of 10: all refused.
    const struct {
        size_t tag_length;
        uint32_t expected;
    } tags[] = {{4, kInvalidArgument},
                {6, kInvalidArgument},
                {8, kOk},
                {10, kInvalidArgument},
                {12, kOk},
                {14, kInvalidArgument},
                {16, kOk}};
    // Each length is used to encrypt and then at once to decrypt, so an accepted length is checked
    // against its own tag. A refused one must fail both ways with kInvalidArgument, not as a tag
    // mismatch.
    for (const auto& t : tags) {
        EXPECT_EQ(AES_CCM_encrypt(plaintext.data(), plaintext.size(), aad.data(), aad.size(), key,
                                  nonce.data(), nonce.size(), ciphertext.data(), tag.data(), t.tag_length)
                      .AsInteger(),
                  t.expected)
            << t.tag_length;
        EXPECT_EQ(AES_CCM_decrypt(ciphertext.data(), ciphertext.size(), aad.data(), aad.size(), tag.data(),
                                  t.tag_length, key, nonce.data(), nonce.size(), back.data())
                      .AsInteger(),
                  t.expected)
            << t.tag_length;
    }
    // Makes a ciphertext and a 16-byte tag for the tampering checks, so that they do not depend on
    // which length the table ends with.
    ASSERT_EQ(AES_CCM_encrypt(plaintext.data(), plaintext.size(), aad.data(), aad.size(), key, nonce.data(),
                              nonce.size(), ciphertext.data(), tag.data(), 16)
                  .AsInteger(),
              kOk);
    // Any changed bit of ciphertext, tag or additional data fails the check.
    for (std::vector<uint8_t>* changed : {&ciphertext, &tag}) {
        (*changed)[1] ^= 0x10;
        // The bit flipped before this call is flipped back after it, so the second pass changes
        // the tag alone and the additional data check below starts from intact values.
        EXPECT_EQ(AES_CCM_decrypt(ciphertext.data(), ciphertext.size(), aad.data(), aad.size(), tag.data(),
                                  16, key, nonce.data(), nonce.size(), back.data())
                      .AsInteger(),
                  kInternal);
        (*changed)[1] ^= 0x10;
    }
    // Same length as aad with only the last byte changed, so the failure comes from the content.
    const std::vector<uint8_t> other_aad = {1, 2, 4};
    EXPECT_EQ(AES_CCM_decrypt(ciphertext.data(), ciphertext.size(), other_aad.data(), other_aad.size(),
                              tag.data(), 16, key, nonce.data(), nonce.size(), back.data())
                  .AsInteger(),
              kInternal);
    // Empty texts are fine; null with a length is not; the library takes nonces of 7 to 13 bytes only.
    EXPECT_EQ(
        AES_CCM_encrypt(nullptr, 0, nullptr, 0, key, nonce.data(), 13, nullptr, tag.data(), 16).AsInteger(),
        kOk);
    EXPECT_EQ(
        AES_CCM_encrypt(nullptr, 4, nullptr, 0, key, nonce.data(), 13, ciphertext.data(), tag.data(), 16)
            .AsInteger(),
        kInvalidArgument);
    // The additional data follows the same rule as the text: null with a length of 2 is refused.
    EXPECT_EQ(AES_CCM_encrypt(plaintext.data(), 6, nullptr, 2, key, nonce.data(), 13, ciphertext.data(),
                              tag.data(), 16)
                  .AsInteger(),
              kInvalidArgument);
    // An empty nonce gives kInvalidArgument, unlike the overlong one below, whose refusal comes
    // from the library and gives kInternal.
    EXPECT_EQ(AES_CCM_encrypt(plaintext.data(), 6, nullptr, 0, key, nonce.data(), 0, ciphertext.data(),
                              tag.data(), 16)
                  .AsInteger(),
              kInvalidArgument);
    // In CCM the nonce and the length field share 15 bytes, and the length field needs at least 2.
    // So 13 is the longest nonce, and 14 would leave only 1.
    const std::vector<uint8_t> long_nonce(14, 1);
    // Both the call and the look at the log happen inside vorn_test_run, because the test also
    // expects the library's message to be logged.
    vorn_test_run([&] {
        EXPECT_EQ(AES_CCM_encrypt(plaintext.data(), 6, nullptr, 0, key, long_nonce.data(), 14,
                                  ciphertext.data(), tag.data(), 16)
                      .AsInteger(),
                  kInternal);
        // Searches for part of the log, so other text around the message does not matter, but a
        // change in mbedTLS's wording would fail here. The whole log is printed on failure.
        EXPECT_NE(vorn_test_log().find("mbedTLS error: CCM - Bad input parameters to the function"),
                  std::string::npos)
            << vorn_test_log();
    });
}

TEST(MatterCryptoHelpers, ConstantTimeCompareAndClear) {
    // The arrays differ only in the last byte. Comparing 4 bytes must therefore find the
    // difference, and comparing 3 must stop before it. Only the results are checked, not the time
    // taken.
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
    EXPECT_TRUE(IsBufferContentEqualConstantTime(a, a, 4));
    EXPECT_FALSE(IsBufferContentEqualConstantTime(a, b, 4));
    EXPECT_TRUE(IsBufferContentEqualConstantTime(a, b, 3));
    // Every byte starts as non-zero, so one that was left uncleared would show up in the loop.
    uint8_t secret[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ClearSecretData(secret, sizeof secret);
    for (uint8_t byte : secret) EXPECT_EQ(byte, 0);
}

}  // namespace
