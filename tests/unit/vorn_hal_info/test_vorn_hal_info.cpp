// The device-information list against the simulated network processor and boot record, in stepped time:
// keys and order under both separators, the value formats, each boot-record field, and the query rounds
// against a processor that fails.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "chip_sdk/sl_wifi.h"
#include "chip_sdk/wifi_sim.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_info.h"
#include "netproc/netproc_wifi.h"
#include "record.h"
#include "version.h"
#include "vorn_hal_info.h"
#include "vorn_test.h"

namespace {

// Builds the device-information list against a simulated network processor and compares it pair by
// pair. The helper run resets the simulation, loads known answers and boot-record bytes, brings up
// Wi-Fi, plants the faults and then lets vorn_hal_info_get feed collect, which fills a vector of
// Pair. Tests look at the result by index where order matters and through value_of where it does
// not. The call log and the test log are read after run returns and describe that latest run, so
// they must be checked before the next one.
struct Pair {
    std::string key;
    std::string value;
    bool last;
};

// The context must be the vector given to vorn_hal_info_get. Key and value are copied into
// strings, so the pairs stay usable after the callback and the firmware run have ended.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Pair>*>(context)->push_back({key, value, last});
}

// Six different bytes, given to both Wi-Fi and BLE, make the byte order visible: Wi-Fi prints them
// as stored, BLE from last to first.
const uint8_t kBytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// The order is part of what is tested, since pairs are matched by index. The table has 26 entries;
// if VORN_HAL_INFO_PROPERTY_COUNT grows, it must grow too, or the loop over the pairs reads past
// its end.
const char* const kUnderscoreKeys[] = {
    "sl_firmware_commit",
    "sl_firmware_commit_dirty",
    "sl_firmware_branch",
    "sl_firmware_version",
    "sl_firmware_builddate",
    "sl_firmware_target",
    "sl_firmware_api_major",
    "sl_firmware_api_minor",
    "sl_firmware_origin_fork",
    "sl_firmware_origin_git",
    "sl_wifi_mac",
    "sl_ble_mac",
    "sl_nwp_firmware",
    "sl_nwp_antirollback",
    "sl_nwp_signature",
    "sl_nwp_encrypt",
    "sl_nwp_secureboot",
    "sl_m4_antirollback",
    "sl_m4_signature",
    "sl_m4_encrypt",
    "sl_m4_secureboot",
    "sl_m4_encryptionmode",
    "sl_m4_accessfromtass",
    "sl_m4_debug",
    "sl_nwp_debug",
    "sl_mbr_variant",
};

// Plans count failures of the named call, starting once after calls have gone by. A count of 1000
// means for good here, as the list gives up after ten rounds.
NetprocFault fail(const char* call, uint32_t after, uint32_t count) {
    NetprocFault f = {};
    f.kind = NetprocFaultFail;
    snprintf(f.call, sizeof f.call, "%s", call);
    f.after = after;
    f.count = count;
    f.status = SL_STATUS_FAIL;
    return f;
}

// Counts the log entries with exactly this name. The log is cleared at the start of run, so the
// number belongs to the latest list.
size_t calls_of(const char* name) {
    static NetprocCallEntry entries[NETPROC_CALL_LOG_SIZE];
    const size_t n = netproc_call_log_read(0, entries, NETPROC_CALL_LOG_SIZE);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += strcmp(entries[i].name, name) == 0 ? 1 : 0;
    return count;
}

