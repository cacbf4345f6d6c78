// The SPAKE2+ group operations against RFC 9383 appendix C (P-256, SHA-256),
// the Matter setup verifier of the default test passcode, and the edge cases
// of point addition.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "crypto_test_support.h"

#include <crypto/CHIPCryptoPAL.h>

using namespace chip::Crypto;

namespace {

// Results are compared as the integers that AsInteger() returns, so these tests depend on the
// numeric values of the codes, and renumbering one breaks them.
constexpr uint32_t kOk = 0;
constexpr uint32_t kBufferTooSmall = 0x19;
constexpr uint32_t kInvalidArgument = 0x2F;
// Expected below for a result at infinity, a point off the curve and a MAC that does not match;
// wrong lengths give kInvalidArgument instead.
constexpr uint32_t kInternal = 0xAC;

// RFC 9383 appendix C.
const char kM[] =
    "04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f5ff355163e43ce224e0b0e65ff02ac8e5c7be0"
    "9419c7"
    "85e0ca547d55a12e2d20";
const char kN[] =
    "04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b4907d60aa6bfade45008a636337f5168c64d9bd3"
    "603480"
    "8cd564490b1e656edbe7";
const char kW0[] = "bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3";
const char kW1[] = "7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba";
const char kx[] = "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539";
const char ky[] = "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3";
const char kL[] =
    "04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc00f00bfedcbd09b2400142d40a14f2064ef31dfaa"
    "903b91"
    "d1faea7093d835966efd";
const char kX[] =
    "04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de127727f418b5966afadfdd95a6e4591d1710"
    "56b333"
    "dab97a79c7193e341727";
const char kY[] =
    "04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d76173e09"
    "986ab4"
    "6742c798a9a68437b048";
const char kZ[] =
    "04bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091a0c5f1d3127f56813b5337f9e4e67e2ca63311"
    "7a4fbd"
    "559946ab474356c41839";
const char kV[] =
    "0458bf27c6bca011c9ce1930e8984a797a3419797b936629a5a937cf2f11c8b9514b82b993da8a46e664f23db7c01edc87faa530"
    "db01c2"
    "ee405230b18997f16b68";

// Storage for a point in the form the group operations work on. The 16 words are 64 bytes, enough
// for two 256-bit coordinates; the written form takes 65 because of its leading 04 byte.
struct Point {
    uint32_t words[16];
};
// Eight words hold 256 bits, the size of a scalar mod n, however long the bytes were that it was
// loaded from.
struct Scalar {
    uint32_t words[8];
};

class Spake2pTest : public testing::Test {
protected:
    // An empty script sets no fixed random bytes, unlike the exchange tests, which script each
    // scalar. InitInternal has to succeed before a test uses the group operations or spake.G; a
    // failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        crypto_test_rng_script({});
        ASSERT_EQ(spake.InitInternal().AsInteger(), kOk);
    }
    // EXPECT is used because gtest's ASSERT macros only compile in functions returning void. A
    // failed load therefore marks the test as failed but still returns p.
    Point point(const char* text) {
        Point p;
        const std::vector<uint8_t> bytes = hex(text);
        EXPECT_EQ(spake.PointLoad(bytes.data(), bytes.size(), p.words).AsInteger(), kOk);
        return p;
    }
    // The length comes from the text, so short values work: "01" is loaded as one byte and gives
    // the scalar 1.
    Scalar scalar(const char* text) {
        Scalar s;
        const std::vector<uint8_t> bytes = hex(text);
        EXPECT_EQ(spake.FELoad(bytes.data(), bytes.size(), s.words).AsInteger(), kOk);
        return s;
    }
    // Turns a point back into the 130 hex digits of its 65-byte uncompressed form, for comparison
    // with the constants above. The buffer has five bytes more than that, which gives the loop a
    // tail to check.
    std::string written(const Point& p) {
        uint8_t out[70];
        EXPECT_EQ(spake.PointWrite(p.words, out, sizeof out).AsInteger(), kOk);
        for (size_t i = 65; i < sizeof out; ++i) EXPECT_EQ(out[i], 0);  // the rest of the room zeroed
        return to_hex(out, 65);
    }
    // gtest builds a new fixture for each TEST_F, so what one test does to this object, such as
    // Clear, does not reach the next.
    Spake2p_P256_SHA256_HKDF_HMAC spake;
};

