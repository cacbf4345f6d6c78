// The random source on the generator model: argument rules, fresh bytes on
// every draw, large draws, and draws from several threads at once never
// giving the same bytes; key generation and signatures drawing from it.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "hal_board.h"
#include "kernel.h"
#include "sim_models/rng.h"
#include "thread.h"
#include "vorn_hal_random.h"
#include "vorn_test.h"

#include "crypto_test_support.h"

#include <crypto/CHIPCryptoPAL.h>
#include <tinycrypt/ecc.h>

using namespace chip::Crypto;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidArgument = 0x2F;

void board_start() {
    hal_board_reset();
    vorn_hal_random_init();
}

TEST(MatterCryptoDrbg, DrawsAreFreshAndArgumentsChecked) {
    vorn_test_run([] {
        board_start();
        uint8_t a[32] = {}, b[32] = {};
        // A null buffer with a length and a good buffer with length 0 are both refused, before the
        // first valid draw.
        EXPECT_EQ(DRBG_get_bytes(nullptr, 4).AsInteger(), kInvalidArgument);
        EXPECT_EQ(DRBG_get_bytes(a, 0).AsInteger(), kInvalidArgument);
        ASSERT_EQ(DRBG_get_bytes(a, sizeof a).AsInteger(), kOk);
        ASSERT_EQ(DRBG_get_bytes(b, sizeof b).AsInteger(), kOk);
        EXPECT_NE(memcmp(a, b, sizeof a), 0);
        // The same generator words do not give the same bytes again: the generator only seeds.
        sim_rng_seed(5);
        // Cut into 16-byte blocks, 5000 bytes give 312 whole ones, and the last 8 bytes are left
        // out. A set of 312 means that no block came twice within one large draw.
        std::vector<uint8_t> big(5000);
        ASSERT_EQ(DRBG_get_bytes(big.data(), big.size()).AsInteger(), kOk);
        std::set<std::string> blocks;
        for (size_t at = 0; at + 16 <= big.size(); at += 16)
            blocks.insert(std::string(reinterpret_cast<char*>(&big[at]), 16));
        EXPECT_EQ(blocks.size(), big.size() / 16);
    });
}

constexpr int kThreads = 3;
constexpr int kDraws = 40;
// Each thread writes only its own row, so the table needs no lock; it is read after all threads
// are joined.
uint8_t g_draws[kThreads][kDraws][16];

int32_t drawer(void* context) {
    // The context carries the row number itself, not an address.
    const intptr_t index = reinterpret_cast<intptr_t>(context);
    for (int i = 0; i < kDraws; ++i) {
        vorn_check(DRBG_get_bytes(g_draws[index][i], 16) == CHIP_NO_ERROR);
        // Sleeps a tick after draws 0, 8, 16, 24 and 32, so that the threads take turns in the
        // middle of their work instead of running one after another.
        if (i % 8 == 0) vorn_delay_tick(1);
    }
    return 0;
}

TEST(MatterCryptoDrbg, ThreadsDrawingAtOnceNeverShareBytes) {
    vorn_test_run([] {
        board_start();
        VornThread* threads[kThreads];
        for (intptr_t i = 0; i < kThreads; ++i) {
            threads[i] = vorn_thread_alloc_ex("Drawer", 4096, drawer, reinterpret_cast<void*>(i));
            vorn_thread_start(threads[i]);
        }
        for (VornThread* t : threads) {
            // Joining comes before the free and before the table is read, as a running thread
            // still uses its object and its row.
            vorn_thread_join(t);
            vorn_thread_free(t);
        }
        std::set<std::string> seen;
        for (auto& thread : g_draws)
            for (auto& draw : thread) seen.insert(std::string(reinterpret_cast<char*>(draw), 16));
        // 3 threads of 40 draws make 120 blocks; any block handed out twice would leave the set
        // smaller.
        EXPECT_EQ(seen.size(), size_t(kThreads * kDraws));
    });
}

TEST(MatterCryptoDrbg, TheCurveLibrarysHookDrawsFromIt) {
    vorn_test_run([] {
        board_start();
        // A hook of the platform start's kind: a draw, the count back.
        uECC_set_rng([](uint8_t* dest, unsigned int size) {
            // The library takes 0 as a failed draw, so an error of the source stops the key or
            // signature instead of letting it use unfilled bytes.
            return DRBG_get_bytes(dest, size) == CHIP_NO_ERROR ? int(size) : 0;
        });
        P256Keypair a, b;
        ASSERT_EQ(a.Initialize(ECPKeyTarget::ECDSA).AsInteger(), kOk);
        ASSERT_EQ(b.Initialize(ECPKeyTarget::ECDSA).AsInteger(), kOk);
        // Two keys in a row must differ over the whole 65-byte public key, which follows from
        // different scalars being drawn.
        EXPECT_NE(memcmp(a.Pubkey().ConstBytes(), b.Pubkey().ConstBytes(), 65), 0);
        P256ECDSASignature sig;
        ASSERT_EQ(a.ECDSA_sign_msg(reinterpret_cast<const uint8_t*>("m"), 1, sig).AsInteger(), kOk);
        // Checking the signature with the public key shows that the nonce drawn through the hook
        // was usable.
        EXPECT_EQ(a.Pubkey()
                      .ECDSA_validate_msg_signature(reinterpret_cast<const uint8_t*>("m"), 1, sig)
                      .AsInteger(),
                  kOk);
    });
}

}  // namespace
