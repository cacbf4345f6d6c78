// The supervisor in stepped time against the simulated network processor and a key store filled by the
// test: a healthy or absent device key is silent, a damaged device-key slot or a failing accelerator
// is a Warn each second, more than ten failures without a 10 s quiet spell stop the system. Times are the
// log's tick stamps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hal_board.h"
#include "kernel.h"
#include "log.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_crypto.h"
#include "netproc/netproc_flash.h"
#include "radio_tool_hand_over.h"
#include "record.h"
#include "sim_models/flash.h"
#include "supervisor_i.h"
#include "thread.h"
#include "vorn_hal_crypto_storage.h"
#include "vorn_hal_random.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;

void store_device_key() {
    VornHalCryptoKey* key = nullptr;
    ASSERT_EQ(vorn_hal_crypto_gen_random_key(&key, VornHalCryptoKeyTypeEcdsaPriv256), VornHalCryptoStatusOk);
    ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 17, nullptr),
              VornHalCryptoStatusOk);
    vorn_hal_crypto_key_free(key);
}

// The device key's slot with a data byte that no longer matches its CRC: the store steps over it and
// finds no other, so the read fails with ErrorCrc.
void damage_the_device_key() {
    store_device_key();
    ASSERT_TRUE(sim_flash_flip(VORN_HAL_CRYPTO_SLOT_HEADER_SIZE + 5, 0x10));
}

void fail_next_signs(uint32_t count) {
    NetprocFault f = {};
    f.kind = NetprocFaultFail;
    snprintf(f.call, sizeof f.call, "%s", "sl_si91x_ecdsa");
    f.count = count;
    f.status = 0x21;
    ASSERT_TRUE(netproc_fault_add(&f));
}

// The processor started, fill() on the store, record "wifi" made (the Wi-Fi service's), then the service.
void boot(const std::function<void()>& fill) {
    vorn_record_init();
    vorn_log_set_level(VornLogLevelDebug);
    hal_board_reset();
    vorn_hal_random_init();  // as the start-up does
    netproc_start();
    fill();
    vorn_thread_start(vorn_thread_alloc_service("Supervisor", 2048, supervisor_srv, nullptr));
    vorn_delay_ms(100);
    vorn_record_create("wifi", nullptr);
}

void prepare() {
    radio_tool_guard_hand_over_reset();  // its objects lived in the last boot's heap
    netproc_calls_reset();
    sim_flash_open_memory();
    netproc_flash_faults_clear();
    netproc_reset();
    netproc_crypto_seed_trng(21);
}

// Tick stamps of the log's lines under tag "Supervisor" with the given text: each record starts with its
// tick at the start of its line.
std::vector<uint32_t> stamps(const std::string& log, const std::string& text) {
    std::vector<uint32_t> out;
    const std::string needle = "][Supervisor] \x1b[0m" + text;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        const size_t line = log.rfind('\n', at);
        const size_t start = line == std::string::npos ? 0 : line + 1;
        out.push_back(uint32_t(std::stoul(log.substr(start, at - start))));
    }
    return out;
}

// A damaged slot of another key, in front of where the device key would be (the data byte of the first
// slot flipped), then the device key or not.
void damage_another_slot(bool then_device_key) {
    VornHalCryptoKey* key = nullptr;
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(vorn_hal_crypto_key_init_raw(&key, VornHalCryptoKeyTypeAes128, data, sizeof data),
              VornHalCryptoStatusOk);
    ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 5, nullptr),
              VornHalCryptoStatusOk);
    vorn_hal_crypto_key_free(key);
    ASSERT_TRUE(sim_flash_flip(VORN_HAL_CRYPTO_SLOT_HEADER_SIZE + 3, 0x10));
    if (then_device_key) store_device_key();
}

// An append of the device key that never finished: its header landed, its data did not.
void cut_device_key_append() {
    netproc_flash_tear(1, 0, false);
    VornHalCryptoKey* key = nullptr;
    ASSERT_EQ(vorn_hal_crypto_gen_random_key(&key, VornHalCryptoKeyTypeEcdsaPriv256), VornHalCryptoStatusOk);
    ASSERT_EQ(vorn_hal_crypto_storage_write_ex(key, VornHalCryptoPartitionMain, 17, nullptr),
              VornHalCryptoStatusFail);
    vorn_hal_crypto_key_free(key);
}

