// Migrations of values written by earlier firmware: each from a prepared
// older layout, once per device, across restarts of the store, and with a
// power cut at every flash command they take.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "matter_store_test_support.h"

#include <platform/hlx/SilabsConfig.h>

using chip::DeviceLayer::Internal::MigrationManager;
using chip::DeviceLayer::Internal::SilabsConfig;

namespace {

using Layout = std::map<uint32_t, std::vector<uint8_t>>;

std::vector<uint8_t> u32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
std::vector<uint8_t> u16(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

void write_layout(const Layout& layout) {
    for (const auto& [key, bytes] : layout)
        ASSERT_TRUE(nvm_write(store_nvm(), key, bytes.data(), bytes.size()));
}

// Every key of the plan's factory, config and counter ranges holds exactly what layout says.
void expect_layout(const Layout& layout) {
    for (uint32_t key = 0x87200; key < 0x87500; ++key) {
        const auto it = layout.find(key);
        EXPECT_EQ(raw_object(key), it == layout.end() ? std::vector<uint8_t>() : it->second)
            << std::hex << key;
    }
}

void migrate() {
    ASSERT_EQ(SilabsConfig::Init().AsInteger(), 0u);
    ASSERT_EQ(MigrationManager::applyMigrations().AsInteger(), 0u);
}

// What earlier firmware left: the eight provider values where the boot count now lives, the boot
// count and operational hours in the counter range, the hardware version as uint16 in the config range.
Layout old_layout() {
    Layout layout;
    for (uint32_t i = 0; i < 8; ++i) layout[0x87321 + i] = u32(100 + i);
    layout[0x87400] = u32(7);
    layout[0x87401] = u32(12);
    layout[0x87308] = u16(0x0203);
    return layout;
}

Layout migrated_layout() {
    Layout layout;
    for (uint32_t i = 0; i < 8; ++i) layout[0x87220 + i] = u32(100 + i);
    layout[0x87321] = u32(7);
    layout[0x87322] = u32(12);
    layout[0x87218] = u16(0x0203);
    layout[0x87403] = u32(4);
    return layout;
}

TEST(MatterMigrations, FromEachStartingPoint) {
    struct Case {
        const char* what;
        Layout before;
        Layout after;
    };
    Layout counter2 = old_layout();
    counter2[0x87403] = u32(2);
    Layout counter2_after = {{0x87321, u32(7)},   {0x87322, u32(12)},  {0x87218, u16(0x0203)},
                             {0x87403, u32(4)},   {0x87323, u32(102)}, {0x87324, u32(103)},
                             {0x87325, u32(104)}, {0x87326, u32(105)}, {0x87327, u32(106)},
                             {0x87328, u32(107)}};
    Layout wrong_size = {{0x87308, u32(0x0203)}, {0x87400, {1, 2}}, {0x87401, u32(12)}};
    const Case cases[] = {
        {"a fresh store runs all four and stores 4", {}, {{0x87403, u32(4)}}},
        {"every old value moves, in order", old_layout(), migrated_layout()},
        // Only 3 and 4 run: the provider values stay, the boot count overwrites the first of them.
        {"counter 2 stored", counter2, counter2_after},
        {"counter 4 stored: nothing moves",
         [] {
             Layout l = old_layout();
             l[0x87403] = u32(4);
             return l;
         }(),
         [] {
             Layout l = old_layout();
             l[0x87403] = u32(4);
             return l;
         }()},
        // A value of the wrong size stays where it is; the other move of migration 3 runs anyway.
        {"wrong sizes stay",
         wrong_size,
         {{0x87308, u32(0x0203)}, {0x87400, {1, 2}}, {0x87322, u32(12)}, {0x87403, u32(4)}}},
        // An unreadable counter counts as none.
        {"counter of the wrong size",
         {{0x87403, {9}}, {0x87400, u32(3)}},
         {{0x87321, u32(3)}, {0x87403, u32(4)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_test_run([&] {
            write_layout(c.before);
            migrate();
            expect_layout(c.after);
        });
    }
}

TEST(MatterMigrations, RunOncePerDeviceAcrossRestarts) {
    TempFlashFile flash;
    store_test_run(
        [] {
            write_layout(old_layout());
            migrate();
        },
        flash.path());
    store_test_run(
        [] {
            expect_layout(migrated_layout());
            // Values at the old places now are the current plan's own: a second start leaves them.
            ASSERT_TRUE(nvm_write(store_nvm(), 0x87400, u32(55).data(), 4));
            migrate();
            Layout l = migrated_layout();
            l[0x87400] = u32(55);
            expect_layout(l);
        },
        flash.path());
}

// A power cut at every flash command of the migrations, then a restart: the migrations end as if
// never cut, and no value is moved twice (a migration 2 run again after migration 3 would carry
// the boot count off to the provider keys).
TEST(MatterMigrations, APowerCutAtAnyFlashCommandLosesNothing) {
    TempFlashFile prepared;
    store_test_run([] { write_layout(old_layout()); }, prepared.path());
    const uint32_t commands = store_test_count_commands(migrate, prepared.path());
    ASSERT_GT(commands, 10u);
    for (uint32_t at = 1; at <= commands; ++at) {
        SCOPED_TRACE(testing::Message() << "cut at command " << at << " of " << commands);
        TempFlashFile flash;
        prepared.copy_to(flash);
        EXPECT_TRUE(store_test_run_cut(migrate, flash.path(), at));
        store_test_run(
            [] {
                migrate();
                expect_layout(migrated_layout());
            },
            flash.path());
        if (testing::Test::HasFailure()) break;
    }
}

}  // namespace
