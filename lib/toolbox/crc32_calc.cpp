#include "crc32_calc.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // reflected

// CRC of each nibble: 64 bytes of table instead of 1 KiB, at two steps a byte.
struct NibbleTable {
    uint32_t entry[16];
};

constexpr NibbleTable make_table() {
    NibbleTable table = {};
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 4; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        table.entry[i] = crc;
    }
    return table;
}

constexpr NibbleTable kTable = make_table();

}  // namespace

extern "C" uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    crc = ~crc;  // undo the final complement of the previous piece
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        crc = (crc >> 4) ^ kTable.entry[crc & 0xFu];  // low nibble first
        crc = (crc >> 4) ^ kTable.entry[crc & 0xFu];
    }
    return ~crc;
}
