// The random fill against the generator model: the bytes are the generator's words in memory order, the
// generator is on exactly for the fill, and concurrent fills each get generator output.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "kernel.h"
#include "sim_bus/bus.h"
#include "sim_models/board.h"
#include "sim_models/rng.h"
#include "thread.h"
#include "vorn_hal_random.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_rng_regs.h"
#include "vorn_hal_sim.h"
#include "hal_board.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;

void board_start() {
    hal_board_reset();
    vorn_hal_random_init();
}

bool all_zero(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

// Zero 32-bit words at the offsets the fill read them: what a generator switched off underneath gives.
size_t zero_words(const uint8_t* data, size_t size) {
    size_t zeros = 0;
    for (size_t i = 0; i + 4 <= size; i += 4) zeros += all_zero(data + i, 4) ? 1 : 0;
    return zeros;
}

TEST(VornHalRandom, FillsDifferBetweenCallsAndAreNotZero) {
    vorn_test_run([] {
        board_start();
        uint8_t a[32], b[32];
        vorn_hal_random_fill_buf(a, sizeof a);
        vorn_hal_random_fill_buf(b, sizeof b);
        EXPECT_FALSE(all_zero(a, sizeof a));
        EXPECT_EQ(zero_words(a, sizeof a), 0u);
        EXPECT_NE(memcmp(a, b, sizeof a), 0);
        // The model's sequence follows its seed, so runs repeat when a test needs them to.
        sim_rng_seed(7);
        vorn_hal_random_fill_buf(a, sizeof a);
        sim_rng_seed(7);
        vorn_hal_random_fill_buf(b, sizeof b);
        EXPECT_EQ(memcmp(a, b, sizeof a), 0);
    });
}

// Each fill switches the generator on, reads one word per 4 bytes (the last one partly used, low bytes
// first), and switches it off again, also for 0 bytes.
TEST(VornHalRandom, FillReadsWholeWordsLeastSignificantByteFirst) {
    static const uint32_t lengths[] = {0, 1, 4, 6, 7, 256};
    vorn_test_run([] {
        board_start();
        for (uint32_t len : lengths) {
            SCOPED_TRACE(len);
            std::vector<uint8_t> buf(len + 4, 0xEE);
            sim_bus_trace_begin();
            vorn_hal_random_fill_buf(buf.data(), len);
            sim_bus_trace_end();
            const size_t words = (len + 3) / 4;
            ASSERT_EQ(sim_bus_trace_count(), words + 2);
            const SimBusAccess* first = sim_bus_trace_get(0);
            EXPECT_TRUE(first->write);
            EXPECT_EQ(first->address, RNG_CTRL);
            EXPECT_EQ(first->value, RNG_CTRL_ENABLE);
            for (size_t w = 0; w < words; ++w) {
                const SimBusAccess* read = sim_bus_trace_get(1 + w);
                ASSERT_FALSE(read->write);
                ASSERT_EQ(read->address, RNG_DATA);
                for (size_t k = 0; k < 4 && 4 * w + k < len; ++k)
                    EXPECT_EQ(buf[4 * w + k], uint8_t(read->value >> (8 * k))) << "byte " << 4 * w + k;
            }
            const SimBusAccess* last = sim_bus_trace_get(words + 1);
            EXPECT_TRUE(last->write);
            EXPECT_EQ(last->address, RNG_CTRL);
            EXPECT_EQ(last->value, 0u);
            EXPECT_EQ(vorn_hal_reg_read32(RNG_CTRL), 0u);
            for (size_t i = len; i < buf.size(); ++i)
                EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " past the end";
        }
    });
}

// Two threads fill at once: the higher-priority one wakes in the middle of the other's long fill. Without
// serialisation the first to finish switches the generator off under the other, whose remaining words
// read as zeros.
constexpr size_t kLongFill = 65536;
constexpr size_t kShortFill = 1024;
uint8_t g_long[kLongFill];
uint8_t g_short[kShortFill];

int32_t short_filler(void* context) {
    (void)context;
    vorn_delay_ms(1);
    vorn_hal_random_fill_buf(g_short, kShortFill);
    return 0;
}

TEST(VornHalRandom, ConcurrentFillsBothGetGeneratorOutput) {
    vorn_test_run([] {
        board_start();
        memset(g_long, 0, sizeof g_long);
        memset(g_short, 0, sizeof g_short);
        VornThread* other = vorn_thread_alloc_ex("Filler", 4096, short_filler, nullptr);
        vorn_thread_set_priority(other, 17);
        vorn_thread_start(other);
        const uint32_t start = vorn_get_tick();
        vorn_hal_random_fill_buf(g_long, kLongFill);
        // The long fill spans ticks, so the other thread's wake-up falls inside it.
        EXPECT_GT(vorn_get_tick() - start, 1u);
        vorn_thread_join(other);
        vorn_thread_free(other);
        EXPECT_EQ(zero_words(g_long, kLongFill), 0u);
        EXPECT_EQ(zero_words(g_short, kShortFill), 0u);
        EXPECT_EQ(vorn_hal_reg_read32(RNG_CTRL), 0u);
    });
}

TEST(VornHalRandom, MisuseIsFatal) {
    struct Case {
        const char* what;
        void (*body)();
    };
    static const Case cases[] = {
        {"fill from an interrupt",
         [] {
             board_start();
             vorn_test_run_in_interrupt([] {
                 uint8_t b[4];
                 vorn_hal_random_fill_buf(b, sizeof b);
             });
         }},
        {"null buffer",
         [] {
             board_start();
             vorn_hal_random_fill_buf(nullptr, 4);
         }},
        {"init twice",
         [] {
             board_start();
             vorn_hal_random_init();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VornTestDeath death = vorn_test_run_death(c.body);
        EXPECT_EQ(death.status, kCrashStatus);
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << death.log;
    }
}

}  // namespace