// A started processor with known answers and the "wifi" record as the Wi-Fi service would leave it; the
// list for sep, taken in firmware context. mbr is written into the boot record first.
std::vector<Pair> run(char sep, const std::vector<NetprocFault>& faults = {},
                      const std::vector<std::pair<uint16_t, uint8_t>>& mbr = {}) {
    // The resets come first; done later, they would wipe the addresses, version and boot-record
    // bytes set below.
    netproc_reset();
    netproc_calls_reset();
    chip_sdk_wifi_sim_reset();
    netproc_info_reset();
    netproc_wifi_set_mac(kBytes);
    netproc_info_set_ble_address(kBytes);
    // The values expose the number formats: 0x23 appears as hex 23, while 10 appears in decimal.
    // Of the build number 0x1205 the low byte 0x05 remains, giving the final 5 in
    // 123.2.10.3.1.7.5.
    const NetprocFirmwareVersion version = {0x1, 0x23, 2, 10, 3, 1, 7, 0x1205};
    netproc_info_set_firmware_version(&version);
    for (const auto& [offset, byte] : mbr) netproc_info_boot_record()[offset] = byte;
    std::vector<Pair> pairs;
    vorn_test_run([&] {
        vorn_record_init();
        // An int is enough to stand as the record's object; being static, its address outlasts
        // this lambda.
        static int wifi_object;
        sl_wifi_device_configuration_t configuration;
        memset(&configuration, 0, sizeof configuration);
        ASSERT_EQ(sl_wifi_init(&configuration, nullptr, nullptr), SL_STATUS_OK);
        // Faults are added after the bring-up, so that sl_wifi_init can neither hit one nor use
        // one up. A failed assertion leaves this lambda only, and run then returns an empty list.
        for (const NetprocFault& f : faults) ASSERT_TRUE(netproc_fault_add(&f));
        vorn_record_create("wifi", &wifi_object);
        vorn_hal_info_get(collect, sep, &pairs);
        sl_wifi_deinit();
    });
    return pairs;
}

// A missing key yields a marker text instead of an empty string, so the comparison fails and the
// message names the key.
std::string value_of(const std::vector<Pair>& pairs, const std::string& key) {
    for (const Pair& p : pairs)
        if (p.key == key) return p.value;
    return "<missing " + key + ">";
}

TEST(HalInfo, UnderscoreKeysInOrderWithTheirValues) {
    const std::vector<Pair> pairs = run('_');
    ASSERT_EQ(pairs.size(), VORN_HAL_INFO_PROPERTY_COUNT);
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].key, kUnderscoreKeys[i]);
        // The last flag must be set on index 25 and on no earlier pair; a consumer can rely on it
        // to close its output.
        EXPECT_EQ(pairs[i].last, i + 1 == pairs.size()) << i;
    }
    // Build details differ from build to build, so the expected texts come from the same version
    // getters rather than from constants.
    const Version* v = version_get();
    EXPECT_EQ(pairs[0].value, version_get_githash(v));
    EXPECT_EQ(pairs[1].value, version_get_dirty_flag(v) ? "true" : "false");
    EXPECT_EQ(pairs[2].value, version_get_gitbranch(v));
    EXPECT_EQ(pairs[3].value, version_get_version(v));
    EXPECT_EQ(pairs[4].value, version_get_builddate(v));
    EXPECT_EQ(pairs[5].value, std::to_string(version_get_target(v)));
    EXPECT_EQ(pairs[6].value, "0");
    EXPECT_EQ(pairs[7].value, "0");
    EXPECT_EQ(pairs[8].value, version_get_firmware_origin(v));
    EXPECT_EQ(pairs[9].value, version_get_git_origin(v));
    EXPECT_EQ(value_of(pairs, "sl_wifi_mac"), "11:22:33:44:55:66");
    // The same bytes as for Wi-Fi, but the BLE address is kept lowest byte first and so prints
    // reversed.
    EXPECT_EQ(value_of(pairs, "sl_ble_mac"), "66:55:44:33:22:11");
    // Chip and ROM ids run together ("1" "23"); the build number keeps its low 8 bits.
    EXPECT_EQ(value_of(pairs, "sl_nwp_firmware"), "123.2.10.3.1.7.5");
    // An all-zero boot record: nothing enabled, both debug ports and the TASS access open.
    const char* const zero_record[][2] = {
        {"sl_nwp_antirollback", "false"}, {"sl_nwp_signature", "false"},   {"sl_nwp_encrypt", "none"},
        {"sl_nwp_secureboot", "false"},   {"sl_m4_antirollback", "false"}, {"sl_m4_signature", "false"},
        {"sl_m4_encrypt", "false"},       {"sl_m4_secureboot", "false"},   {"sl_m4_encryptionmode", "none"},
        {"sl_m4_accessfromtass", "true"}, {"sl_m4_debug", "true"},         {"sl_nwp_debug", "true"},
        {"sl_mbr_variant", "00"},
    };
    for (const auto& row : zero_record) EXPECT_EQ(value_of(pairs, row[0]), row[1]) << row[0];
}

