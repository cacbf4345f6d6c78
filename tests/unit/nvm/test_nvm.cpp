// The object store service on the virtual CPU: the start-up hook waits for
// record "wifi", the nvm_* calls answer as the store does, calls from two
// threads run one after the other, objects survive a restart on the same
// flash file, and a store that cannot open leaves the system running. The
// hook runs once per process, so each case runs in a child of its own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "check.h"
#include "kernel.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "nvm.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;

void expect_clean(const std::function<void()>& body) {
    const VornTestDeath run = vorn_test_run_death(body);
    EXPECT_EQ(run.status, 0) << run.log;
}

void expect_crash(const std::function<void()>& body, const char* text) {
    const VornTestDeath run = vorn_test_run_death(body);
    EXPECT_EQ(run.status, kCrashStatus) << run.log;
    EXPECT_NE(run.log.find(text), std::string::npos) << run.log;
}

// A check inside a child: a crash that names what failed.
#define CHILD_CHECK(condition)                               \
    do {                                                     \
        if (!(condition)) vorn_crash("failed: " #condition); \
    } while (0)

int32_t hook_thread(void* context) {
    (void)context;
    nvm_on_system_start();
    return 0;
}

// The start-up as far as the store needs it: records, the hook in a thread
// of its own, then from the Wi-Fi service's side the network processor
// started (unless it fails to start) and record "wifi".
Nvm* start_nvm(bool processor_starts = true) {
    netproc_reset();
    vorn_record_init();
    VornThread* hook = vorn_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr);
    vorn_thread_start(hook);
    if (processor_starts) CHILD_CHECK(netproc_start());
    static uint8_t wifi_state;
    vorn_record_create("wifi", &wifi_state);
    return static_cast<Nvm*>(vorn_record_open("nvm"));
}

bool g_nvm_seen;
int32_t nvm_waiter(void* context) {
    (void)context;
    vorn_record_open("nvm");
    g_nvm_seen = true;
    return 0;
}

TEST(NvmStart, WaitsForWifiThenOpensTheStoreAndPublishesIt) {
    expect_clean([] {
        sim_flash_open_memory();
        netproc_reset();
        vorn_record_init();
        VornThread* hook = vorn_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr);
        vorn_thread_start(hook);
        VornThread* waiter = vorn_thread_alloc_ex("Waiter", 2048, nvm_waiter, nullptr);
        vorn_thread_start(waiter);
        vorn_delay_tick(1000);
        CHILD_CHECK(!g_nvm_seen);
        CHILD_CHECK(sim_flash_command_count() == 0);
        CHILD_CHECK(netproc_start());
        static uint8_t wifi_state;
        vorn_record_create("wifi", &wifi_state);
        vorn_thread_join(waiter);
        CHILD_CHECK(g_nvm_seen);
        CHILD_CHECK(vorn_test_log().find("[Nvm] \x1b[0mInit OK") != std::string::npos);
    });
}

