// The register bus's window table: windows mapped in any order route by address, gaps and edges do not.
#include <gtest/gtest.h>

#include <stdint.h>

#include "hal_board.h"
#include "sim_bus/bus.h"

namespace {

uint32_t read_tag(void* model, uint32_t offset, uint32_t size) {
    (void)size;
    return uint32_t(reinterpret_cast<uintptr_t>(model)) + offset;
}

void write_nothing(void* model, uint32_t offset, uint32_t value, uint32_t size) {
    (void)model;
    (void)offset;
    (void)value;
    (void)size;
}

TEST(SimBus, WindowsMappedInAnyOrderRouteByAddressAndGapsAreNotMapped) {
    sim_bus_unmap_all();
    // Mapped out of address order, as the board's models map theirs.
    const struct {
        uint32_t base, size;
        uintptr_t tag;
    } windows[] = {{0x40003000u, 0x100, 0x3000000},
                   {0x40001000u, 0x100, 0x1000000},
                   {0xE000E000u, 0x1000, 0xE000000},
                   {0x40002000u, 0x10, 0x2000000}};
    for (const auto& w : windows) {
        const SimBusRegion region = {
            "window", w.base, w.size, SimBusWidth32, read_tag, write_nothing, reinterpret_cast<void*>(w.tag)};
        sim_bus_map(&region);
    }
    for (const auto& w : windows) {
        SCOPED_TRACE(w.base);
        EXPECT_TRUE(sim_bus_is_mapped(w.base));
        EXPECT_TRUE(sim_bus_is_mapped(w.base + w.size - 1));
        EXPECT_FALSE(sim_bus_is_mapped(w.base - 1));
        EXPECT_FALSE(sim_bus_is_mapped(w.base + w.size));
        EXPECT_EQ(sim_bus_peek(w.base + 8, 4), uint32_t(w.tag) + 8);
    }
    EXPECT_FALSE(sim_bus_is_mapped(0));
    EXPECT_FALSE(sim_bus_is_mapped(0xFFFFFFFFu));
    hal_board_reset();
}

}  // namespace
