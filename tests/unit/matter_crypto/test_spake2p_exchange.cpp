// A whole SPAKE2+ exchange, device (verifier) against commissioner (prover),
// checked against an independent implementation written in Python from the
// protocol's definition (spake2p_reference.py): the same shares,
// confirmations and session key from the same passcode, context and
// scalars; and exchanges that must fail.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "crypto_test_support.h"

#include <crypto/CHIPCryptoPAL.h>

using namespace chip::Crypto;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidArgument = 0x2F;
// Expected when a step is called before the one it depends on.
constexpr uint32_t kIncorrectState = 0x03;
constexpr uint32_t kInternal = 0xAC;

// Kept as hex because it is passed to the Python script on the command line and decoded with hex()
// for the C++ side.
const char kSalt[] = "5350414b453250204b65792053616c74";  // "SPAKE2P Key Salt"
const char kContext[] = "0a0b0c0d0e0f";
// RFC 9383 appendix C's x and y, as the two sides' random scalars.
const char kx[] = "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539";
const char ky[] = "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3";

// Runs the script and collects its output as pairs of name and value. If it cannot start or stops
// early, the map comes back empty or short, so callers must check the number of entries before
// using at().
std::map<std::string, std::string> reference(uint32_t passcode) {
    // The arguments are joined with spaces and not quoted, so each has to be a single shell word.
    const std::string command = std::string(KELU_PYTHON " ") + SPAKE2P_REFERENCE + " " +
                                std::to_string(passcode) + " " + kSalt + " 1000 " + kContext + " " + kx +
                                " " + ky;
    std::map<std::string, std::string> values;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return values;
    // The widths in the scanf format are one less than these sizes, for the terminating zero. A
    // 65-byte point is 130 hex digits, well within 199.
    char name[16], value[200];
    while (fscanf(p, "%15s %199s", name, value) == 2) values[name] = value;
    pclose(p);
    return values;
}

// w0s || w1s of a passcode, as the device's setup data and the commissioner derive them.
std::vector<uint8_t> setup_ws(uint32_t passcode) {
    // Little-endian, written out by shifts so that the result does not depend on the host's byte
    // order.
    const uint8_t code[4] = {uint8_t(passcode), uint8_t(passcode >> 8), uint8_t(passcode >> 16),
                             uint8_t(passcode >> 24)};
    const std::vector<uint8_t> salt = hex(kSalt);
    // w0s fills the first kSpake2p_WS_Length bytes and w1s the rest; callers split the buffer at
    // that offset.
    std::vector<uint8_t> ws(2 * kSpake2p_WS_Length);
    PBKDF2_sha256 pbkdf2;
    EXPECT_EQ(pbkdf2.pbkdf2_sha256(code, 4, salt.data(), salt.size(), 1000, uint32_t(ws.size()), ws.data())
                  .AsInteger(),
              kOk);
    return ws;
}

// The two parties and the messages between them: X and cA come from the prover, Y and cB from the
// verifier. They are kept so that a test can change one before it is confirmed.
struct Sides {
    Spake2p_P256_SHA256_HKDF_HMAC prover, verifier;
    uint8_t X[65], Y[65], cA[32], cB[32];
};

// Both sides up to their confirmations; the device knows only w0 and L of device_passcode.
void run_rounds(Sides& s, uint32_t commissioner_passcode, uint32_t device_passcode) {
    const std::vector<uint8_t> context = hex(kContext);
    // Different passcodes do not stop the rounds; the mismatch shows only in KeyConfirm. An ASSERT
    // that fails in this helper ends the helper, not the test that called it.
    const std::vector<uint8_t> pws = setup_ws(commissioner_passcode), vws = setup_ws(device_passcode);
    uint8_t L[65];
    size_t len = sizeof L;
    ASSERT_EQ(s.verifier.ComputeL(L, &len, vws.data() + kSpake2p_WS_Length, kSpake2p_WS_Length).AsInteger(),
              kOk);

    // Both sides need the same context, because it goes into the transcript that the confirmations
    // are derived from.
    ASSERT_EQ(s.prover.Init(context.data(), context.size()).AsInteger(), kOk);
    ASSERT_EQ(s.verifier.Init(context.data(), context.size()).AsInteger(), kOk);
    // The null and 0 pairs are empty identities, the same on both sides. The prover gets both
    // halves of its derived secret.
    ASSERT_EQ(s.prover
                  .BeginProver(nullptr, 0, nullptr, 0, pws.data(), kSpake2p_WS_Length,
                               pws.data() + kSpake2p_WS_Length, kSpake2p_WS_Length)
                  .AsInteger(),
              kOk);
    // In place of w1s the verifier gets the point L, so it never holds the value that L was made
    // from.
    ASSERT_EQ(s.verifier.BeginVerifier(nullptr, 0, nullptr, 0, vws.data(), kSpake2p_WS_Length, L, sizeof L)
                  .AsInteger(),
              kOk);
    // Each side's random scalar is the next draw of its random source.
    crypto_test_rng_script(hex(kx));
    // Each call overwrites len with what it wrote, so the room has to be set again before the next
    // one.
    len = sizeof s.X;
    ASSERT_EQ(s.prover.ComputeRoundOne(nullptr, 0, s.X, &len).AsInteger(), kOk);
    // Scripted only after the prover has drawn x, so that y goes to the verifier and the shares
    // match the reference.
    crypto_test_rng_script(hex(ky));
    len = sizeof s.Y;
    ASSERT_EQ(s.verifier.ComputeRoundOne(s.X, sizeof s.X, s.Y, &len).AsInteger(), kOk);
    len = sizeof s.cA;
    ASSERT_EQ(s.prover.ComputeRoundTwo(s.Y, sizeof s.Y, s.cA, &len).AsInteger(), kOk);
    len = sizeof s.cB;
    ASSERT_EQ(s.verifier.ComputeRoundTwo(s.X, sizeof s.X, s.cB, &len).AsInteger(), kOk);
}