TEST(HalInfo, DotKeysDifferOnlyInTheSeparatorAndTwoWords) {
    const std::vector<Pair> under = run('_');
    const std::vector<Pair> dot = run('.');
    ASSERT_EQ(dot.size(), under.size());
    EXPECT_EQ(dot[0].key, "sl.firmware.commit.hash");
    EXPECT_EQ(dot[2].key, "sl.firmware.branch.name");
    for (size_t i = 0; i < dot.size(); ++i) {
        // Entries 0 and 2 gain an extra word in the dot form. The others follow by replacing each
        // underscore: sl_firmware_commit_dirty becomes sl.firmware.commit.dirty.
        if (i != 0 && i != 2) {
            std::string expected = under[i].key;
            for (char& c : expected) c = c == '_' ? '.' : c;
            EXPECT_EQ(dot[i].key, expected);
        }
        EXPECT_EQ(dot[i].value, under[i].value) << dot[i].key;
        EXPECT_EQ(dot[i].last, under[i].last);
    }
}

// Sets one byte of an otherwise zero boot record per case and compares the whole list, so a field
// that leaks into another value is caught too.
TEST(HalInfo, EachBootRecordFieldChangesExactlyItsValue) {
    struct Case {
        uint16_t offset;
        uint8_t byte;
        const char* key;
        const char* value;
    };
    // Two-bit fields are written as value << position: 2u << 1 at byte 343 puts 2 into bits 1 and
    // 2 and reads as xts. The debug and TASS access bits work the other way round from the rest, a
    // set bit turning true into false. The rows without a key fill the neighbours, as 0xF9 sets
    // all bits of byte 343 except 1 and 2.
    const Case cases[] = {
        {337, 1u << 6, "sl_nwp_secureboot", "true"},
        {337, 1u << 7, "sl_nwp_antirollback", "true"},
        {338, 1u << 0, "sl_nwp_signature", "true"},
        {338, 1u << 1, "sl_m4_antirollback", "true"},
        {338, 1u << 2, "sl_m4_signature", "true"},
        {343, 1u << 1, "sl_nwp_encrypt", "ctr"},
        {343, 2u << 1, "sl_nwp_encrypt", "xts"},
        {343, 3u << 1, "sl_nwp_encrypt", "unknown"},
        {345, 1u << 4, "sl_m4_secureboot", "true"},
        {345, 1u << 5, "sl_m4_encrypt", "true"},
        {351, 1u << 4, "sl_nwp_debug", "false"},
        {354, 1u << 2, "sl_m4_debug", "false"},
        {354, 1u << 4, "sl_m4_accessfromtass", "false"},
        {357, 1u << 4, "sl_m4_encryptionmode", "ctr"},
        {357, 2u << 4, "sl_m4_encryptionmode", "xts"},
        {357, 3u << 4, "sl_m4_encryptionmode", "unknown"},
        {404, 0x0A, "sl_mbr_variant", "0a"},
        {404, 0xFF, "sl_mbr_variant", "ff"},
        // Bits next to the fields and reserved bytes change nothing.
        {337, 0x3F, nullptr, nullptr},
        {343, 0xF9, nullptr, nullptr},
        {357, 0xCF, nullptr, nullptr},
        {336, 0xFF, nullptr, nullptr},
        {495, 0xFF, nullptr, nullptr},
    };
    const std::vector<Pair> base = run('_');
    for (const Case& c : cases) {
        const std::vector<Pair> pairs = run('_', {}, {{c.offset, c.byte}});
        ASSERT_EQ(pairs.size(), base.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            // With a null key nothing counts as changed, so every value must equal the one from
            // the zero record.
            const bool changed = c.key != nullptr && pairs[i].key == c.key;
            EXPECT_EQ(pairs[i].value, changed ? c.value : base[i].value)
                << "byte " << c.offset << " = " << unsigned(c.byte) << ", " << pairs[i].key;
        }
    }
}