TEST_F(Spake2pTest, GroupOperationsGiveThePublishedValues) {
    const Point M = point(kM), N = point(kN), L = point(kL);
    const Scalar w0 = scalar(kW0), x = scalar(kx), y = scalar(ky);

    // L = w1 G
    uint8_t l[65];
    // The length goes both ways: the room in l before the call, the bytes written after it.
    size_t l_len = sizeof l;
    const std::vector<uint8_t> w1 = hex(kW1);
    // ComputeL takes w1 as raw bytes, not as a loaded scalar like w0, x and y.
    ASSERT_EQ(spake.ComputeL(l, &l_len, w1.data(), w1.size()).AsInteger(), kOk);
    EXPECT_EQ(l_len, 65u);
    EXPECT_EQ(to_hex(l, 65), kL);

    // X = x G + w0 M, Y = y G + w0 N
    Point X, Y;
    // The arguments after the result are two pairs of point and scalar, and the result is the sum
    // of the two products.
    ASSERT_EQ(spake.PointAddMul(X.words, spake.G, x.words, M.words, w0.words).AsInteger(), kOk);
    EXPECT_EQ(written(X), kX);
    ASSERT_EQ(spake.PointAddMul(Y.words, spake.G, y.words, N.words, w0.words).AsInteger(), kOk);
    EXPECT_EQ(written(Y), kY);

    // Z = y (X - w0 M) = x (Y - w0 N), V = y L
    Point t, Z;
    // There is no subtraction here, so w0 M is computed into t and then negated in place by
    // PointInvert.
    ASSERT_EQ(spake.PointMul(t.words, M.words, w0.words).AsInteger(), kOk);
    ASSERT_EQ(spake.PointInvert(t.words).AsInteger(), kOk);
    // Using y for both points gives y X + y (-w0 M), which equals y (X - w0 M), in a single call.
    ASSERT_EQ(spake.PointAddMul(Z.words, X.words, y.words, t.words, y.words).AsInteger(), kOk);
    EXPECT_EQ(written(Z), kZ);
    // The same steps from the other side. X - w0 M is x G and Y - w0 N is y G, so both routes end
    // at xy G and must give the same Z.
    ASSERT_EQ(spake.PointMul(t.words, N.words, w0.words).AsInteger(), kOk);
    ASSERT_EQ(spake.PointInvert(t.words).AsInteger(), kOk);
    ASSERT_EQ(spake.PointAddMul(Z.words, Y.words, x.words, t.words, x.words).AsInteger(), kOk);
    EXPECT_EQ(written(Z), kZ);
    Point V;
    // V needs only L and y, so the verifier can compute it without knowing w1.
    ASSERT_EQ(spake.PointMul(V.words, L.words, y.words).AsInteger(), kOk);
    EXPECT_EQ(written(V), kV);

    // The cofactor of P-256 is 1, so this multiplication must succeed and leave a valid point.
    for (Point* p : {&X, &Y, &Z, &V}) {
        EXPECT_EQ(spake.PointCofactorMul(p->words).AsInteger(), kOk);
        EXPECT_EQ(spake.PointIsValid(p->words).AsInteger(), kOk);
    }
    // Scalars: written back as loaded, and multiplied mod n (x * 1 = x).
    uint8_t out[32];
    ASSERT_EQ(spake.FEWrite(x.words, out, sizeof out).AsInteger(), kOk);
    EXPECT_EQ(to_hex(out, 32), kx);
    const Scalar one = scalar("01");
    Scalar product;
    ASSERT_EQ(spake.FEMul(product.words, x.words, one.words).AsInteger(), kOk);
    // Compares the stored words directly, so the product must be fully reduced and not just equal
    // mod n.
    EXPECT_EQ(memcmp(product.words, x.words, sizeof x.words), 0);
}