TEST(MatterSpake2pExchange, AgreesWithTheIndependentImplementation) {
    const std::map<std::string, std::string> want = reference(20202021);
    // A complete run gives nine values, of which five are compared here. Stopping on any other
    // count keeps at() from throwing.
    ASSERT_EQ(want.size(), 9u) << "the reference did not run";
    Sides s;
    run_rounds(s, 20202021, 20202021);
    EXPECT_EQ(to_hex(s.X, 65), want.at("X"));
    EXPECT_EQ(to_hex(s.Y, 65), want.at("Y"));
    EXPECT_EQ(to_hex(s.cA, 32), want.at("cA"));
    EXPECT_EQ(to_hex(s.cB, 32), want.at("cB"));

    uint8_t key[16];
    size_t len = sizeof key;
    EXPECT_EQ(s.verifier.GetKeys(key, &len).AsInteger(), kIncorrectState);  // not before the peer confirmed
    // Each side checks the other's confirmation: the verifier takes cA, the prover cB.
    ASSERT_EQ(s.verifier.KeyConfirm(s.cA, sizeof s.cA).AsInteger(), kOk);
    ASSERT_EQ(s.prover.KeyConfirm(s.cB, sizeof s.cB).AsInteger(), kOk);
    // GetKeys is called through the base class, and both sides must arrive at the same 16-byte key
    // as the reference.
    for (Spake2p* side : {static_cast<Spake2p*>(&s.prover), static_cast<Spake2p*>(&s.verifier)}) {
        len = sizeof key;
        ASSERT_EQ(side->GetKeys(key, &len).AsInteger(), kOk);
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(to_hex(key, 16), want.at("Ke"));
    }
}

TEST(MatterSpake2pExchange, AWrongPasscodeOrAChangedConfirmationFails) {
    {
        // The passcodes differ by one, so w0 and w1 differ and neither side can accept the other's
        // confirmation.
        Sides s;
        run_rounds(s, 20202022, 20202021);
        EXPECT_EQ(s.verifier.KeyConfirm(s.cA, sizeof s.cA).AsInteger(), kInternal);
        EXPECT_EQ(s.prover.KeyConfirm(s.cB, sizeof s.cB).AsInteger(), kInternal);
    }
    {
        Sides s;
        run_rounds(s, 20202021, 20202021);
        // Here the passcodes agree, so this single bit is the only reason for the refusal.
        s.cA[0] ^= 1;
        EXPECT_EQ(s.verifier.KeyConfirm(s.cA, sizeof s.cA).AsInteger(), kInternal);
        // A short confirmation is a bad argument, not a mismatch.
        EXPECT_EQ(s.verifier.KeyConfirm(s.cA, 31).AsInteger(), kInvalidArgument);
    }
}

TEST(MatterSpake2pExchange, SharesOffTheCurveAndStepsOutOfOrderAreRefused) {
    const std::vector<uint8_t> context = hex(kContext);
    const std::vector<uint8_t> ws = setup_ws(20202021);
    crypto_test_rng_script({});
    Spake2p_P256_SHA256_HKDF_HMAC verifier;
    uint8_t out[65];
    size_t len = sizeof out;
    EXPECT_EQ(verifier.ComputeRoundOne(nullptr, 0, out, &len).AsInteger(), kIncorrectState);
    ASSERT_EQ(verifier.Init(context.data(), context.size()).AsInteger(), kOk);
    uint8_t L[65];
    // len still has to hold the 65 set above, so this also relies on the refused call leaving it
    // alone.
    ASSERT_EQ(verifier.ComputeL(L, &len, ws.data() + kSpake2p_WS_Length, kSpake2p_WS_Length).AsInteger(),
              kOk);
    uint8_t bad_L[65];
    memcpy(bad_L, L, sizeof L);
    // This changes the y coordinate. For a given x at most two values of y lie on the curve, and
    // this is neither of them.
    bad_L[64] ^= 1;
    EXPECT_EQ(
        verifier.BeginVerifier(nullptr, 0, nullptr, 0, ws.data(), kSpake2p_WS_Length, bad_L, 65).AsInteger(),
        kInternal);
    // Init starts the object afresh after the refused BeginVerifier.
    ASSERT_EQ(verifier.Init(context.data(), context.size()).AsInteger(), kOk);
    ASSERT_EQ(
        verifier.BeginVerifier(nullptr, 0, nullptr, 0, ws.data(), kSpake2p_WS_Length, L, 65).AsInteger(),
        kOk);
    // The prover's share must be a point of the curve: L with one bit changed is not.
    len = sizeof out;
    EXPECT_EQ(verifier.ComputeRoundOne(bad_L, sizeof bad_L, out, &len).AsInteger(), kInternal);
    // L itself is a valid point; only the length, one byte short, is wrong.
    EXPECT_EQ(verifier.ComputeRoundOne(L, 64, out, &len).AsInteger(), kInvalidArgument);
    uint8_t mac[32];
    len = sizeof mac;
    // Both attempts at round one failed, so round two is out of order even with a valid share.
    EXPECT_EQ(verifier.ComputeRoundTwo(L, sizeof L, mac, &len).AsInteger(), kIncorrectState);
}

}  // namespace