// A round asks for the version, then the BLE address, then the Wi-Fi address, and stops at the
// first failure. The next round starts again from the version, up to ten rounds.
TEST(HalInfo, QueryRoundsAgainstAFailingProcessor) {
    struct Case {
        const char* name;
        std::vector<NetprocFault> faults;
        size_t version_calls, ble_calls, wifi_calls;
        bool values_known;
    };
    // The call counts trace the rounds. With BLE failing three times, rounds 1 to 3 end at BLE and
    // round 4 completes: 4 version calls, 4 BLE calls, 1 Wi-Fi call. With Wi-Fi failing once, all
    // three are asked twice, since answers already received do not shorten the next round.
    const Case cases[] = {
        {"never answers", {fail("sl_wifi_get_firmware_version", 0, 1000)}, 10, 0, 0, false},
        {"BLE fails in rounds 1-3", {fail("rsi_bt_get_local_device_address", 0, 3)}, 4, 4, 1, true},
        {"Wi-Fi fails in round 1", {fail("sl_wifi_get_mac_address", 0, 1)}, 2, 2, 2, true},
        {"BLE never answers", {fail("rsi_bt_get_local_device_address", 0, 1000)}, 10, 10, 0, false},
    };
    for (const Case& c : cases) {
        const std::vector<Pair> pairs = run('_', c.faults);
        // Even when the processor never answers, the list keeps its full length; only the values
        // turn to unknown.
        EXPECT_EQ(pairs.size(), VORN_HAL_INFO_PROPERTY_COUNT) << c.name;
        EXPECT_EQ(calls_of("sl_wifi_get_firmware_version"), c.version_calls) << c.name;
        EXPECT_EQ(calls_of("rsi_bt_get_local_device_address"), c.ble_calls) << c.name;
        EXPECT_EQ(calls_of("sl_wifi_get_mac_address"), c.wifi_calls) << c.name;
        const std::string log = vorn_test_log();
        size_t errors = 0;
        // Counts every occurrence, since the error must be logged once after the last round and
        // not once per failed round.
        for (size_t at = log.find("Failed to get NWP info"); at != std::string::npos;
             at = log.find("Failed to get NWP info", at + 1))
            ++errors;
        EXPECT_EQ(errors, c.values_known ? 0u : 1u) << c.name;
        if (c.values_known) {
            EXPECT_EQ(value_of(pairs, "sl_nwp_firmware"), "123.2.10.3.1.7.5") << c.name;
            EXPECT_EQ(value_of(pairs, "sl_ble_mac"), "66:55:44:33:22:11") << c.name;
            EXPECT_EQ(value_of(pairs, "sl_wifi_mac"), "11:22:33:44:55:66") << c.name;
        } else if (c.version_calls == 10 && c.ble_calls == 0) {
            // The version is asked first, so its failure keeps the two addresses from being asked
            // for at all.
            for (const char* key : {"sl_nwp_firmware", "sl_ble_mac", "sl_wifi_mac"})
                EXPECT_EQ(value_of(pairs, key), "unknown") << c.name << " " << key;
        } else {
            // The version was read in every round; what never came stays unknown.
            EXPECT_EQ(value_of(pairs, "sl_nwp_firmware"), "123.2.10.3.1.7.5") << c.name;
            EXPECT_EQ(value_of(pairs, "sl_ble_mac"), "unknown") << c.name;
            EXPECT_EQ(value_of(pairs, "sl_wifi_mac"), "unknown") << c.name;
        }
    }
}

TEST(HalInfo, EncryptionModeTextsAndApiVersion) {
    // Modes 3 and 255 share one text: a value above the known modes gives unknown rather than an
    // error.
    const char* const texts[] = {"none", "ctr", "xts", "unknown", "unknown"};
    const uint8_t modes[] = {0, 1, 2, 3, 255};
    for (size_t i = 0; i < 5; ++i) EXPECT_STREQ(vorn_hal_info_get_encryption_mode(modes[i]), texts[i]);
    // Starting from 7 shows that the call really writes the zeros.
    uint16_t major = 7;
    uint16_t minor = 7;
    vorn_hal_info_get_api_version(&major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
}

TEST(HalInfo, NullHolderIsFatal) {
    // A separate death run for each function, as the first fatal stop would keep the second from
    // being reached.
    EXPECT_EQ(vorn_test_run_death([] { vorn_hal_info_nwp_free(nullptr); }).status, 3);
    EXPECT_EQ(vorn_test_run_death([] { vorn_hal_info_get_nwp(nullptr); }).status, 3);
}

}  // namespace