TEST_F(Spake2pTest, TheMatterSetupVerifierOfTheTestPasscode) {
    // w0s || w1s = PBKDF2-HMAC-SHA256(passcode 20202021 as 4 LE bytes, "SPAKE2P Key Salt", 1000, 80); each
    // half reduced mod n; the verifier is w0 || w1 G, which the default test identity publishes in base64.
    PBKDF2_sha256 pbkdf2;
    // 20202021 is 0x01344225, so its lowest byte, 0x25, comes first.
    const uint8_t passcode[] = {0x25, 0x42, 0x34, 0x01};
    const char salt[] = "SPAKE2P Key Salt";
    // 80 bytes in all, 40 for each half. That is more than the 32 bytes of a scalar, which is why
    // each half needs reducing.
    uint8_t ws[2 * kSpake2p_WS_Length];
    // The salt length is given as 16 to leave out the terminating zero, which makes the array 17
    // bytes long.
    ASSERT_EQ(
        pbkdf2.pbkdf2_sha256(passcode, 4, reinterpret_cast<const uint8_t*>(salt), 16, 1000, sizeof ws, ws)
            .AsInteger(),
        kOk);
    Scalar w0;
    ASSERT_EQ(spake.FELoad(ws, kSpake2p_WS_Length, w0.words).AsInteger(), kOk);
    // 32 bytes of w0 followed by the 65 bytes of the written point.
    uint8_t verifier[97];
    ASSERT_EQ(spake.FEWrite(w0.words, verifier, 32).AsInteger(), kOk);
    size_t l_len = 65;
    // The second half goes in unreduced, all 40 bytes of it. The point lands straight after w0,
    // where exactly 65 bytes are left.
    ASSERT_EQ(spake.ComputeL(verifier + 32, &l_len, ws + kSpake2p_WS_Length, kSpake2p_WS_Length).AsInteger(),
              kOk);
    // base64 uWFwqugDNGiEck/po7KHwwMwwqZgN10XuyBajPGuyzUEV/iree4lOrao5GuwnlQ65CJzbeUB49s31EH+NEkg0JVI5MGCQGMM
    // T/SRPFNRODm3wH/MBiehuFc6FJ/NH6Rmzw==
    EXPECT_EQ(
        to_hex(verifier, sizeof verifier),
        "b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb350457f8ab79ee253ab6a8e46bb09e543ae422"
        "736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c07fcc0627a1b8573a149fcd1fa466cf");
}

