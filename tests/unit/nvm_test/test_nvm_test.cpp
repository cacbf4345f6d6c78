// nvm_test in a shell on one end of a pipe, in stepped time, over the object
// store on the flash model: an object larger than the tool's buffer shown in
// part, and the self-test when a store call fails at each of its steps (its
// message, and which later steps still run).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "check.h"
#include "netproc/netproc.h"
#include "nvm.h"
#include "nvm_test.h"
#include "record.h"
#include "shell_fixture.h"
#include "sim_models/flash.h"
#include "test_thread.h"
#include "thread.h"

namespace {

const char kPrompt[] = "\r\nnvm_test>: ";

// One store call that fails: its name and which of its calls (1: the next).
struct Failure {
    const char* call = nullptr;
    int countdown = 0;
};
Failure g_failure;

bool fails(const char* call) {
    if (g_failure.call == nullptr || strcmp(g_failure.call, call) != 0 || --g_failure.countdown > 0)
        return false;
    g_failure.call = nullptr;
    return true;
}

int32_t hook_thread(void* context) {
    (void)context;
    nvm_on_system_start();
    return 0;
}

Nvm* start_nvm() {
    sim_flash_open_memory();
    vorn_record_init();
    VornThread* hook = vorn_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr);
    vorn_thread_start(hook);
    // The store reaches its flash through the network processor, which runs
    // once record "wifi" is there.
    netproc_reset();
    vorn_check(netproc_start());
    static uint8_t wifi_state;
    vorn_record_create("wifi", &wifi_state);
    return static_cast<Nvm*>(vorn_record_open("nvm"));
}

// What one line printed in the sub-shell, without its echo and the prompt.
std::string run_line(ShellFixture& shell, const std::string& line) {
    std::string out = shell.session(line + "\r");
    const std::string echo = line + "\r\n";
    if (out.compare(0, echo.size(), echo) == 0) out.erase(0, echo.size());
    if (out.size() >= strlen(kPrompt) &&
        out.compare(out.size() - strlen(kPrompt), strlen(kPrompt), kPrompt) == 0)
        out.erase(out.size() - strlen(kPrompt));
    return out;
}

}  // namespace

extern "C" {
bool __real_nvm_read(Nvm* nvm, uint32_t key, void* data, size_t len);
bool __real_nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t len);
bool __real_nvm_delete(Nvm* nvm, uint32_t key);
bool __real_nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value);
bool __real_nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value);
bool __real_nvm_increment_counter(Nvm* nvm, uint32_t key, uint32_t* new_value);

bool __wrap_nvm_read(Nvm* nvm, uint32_t key, void* data, size_t len) {
    if (fails("nvm_read")) return false;
    const bool ok = __real_nvm_read(nvm, key, data, len);
    if (ok && len > 0 && fails("nvm_read_wrong")) static_cast<uint8_t*>(data)[0] ^= 1;
    return ok;
}
bool __wrap_nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t len) {
    return !fails("nvm_write") && __real_nvm_write(nvm, key, data, len);
}
bool __wrap_nvm_delete(Nvm* nvm, uint32_t key) {
    if (fails("nvm_delete_ignored")) return true;  // reports success, deletes nothing
    return !fails("nvm_delete") && __real_nvm_delete(nvm, key);
}
bool __wrap_nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value) {
    return !fails("nvm_write_counter") && __real_nvm_write_counter(nvm, key, value);
}
bool __wrap_nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value) {
    if (fails("nvm_read_counter")) return false;
    // "..._wrong": a wrong value instead of a failure.
    const bool ok = __real_nvm_read_counter(nvm, key, value);
    if (ok && fails("nvm_read_counter_wrong")) *value += 100;
    return ok;
}
bool __wrap_nvm_increment_counter(Nvm* nvm, uint32_t key, uint32_t* new_value) {
    return !fails("nvm_increment_counter") && __real_nvm_increment_counter(nvm, key, new_value);
}
}