// Healthy stores stay silent: the device key signs each second, or there is none. A damaged slot that
// does not name the device key, and an unfinished append of it, leave it healthy.
TEST(Supervisor, HealthyOrUnprovisionedIsSilent) {
    struct Case {
        const char* name;
        std::function<void()> fill;
        bool signs;
    };
    const Case cases[] = {
        {"no device key", [] {}, false},
        {"a device key", store_device_key, true},
        {"a damaged slot of another key, no device key", [] { damage_another_slot(false); }, false},
        {"a damaged slot of another key in front of the device key", [] { damage_another_slot(true); }, true},
        {"an unfinished append of the device key", cut_device_key_append, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        uint64_t signs = 0;
        vorn_test_run([&] {
            boot(c.fill);
            const uint64_t since = netproc_call_log_next();
            vorn_delay_ms(15000);
            static NetprocCallEntry entries[NETPROC_CALL_LOG_SIZE];  // off the test thread's stack
            const size_t n = netproc_call_log_read(since, entries, NETPROC_CALL_LOG_SIZE);
            for (size_t i = 0; i < n; ++i) signs += std::string(entries[i].name) == "sl_si91x_ecdsa" ? 1 : 0;
        });
        const std::string log = vorn_test_log();
        EXPECT_TRUE(stamps(log, "Health check failed").empty()) << log;
        EXPECT_EQ(log.find("Error threshold exceeded"), std::string::npos);
        // One signature a second with a key, none without.
        if (c.signs) {
            EXPECT_GE(signs, 14u);
            EXPECT_LE(signs, 16u);
        } else {
            EXPECT_EQ(signs, 0u);
        }
    }
}

// A damaged device key: a Warn each second from the first poll, and the stop at the
// eleventh, 10 s after the first.
TEST(Supervisor, DamagedStoreStopsAtTheEleventhFailure) {
    prepare();
    const VornTestDeath death = vorn_test_run_death([] {
        boot(damage_the_device_key);
        vorn_delay_ms(30000);
    });
    EXPECT_EQ(death.status, kCrashStatus);
    const std::vector<uint32_t> warns = stamps(death.log, "Health check failed: TlsCrypto");
    ASSERT_EQ(warns.size(), 11u) << death.log;
    EXPECT_EQ(warns.back() - warns.front(), 10000u);
    for (size_t i = 1; i < warns.size(); ++i) EXPECT_EQ(warns[i] - warns[i - 1], 1000u);
    EXPECT_NE(death.log.find("Error threshold exceeded"), std::string::npos);
}

// Failures spaced by the cooldown or closer: ten, then 10 s clean, resets the count and ten more do not
// stop; one every 9 s never lets the count reset and stops at the eleventh.
TEST(Supervisor, CooldownResetsTheCount) {
    prepare();
    std::string log;
    vorn_test_run([&] {
        boot(store_device_key);
        fail_next_signs(10);
        vorn_delay_ms(10500 + 10000 + 1000);
        EXPECT_EQ(stamps(vorn_test_log(), "Resetting error count").size(), 1u);
        fail_next_signs(10);
        vorn_delay_ms(12000);
        log = vorn_test_log();
    });
    const std::vector<uint32_t> warns = stamps(log, "Health check failed: TlsCrypto");
    ASSERT_EQ(warns.size(), 20u) << log;
    const std::vector<uint32_t> resets = stamps(log, "Resetting error count");
    ASSERT_EQ(resets.size(), 1u) << log;
    // The cooldown counts from the last failure (its check's signing time after the Warn's stamp).
    EXPECT_GE(resets[0] - warns[9], 10000u);
    EXPECT_LT(resets[0] - warns[9], 10100u);
    EXPECT_EQ(log.find("Error threshold exceeded"), std::string::npos);

    prepare();
    const VornTestDeath death = vorn_test_run_death([] {
        boot(store_device_key);
        vorn_delay_ms(500);  // between two polls
        for (int i = 0; i < 12; ++i) {
            fail_next_signs(1);
            vorn_delay_ms(9000);
        }
    });
    EXPECT_EQ(death.status, kCrashStatus);
    const std::vector<uint32_t> spaced = stamps(death.log, "Health check failed: TlsCrypto");
    ASSERT_EQ(spaced.size(), 11u) << death.log;
    for (size_t i = 1; i < spaced.size(); ++i) EXPECT_EQ(spaced[i] - spaced[i - 1], 9000u);
    EXPECT_TRUE(stamps(death.log, "Resetting error count").empty());
    EXPECT_NE(death.log.find("Error threshold exceeded"), std::string::npos);
}

// A radio tool holds the processor for 20 s, the processor off meanwhile: the checks are not run, so
// nothing is counted and nothing stops; once the holder has it again, signing is checked and healthy.
TEST(Supervisor, RadioLentToAToolIsNotAFailure) {
    prepare();
    radio_tool_guard_hand_over_reset();
    std::string log;
    uint64_t signs_after = 0;
    vorn_test_run([&] {
        boot(store_device_key);
        const RadioToolHolder holder = {
            "Processor", 0, [](void*) { netproc_stop(); }, [](void*) { netproc_start(); }, nullptr, nullptr};
        radio_tool_guard_register_holder(&holder);
        vorn_delay_ms(2500);
        radio_tool_guard_take_radio("bench", nullptr);
        vorn_delay_ms(20000);
        radio_tool_guard_give_back_radio("bench");
        const uint64_t since = netproc_call_log_next();
        vorn_delay_ms(3000);
        static NetprocCallEntry entries[NETPROC_CALL_LOG_SIZE];
        const size_t n = netproc_call_log_read(since, entries, NETPROC_CALL_LOG_SIZE);
        for (size_t i = 0; i < n; ++i)
            signs_after += std::string(entries[i].name) == "sl_si91x_ecdsa" ? 1 : 0;
        log = vorn_test_log();
    });
    radio_tool_guard_hand_over_reset();
    EXPECT_TRUE(stamps(log, "Health check failed").empty()) << log;
    EXPECT_EQ(log.find("Error threshold exceeded"), std::string::npos);
    EXPECT_GE(signs_after, 2u);
}

// The holder of the exclusion test: what it saw when the take asked it to let go of the processor.
struct ReleaseSeen {
    uint32_t releases;
    uint32_t supervisor_calls_open;  // the supervisor's stand-in calls not yet returned at the release
};
ReleaseSeen g_release_seen;
uint64_t g_release_since;

void release_and_stop(void*) {
    static NetprocCallEntry entries[NETPROC_CALL_LOG_SIZE];
    const size_t n = netproc_call_log_read(g_release_since, entries, NETPROC_CALL_LOG_SIZE);
    for (size_t i = 0; i < n; ++i)
        if (std::string(entries[i].thread) == "Supervisor" && !entries[i].done)
            ++g_release_seen.supervisor_calls_open;
    ++g_release_seen.releases;
    netproc_stop();
}

// The next `count` reads of the common flash (the key store's) each wait `ms` first.
void stall_flash_reads(uint32_t ms, uint32_t count) {
    NetprocFault f = {};
    f.kind = NetprocFaultStall;
    snprintf(f.call, sizeof f.call, "%s", "sl_si91x_command_to_read_common_flash");
    f.count = count;
    f.stall_ms = ms;
    ASSERT_TRUE(netproc_fault_add(&f));
}

// The take's bound as the tools' users are told it (docs/shell.md), written out rather than taken from
// RADIO_TOOL_TAKE_WAIT_MS, so that a bound changed there fails the rows on both sides of it.
constexpr uint32_t kTakeBoundMs = 5000;

// A take that comes while a poll's check hangs on the processor: it waits for the poll to end before any
// holder lets go (the check's calls all answered by the processor it began on, nothing counted), or, past
// its bound, gives up with the holders untouched and says which check held it and for how long; a take
// after the poll then gets the radio. Polls that outlast their period, each due again as the last ends,
// hold it up for one poll only.
TEST(Supervisor, ATakeWaitsForThePollInProgress) {
    struct Case {
        const char* name;
        uint32_t stall_ms;  // the poll's first read of the key store, from about 1100 ms
        uint32_t slow_ms;   // or every read slowed by this much: the two reads of a poll make it 1.2 s
        bool lent;          // what the take at 1500 ms returns
    };
    const Case cases[] = {
        {"no poll in progress", 0, 0, true},
        {"a poll within the bound", 2000, 0, true},
        {"a poll within the bound, nearly at it", kTakeBoundMs - 500, 0, true},
        {"a poll just past the bound", kTakeBoundMs + 900, 0, false},
        {"a poll past the bound", kTakeBoundMs + 3000, 0, false},
        {"polls longer than their period", 0, 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        radio_tool_guard_hand_over_reset();
        g_release_seen = ReleaseSeen{};
        bool lent = !c.lent;
        bool lent_state_after_refusal = true;
        ReleaseSeen at_refusal = {};
        RadioToolBusy busy = {};
        std::string busy_line;
        bool retaken_later = false;
        std::string log;
        vorn_test_run([&] {
            boot(store_device_key);
            g_release_since = netproc_call_log_next();
            if (c.stall_ms != 0) stall_flash_reads(c.stall_ms, 1);
            if (c.slow_ms != 0) stall_flash_reads(c.slow_ms, 1000);
            const RadioToolHolder holder = {
                "Processor", 0, release_and_stop, [](void*) { netproc_start(); }, nullptr, nullptr};
            radio_tool_guard_register_holder(&holder);
            vorn_delay_ms(1400);  // the first poll began at about 1100 ms
            lent = radio_tool_guard_take_radio("bench", &busy);
            if (!lent) {
                VornString* line = vorn_string_alloc();
                radio_tool_guard_busy_line(&busy, line);
                busy_line = vorn_string_get_cstr(line);
                vorn_string_free(line);
                at_refusal = g_release_seen;
                lent_state_after_refusal = radio_tool_guard_radio_lent();
                vorn_delay_ms(c.stall_ms);  // the poll ends meanwhile
                retaken_later = radio_tool_guard_take_radio("bench", nullptr);
            }
            vorn_delay_ms(3000);
            radio_tool_guard_give_back_radio("bench");
            vorn_delay_ms(3000);
            log = vorn_test_log();
        });
        radio_tool_guard_hand_over_reset();
        ASSERT_EQ(lent, c.lent) << log;
        EXPECT_EQ(g_release_seen.releases, 1u);
        EXPECT_EQ(g_release_seen.supervisor_calls_open, 0u) << log;
        if (!c.lent) {
            EXPECT_EQ(at_refusal.releases, 0u);
            EXPECT_FALSE(lent_state_after_refusal);
            EXPECT_TRUE(retaken_later);
            EXPECT_NE(log.find("Radio not lent to bench"), std::string::npos) << log;
            // The check had run from about 1100 ms to the take's end of waiting, 5 s after 1500 ms.
            EXPECT_STREQ(busy.check, "TlsCrypto");
            EXPECT_GE(busy.ran_ms, kTakeBoundMs + 300);
            EXPECT_LT(busy.ran_ms, kTakeBoundMs + 500);
            EXPECT_EQ(
                busy_line,
                "\x1b[31mThe radio is busy: a health check of the network processor (TlsCrypto) had not "
                "ended after 5.4 s\x1b[0m");
        }
        EXPECT_TRUE(stamps(log, "Health check failed").empty()) << log;
    }
}

TEST(Supervisor, NullContextStops) {
    for (void (*callback)(void*) : {supervisor_poll_timer_callback, supervisor_cooldown_timer_callback}) {
        const VornTestDeath death = vorn_test_run_death([&] { callback(nullptr); });
        EXPECT_EQ(death.status, kCrashStatus);
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << death.log;
    }
}

}  // namespace