TEST(NvmCalls, AnswerAsTheStoreDoes) {
    expect_clean([] {
        sim_flash_open_memory();
        Nvm* nvm = start_nvm();
        CHILD_CHECK(nvm != nullptr);
        const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        uint8_t got[16] = {0};
        size_t size = 0;
        CHILD_CHECK(!nvm_exists(nvm, 0x10000, &size));
        CHILD_CHECK(nvm_write(nvm, 0x10000, data, sizeof data));
        CHILD_CHECK(nvm_exists(nvm, 0x10000, &size) && size == sizeof data);
        CHILD_CHECK(nvm_exists(nvm, 0x10000, nullptr));
        CHILD_CHECK(nvm_read(nvm, 0x10000, got, sizeof data) && memcmp(got, data, sizeof data) == 0);
        CHILD_CHECK(!nvm_read(nvm, 0x10000, got, sizeof data - 1));
        CHILD_CHECK(!nvm_read(nvm, 0x10000, got, sizeof data + 1));
        CHILD_CHECK(nvm_read_partial(nvm, 0x10000, got, 8, 4) && memcmp(got, data + 8, 4) == 0);
        CHILD_CHECK(!nvm_read_partial(nvm, 0x10000, got, 9, 4));

        uint32_t value = 0;
        CHILD_CHECK(nvm_write_counter(nvm, NvmKeyBlePairingData, 41));
        CHILD_CHECK(nvm_increment_counter(nvm, NvmKeyBlePairingData, nullptr));
        CHILD_CHECK(nvm_read_counter(nvm, NvmKeyBlePairingData, &value) && value == 42);
        CHILD_CHECK(nvm_increment_counter(nvm, NvmKeyBlePairingData, &value) && value == 43);
        CHILD_CHECK(!nvm_read_counter(nvm, 0x10000, &value));
        CHILD_CHECK(!nvm_read(nvm, NvmKeyBlePairingData, got, 4));

        // Key 0x100000 is refused before the flash is touched; 0xFFFFF works.
        const uint32_t commands = sim_flash_command_count();
        CHILD_CHECK(!nvm_write(nvm, 0x100000, data, sizeof data));
        CHILD_CHECK(!nvm_write_counter(nvm, NvmKeyRangeMax, 1));
        CHILD_CHECK(sim_flash_command_count() == commands);
        CHILD_CHECK(nvm_write(nvm, 0xFFFFF, data, sizeof data));

        CHILD_CHECK(nvm_delete(nvm, 0xFFFFF) && !nvm_exists(nvm, 0xFFFFF, nullptr));
        CHILD_CHECK(!nvm_delete(nvm, 0xFFFFF));
        CHILD_CHECK(nvm_erase_all(nvm));
        CHILD_CHECK(!nvm_exists(nvm, 0x10000, nullptr) && !nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
    });
}

TEST(NvmCalls, NullInstanceOrBufferStops) {
    struct Case {
        const char* what;
        std::function<void(Nvm*)> call;
    };
    static uint8_t buffer[4];
    const Case cases[] = {
        {"exists, no instance", [](Nvm*) { nvm_exists(nullptr, 1, nullptr); }},
        {"erase all, no instance", [](Nvm*) { nvm_erase_all(nullptr); }},
        {"write, no data", [](Nvm* nvm) { nvm_write(nvm, 1, nullptr, 4); }},
        {"read, no buffer", [](Nvm* nvm) { nvm_read(nvm, 1, nullptr, 4); }},
        {"partial read, no buffer", [](Nvm* nvm) { nvm_read_partial(nvm, 1, nullptr, 0, 4); }},
        {"counter read, no value", [](Nvm* nvm) { nvm_read_counter(nvm, 1, nullptr); }},
        {"write, no instance", [](Nvm*) { nvm_write(nullptr, 1, buffer, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_crash(
            [&] {
                sim_flash_open_memory();
                c.call(start_nvm());
            },
            "vorn_check failed");
    }
}

// Thread "Writer" holds the store through a write (its flash command takes
// simulated time); a lookup from the test thread meanwhile waits for it.
uint32_t g_write_done;
Nvm* g_nvm;
int32_t writer(void* context) {
    (void)context;
    static uint8_t big[4000];
    memset(big, 0x5A, sizeof big);
    vorn_check(nvm_write(g_nvm, 7, big, sizeof big));
    g_write_done = vorn_get_tick();
    return 0;
}

TEST(NvmCalls, CallsFromTwoThreadsRunOneAfterTheOther) {
    expect_clean([] {
        sim_flash_open_memory();
        g_nvm = start_nvm();
        VornThread* thread = vorn_thread_alloc_ex("Writer", 4096, writer, nullptr);
        vorn_thread_set_priority(thread, VornThreadPriorityHigh);
        const uint32_t start = vorn_get_tick();
        vorn_thread_start(thread);  // runs at once, takes the store, blocks in its flash command
        // A lookup needs no flash command, yet it waits for the writer.
        CHILD_CHECK(nvm_exists(g_nvm, 7, nullptr));
        const uint32_t lookup_done = vorn_get_tick();
        vorn_thread_join(thread);
        CHILD_CHECK(g_write_done > start);
        CHILD_CHECK(lookup_done == g_write_done);
    });
}

TEST(NvmStore, ObjectsSurviveARestartOnTheSameFlashFile) {
    char path[] = "/tmp/kelu-nvm-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);
    const std::string file = path;
    expect_clean([file] {
        CHILD_CHECK(sim_flash_open_file(file.c_str()));
        Nvm* nvm = start_nvm();
        const char text[] = "kept across restarts";
        CHILD_CHECK(nvm_write(nvm, 0x10000, text, sizeof text));
        CHILD_CHECK(nvm_write_counter(nvm, 0x10001, 5));
        CHILD_CHECK(nvm_increment_counter(nvm, 0x10001, nullptr));
        // The process ends here without closing anything, as at a power cut.
    });
    expect_clean([file] {
        CHILD_CHECK(sim_flash_open_file(file.c_str()));
        Nvm* nvm = start_nvm();
        char text[21] = {0};
        uint32_t value = 0;
        CHILD_CHECK(nvm_read(nvm, 0x10000, text, sizeof text) && strcmp(text, "kept across restarts") == 0);
        CHILD_CHECK(nvm_read_counter(nvm, 0x10001, &value) && value == 6);
    });
    unlink(path);
}

// Reads of the common flash that the processor answered with status, since
// the call log's start.
size_t flash_reads_answered(uint32_t status) {
    static NetprocCallEntry entries[NETPROC_CALL_LOG_SIZE];
    const size_t n = netproc_call_log_read(0, entries, NETPROC_CALL_LOG_SIZE);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i)
        count += strcmp(entries[i].name, "sl_si91x_command_to_read_common_flash") == 0 && entries[i].done &&
                 entries[i].status == status;
    return count;
}

TEST(NvmStart, AStoreThatCannotOpenIsLoggedAndTheSystemRunsOn) {
    struct Case {
        const char* what;
        bool flash;             // a flash file is open
        bool processor_starts;  // the Wi-Fi service's start of the processor works
        const char* line;
        uint32_t read_status;  // what the processor answered the store's first read
    };
    // The processor refuses its commands with SL_STATUS_NOT_INITIALIZED (0x11)
    // while it does not run: the store does not open (E000D, not ready); on a
    // running processor without flash the read fails (0x21, out of range).
    const Case cases[] = {
        {"processor not running", true, false, "[Nvm] \x1b[0mInit failed: E000D", 0x11},
        {"no flash", false, true, "[Nvm] \x1b[0mInit failed: E000B", 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_clean([&c] {
            if (c.flash)
                sim_flash_open_memory();
            else
                sim_flash_close();
            Nvm* nvm = start_nvm(c.processor_starts);
            CHILD_CHECK(nvm != nullptr);
            CHILD_CHECK(vorn_test_log().find(c.line) != std::string::npos);
            CHILD_CHECK(vorn_test_log().find("Init OK") == std::string::npos);
            CHILD_CHECK(flash_reads_answered(c.read_status) == 1);
            const uint8_t data[4] = {1, 2, 3, 4};
            CHILD_CHECK(!nvm_write(nvm, 1, data, sizeof data));
            CHILD_CHECK(!nvm_exists(nvm, 1, nullptr));
            CHILD_CHECK(sim_flash_command_count() == 0);
        });
    }
}

}  // namespace