TEST(NvmTest, ToolOnTheStore) {
    test_thread_run([] {
        Nvm* nvm = start_nvm();
        ASSERT_NE(nvm, nullptr);
        ScopedRegistry registry(cli_registry_alloc());
        cli_registry_add_command_ex(registry, "nvm_test", 0, nvm_test_command, nullptr, 2048);
        ShellFixture shell(registry);
        const std::string banner = shell.session("nvm_test\r");
        EXPECT_NE(banner.find("| Welcome to nvm test shell! |\r\n"), std::string::npos)
            << shell_visible(banner);

        // A larger object than the buffer: its first 100 bytes, and its size.
        uint8_t big[150];
        for (size_t i = 0; i < sizeof big; ++i) big[i] = uint8_t(i);
        ASSERT_TRUE(nvm_write(nvm, 0x20000, big, sizeof big));
        std::string hex;
        for (size_t i = 0; i < 100; ++i) {
            char two[3];
            snprintf(two, sizeof two, "%02X", big[i]);
            hex += two;
        }
        EXPECT_EQ(run_line(shell, "read 131072"),
                  "Read 100 bytes: " + hex + "\r\nKey 0x20000 holds 150 bytes, shown the first 100\r\n");
        ASSERT_TRUE(nvm_write(nvm, 0x20001, big, 10));
        g_failure = {"nvm_read", 1};
        EXPECT_EQ(run_line(shell, "read 131073"), "Failed to read 10 bytes from key 0x20001\r\n");
        g_failure = {"nvm_write", 1};
        EXPECT_EQ(run_line(shell, "write 131073 00"), "Failed to write 1 bytes to key 0x20001\r\n");
        g_failure = {"nvm_delete", 1};
        EXPECT_EQ(run_line(shell, "del 131073"), "Failed to delete key 0x20001\r\n");

        // The self-test with one store call failing: (call, which call, output).
        struct Case {
            const char* call;
            int which;
            const char* out;
        };
        const Case cases[] = {
            {nullptr, 0, "Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nCounter 0x10002 OK\r\n"},
            // A failed write still goes on to the delete (which finds nothing) and the counter.
            {"nvm_write", 1,
             "Failed to write data to key 0x10000\r\nFailed to delete key 0x10000\r\nCounter 0x10002 OK\r\n"},
            {"nvm_read", 1,
             "Failed to read data from key 0x10000\r\nDelete key 0x10000 OK\r\nCounter 0x10002 OK\r\n"},
            {"nvm_read_wrong", 1,
             "Data mismatch at key 0x10000\r\nDelete key 0x10000 OK\r\nCounter 0x10002 OK\r\n"},
            {"nvm_delete", 1,
             "Write/read key 0x10000 OK\r\nFailed to delete key 0x10000\r\nCounter 0x10002 OK\r\n"},
            // The delete said yes, but the object is still there.
            {"nvm_delete_ignored", 1,
             "Write/read key 0x10000 OK\r\nData read from key 0x10000 after delete\r\nCounter 0x10002 "
             "OK\r\n"},
            // Counter failures stop the test.
            {"nvm_write_counter", 1,
             "Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nFailed to write counter 0x10002\r\n"},
            {"nvm_read_counter", 1,
             "Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nFailed to read counter 0x10002\r\n"},
            {"nvm_read_counter_wrong", 1,
             "Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nCounter 0x10002: 105 != 5\r\n"},
            {"nvm_increment_counter", 2,
             "Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nFailed to increment counter 0x10002\r\n"},
            {"nvm_read_counter", 3,
             "Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nFailed to read counter 0x10002\r\n"},
            {"nvm_read_counter_wrong", 2,
             "Write/read key 0x10000 OK\r\nDelete key 0x10000 OK\r\nCounter 0x10002: 106 != 6\r\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.call != nullptr ? c.call : "none");
            g_failure = {c.call, c.which};
            EXPECT_EQ(run_line(shell, "test"), c.out);
            g_failure = {};
            // The data object never stays.
            const bool left = c.call != nullptr && strncmp(c.call, "nvm_delete", 10) == 0;
            if (!left) {
                EXPECT_FALSE(nvm_exists(nvm, NVM_TEST_DATA_KEY, nullptr));
            } else {
                ASSERT_TRUE(nvm_delete(nvm, NVM_TEST_DATA_KEY));
            }
        }
        // The bond's key is never touched.
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        EXPECT_EQ(shell.session("exit\r"), "exit\r\n\r\n917>: ");
    });
}