TEST_F(Spake2pTest, AdditionAtInfinityFailsAndDoublingWorks) {
    const Point M = point(kM);
    const Scalar one = scalar("01"), two = scalar("02");
    // PointInvert works in place, so a copy is negated and M stays usable.
    Point minus = M, r, twice;
    ASSERT_EQ(spake.PointInvert(minus.words).AsInteger(), kOk);
    // M + (-M) is the point at infinity, which has no coordinates to store, so an error is the
    // only possible answer.
    EXPECT_EQ(spake.PointAddMul(r.words, M.words, one.words, minus.words, one.words).AsInteger(), kInternal);
    // Adding a point to itself is a special case: the usual slope divides by the difference of the
    // x coordinates, here 0. The sum has to agree with 2 M from PointMul.
    ASSERT_EQ(spake.PointAddMul(r.words, M.words, one.words, M.words, one.words).AsInteger(), kOk);
    ASSERT_EQ(spake.PointMul(twice.words, M.words, two.words).AsInteger(), kOk);
    EXPECT_EQ(written(r), written(twice));
    // A scalar of n is 0: the product is at infinity.
    const Scalar n = scalar("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    EXPECT_EQ(spake.PointMul(r.words, M.words, n.words).AsInteger(), kInternal);
    // A point off the curve is refused by every operation that takes it.
    Point off = M;
    // One flipped bit in a coordinate leaves something of the right size that no longer satisfies
    // the curve equation.
    off.words[0] ^= 1;
    EXPECT_EQ(spake.PointIsValid(off.words).AsInteger(), kInternal);
    EXPECT_EQ(spake.PointMul(r.words, off.words, two.words).AsInteger(), kInternal);
    // The bad point is the second operand beside a valid first one, so checking the first alone
    // would not be enough.
    EXPECT_EQ(spake.PointAddMul(r.words, M.words, one.words, off.words, one.words).AsInteger(), kInternal);
}

TEST_F(Spake2pTest, ScalarsAndPointsOfWrongSizes) {
    Scalar s;
    // 65 bytes is one more than the 64 that the next load accepts.
    const std::vector<uint8_t> long_scalar(65, 0xff);
    EXPECT_EQ(spake.FELoad(long_scalar.data(), 65, s.words).AsInteger(), kInvalidArgument);
    // 64 bytes of ones reduce to (2^512 - 1) mod n.
    ASSERT_EQ(spake.FELoad(long_scalar.data(), 64, s.words).AsInteger(), kOk);
    uint8_t out[32];
    ASSERT_EQ(spake.FEWrite(s.words, out, 32).AsInteger(), kOk);
    EXPECT_EQ(to_hex(out, 32), "66e12d94f3d956202845b2392b6bec594699799c49bd6fa683244c95be79eea1");
    EXPECT_EQ(spake.FEWrite(s.words, out, 31).AsInteger(), kInvalidArgument);
    const std::vector<uint8_t> m = hex(kM);
    Point p;
    EXPECT_EQ(spake.PointLoad(m.data(), 64, p.words).AsInteger(), kInvalidArgument);
    uint8_t small[64];
    // One byte short of a written point. This gives kInvalidArgument, whereas Mac reports a short
    // buffer as kBufferTooSmall.
    EXPECT_EQ(spake.PointWrite(p.words, small, sizeof small).AsInteger(), kInvalidArgument);
    uint8_t l[64];
    size_t l_len = sizeof l;
    // The first 32 bytes of m serve only as some scalar; the fault under test is the 64 bytes of
    // room.
    EXPECT_EQ(spake.ComputeL(l, &l_len, m.data(), 32).AsInteger(), kInvalidArgument);
    // A fresh scalar is a valid private key: its multiple of G is on the curve.
    Scalar fresh;
    ASSERT_EQ(spake.FEGenerate(fresh.words).AsInteger(), kOk);
    Point q;
    // Success also shows that the fresh scalar is not 0 mod n, since a product at infinity is an
    // error.
    ASSERT_EQ(spake.PointMul(q.words, spake.G, fresh.words).AsInteger(), kOk);
    EXPECT_EQ(spake.PointIsValid(q.words).AsInteger(), kOk);
}

TEST_F(Spake2pTest, MacAndItsCheck) {
    const uint8_t key[16] = {1, 2, 3};
    const uint8_t in[] = {'c', 'o', 'n', 'f', 'i', 'r', 'm'};
    uint8_t mac[40];
    // The span starts with all 40 bytes of room, and Mac shrinks it to the 32 it wrote.
    chip::MutableByteSpan span(mac);
    ASSERT_EQ(spake.Mac(key, sizeof key, in, sizeof in, span).AsInteger(), kOk);
    EXPECT_EQ(span.size(), 32u);
    EXPECT_EQ(spake.MacVerify(key, sizeof key, mac, 32, in, sizeof in).AsInteger(), kOk);
    // Changing the last byte shows that the comparison runs to the end of the MAC.
    mac[31] ^= 1;
    EXPECT_EQ(spake.MacVerify(key, sizeof key, mac, 32, in, sizeof in).AsInteger(), kInternal);
    // The length is judged apart from the content: 31 bytes is a bad argument, not a mismatch.
    EXPECT_EQ(spake.MacVerify(key, sizeof key, mac, 31, in, sizeof in).AsInteger(), kInvalidArgument);
    uint8_t small[31];
    chip::MutableByteSpan small_span(small);
    EXPECT_EQ(spake.Mac(key, sizeof key, in, sizeof in, small_span).AsInteger(), kBufferTooSmall);
}

TEST_F(Spake2pTest, ClearForgetsEverything) {
    const Point M = point(kM);
    // Puts known non-zero content into the object, so that the zeros found after Clear mean
    // something.
    memcpy(spake.M, M.words, sizeof M.words);
    EXPECT_NE(spake.G, nullptr);
    spake.Clear();
    EXPECT_EQ(spake.G, nullptr);
    // Clear sets G to null but leaves M pointing at its storage, which is read here byte by byte.
    const uint8_t* raw = static_cast<const uint8_t*>(spake.M);
    for (size_t i = 0; i < sizeof M.words; ++i) EXPECT_EQ(raw[i], 0);
}

}  // namespace
