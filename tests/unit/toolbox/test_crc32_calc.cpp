/*
 * Checks crc32_calc_buffer against the standard CRC-32 check value and against zlib as an
 * independent reference. A start of 0 begins a new checksum, and a result passed back in as the
 * start continues it. The tests therefore expect whole and split buffers to give the same value.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crc32_calc.h"

namespace {

uint32_t zlib_crc(const std::vector<uint8_t>& data) {
    return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t size) {
    // Draws int because the standard does not allow 8-bit types in this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));
    return data;
}

}  // namespace

TEST(Crc32, CheckValueWholeAndChained) {
    const char digits[] = "123456789";
    // Length 9 leaves the array's terminating zero out of the checksum.
    EXPECT_EQ(crc32_calc_buffer(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, digits, 4), digits + 4, 5), 0xCBF43926u);
}

TEST(Crc32, EmptyPieceKeepsTheCrc) {
    for (uint32_t crc : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu})
        EXPECT_EQ(crc32_calc_buffer(crc, nullptr, 0), crc);
}

TEST(Crc32, MatchesZlibOnRandomBuffers) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<size_t> length(1, 2048);
    for (int round = 0; round < 200; ++round) {
        // Rounds 0 to 63 use the round number as the size, so each of those short lengths is
        // covered, the empty buffer included.
        const std::vector<uint8_t> data =
            random_bytes(rng, round < 64 ? static_cast<size_t>(round) : length(rng));
        const uint32_t expected = zlib_crc(data);
        ASSERT_EQ(crc32_calc_buffer(0, data.data(), data.size()), expected) << "size " << data.size();

        // Any split point chains to the same value.
        std::uniform_int_distribution<size_t> split_at(0, data.size());
        // The range includes 0 and the full size, so either piece may be empty.
        const size_t split = split_at(rng);
        const uint32_t head = crc32_calc_buffer(0, data.data(), split);
        ASSERT_EQ(crc32_calc_buffer(head, data.data() + split, data.size() - split), expected)
            << "size " << data.size() << " split " << split;
    }
}
