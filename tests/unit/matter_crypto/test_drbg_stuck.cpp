// The random source over a stuck generator (the same word on every read):
// the repetition check refuses its words, the draw fails with an internal
// error and hands out nothing, whether the generator is stuck from the start
// (the seed) or sticks later (the next reseed). Its own program: the source is
// seeded once per process, and the first case needs it unseeded.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "hal_board.h"
#include "sim_models/rng.h"
#include "vorn_hal_random.h"
#include "vorn_test.h"

#include <crypto/CHIPCryptoPAL.h>
#include <tinycrypt/ecc.h>

using namespace chip::Crypto;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInternal = 0xAC;

void board_start() {
    hal_board_reset();
    vorn_hal_random_init();
}

bool all_zero(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

TEST(MatterCryptoStuckGenerator, NeverSeedsTheSource) {
    vorn_test_run([] {
        board_start();
        sim_rng_set_stuck(true);
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::vector<uint8_t> out(32, 0x5A);
            EXPECT_EQ(DRBG_get_bytes(out.data(), out.size()).AsInteger(), kInternal);
            EXPECT_TRUE(all_zero(out));
        }
        // Keys drawn through the curve library's hook fail with it.
        uECC_set_rng([](uint8_t* dest, unsigned int size) {
            return DRBG_get_bytes(dest, size) == CHIP_NO_ERROR ? int(size) : 0;
        });
        P256Keypair key;
        EXPECT_NE(key.Initialize(ECPKeyTarget::ECDSA).AsInteger(), kOk);
        // A generator that works again seeds the source.
        sim_rng_set_stuck(false);
        std::vector<uint8_t> out(32, 0);
        EXPECT_EQ(DRBG_get_bytes(out.data(), out.size()).AsInteger(), kOk);
        EXPECT_FALSE(all_zero(out));
    });
}

// Between reseeds the source needs no generator words, so a generator that sticks shows at the
// next reseed; from there on every draw fails until it works again.
TEST(MatterCryptoStuckGenerator, StopsTheDrawsAtTheNextReseed) {
    vorn_test_run([] {
        board_start();
        uint8_t first[16];
        ASSERT_EQ(DRBG_get_bytes(first, sizeof first).AsInteger(), kOk);
        sim_rng_set_stuck(true);
        uint32_t err = 0;
        std::vector<uint8_t> out(16);
        int draws = 0;
        // The reseed comes within the library's reseed interval (10000 requests by default).
        while (draws < 20000) {
            memset(out.data(), 0x5A, out.size());
            err = DRBG_get_bytes(out.data(), out.size()).AsInteger();
            ++draws;
            if (err != kOk) break;
        }
        EXPECT_EQ(err, kInternal) << "after " << draws << " draws";
        EXPECT_TRUE(all_zero(out));
        memset(out.data(), 0x5A, out.size());
        EXPECT_EQ(DRBG_get_bytes(out.data(), out.size()).AsInteger(), kInternal);
        EXPECT_TRUE(all_zero(out));
        sim_rng_set_stuck(false);
        EXPECT_EQ(DRBG_get_bytes(out.data(), out.size()).AsInteger(), kOk);
    });
}

}  // namespace
