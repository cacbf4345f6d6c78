/*
 * Lets a test case run the Matter stack on a virtual kernel with predictable platform answers, and
 * feed it Wi-Fi states through a hub. A case runs inside conn_test_run, makes the records, starts
 * the stack thread and then publishes states, reading the outcome back from the log. The replaced
 * platform functions draw on g_fake_config or on fixed values. State set inside a case stays in
 * its child process.
 */
#include "connectivity_test_support.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "record.h"
#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"

#include <crypto/CHIPCryptoPAL.h>
#include <platform/ConfigurationManager.h>
#include <platform/KeyValueStoreManager.h>
#include <platform/PlatformManager.h>
#include <tinycrypt/ecc.h>
#include "null_configuration_manager.h"

using namespace chip;
using namespace chip::DeviceLayer;

FakeConfig g_fake_config;

namespace {

// The generic answers over a store that takes nothing; the figures the diagnostics read are the test's.
class FakeConfigurationManager : public NullConfigurationManager {
public:
    CHIP_ERROR Init() override {
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetRebootCount(uint32_t& rebootCount) override {
        // A nonzero error field is returned as the raw CHIP error code and leaves the output
        // argument untouched; zero means success.
        if (g_fake_config.reboot_count_error != 0) return CHIP_ERROR(g_fake_config.reboot_count_error);
        rebootCount = g_fake_config.reboot_count;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetBootReason(uint32_t& bootReason) override {
        if (g_fake_config.boot_reason_error != 0) return CHIP_ERROR(g_fake_config.boot_reason_error);
        bootReason = g_fake_config.boot_reason;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override {
        if (g_fake_config.operational_hours_error != 0)
            return CHIP_ERROR(g_fake_config.operational_hours_error);
        hours = g_fake_config.operational_hours;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) override {
        // Overwrites the value GetTotalOperationalHours returns, so a case can read the stored
        // hours from g_fake_config.
        g_fake_config.operational_hours = hours;
        return CHIP_NO_ERROR;
    }
};

}  // namespace

namespace chip {
namespace DeviceLayer {

ConfigurationManager& ConfigurationMgrImpl() {
    static FakeConfigurationManager instance;
    return instance;
}

namespace PersistedStorage {
KeyValueStoreManagerImpl KeyValueStoreManagerImpl::sInstance;
CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    return CHIP_NO_ERROR;
}
}  // namespace PersistedStorage

}  // namespace DeviceLayer

namespace Crypto {
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
    // Every call yields the same bytes: 0x5A, 0x5B and so on, wrapping to 0x00 at index 166.
    for (size_t i = 0; i < out_length; i++) out_buffer[i] = static_cast<uint8_t>(0x5A + i);
    return CHIP_NO_ERROR;
}
}  // namespace Crypto
}  // namespace chip

extern "C" void uECC_set_rng(uECC_RNG_Function rng_function) {
    (void)rng_function;
}

// As the image replaces it: firmware code that calls abort() crashes the system with "AbortHandler".
extern "C" void abort(void) {  // noreturn, as the C library declares it
    if (vcpu_is_initialised() && vcpu_in_firmware_context()) vorn_crash("AbortHandler");
    // Host code, such as the test framework, must die by a real SIGABRT, so any installed handler
    // is removed first. If raise returns, 134 (128 + 6) still ends the process.
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    _exit(134);
}

void conn_test_run(const std::function<void()>& body) {
    SimChildResult result = sim_child_run(
        [&]() {
            vorn_test_run([&] {
                vorn_log_set_level(VornLogLevelDebug);
                body();
            });
            // _exit skips the stdio flush, so buffered output would be lost without this. Check
            // failures recorded in the child reach the parent only through the exit status.
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        60000);
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << "child ended with status " << result.exit_status << " signal " << result.term_signal << "\n"
        << result.output;
}

VornPubSub* conn_make_wifi_records() {
    vorn_record_init();
    VornPubSub* hub = vorn_pubsub_alloc();
    vorn_record_create("network", nullptr);
    vorn_record_create("wifi", hub);
    return hub;
}

namespace {

volatile bool g_matter_started = false;
bool g_run_loop = true;

int32_t matter_entry(void* context) {
    (void)context;
    CHIP_ERROR err = PlatformMgr().InitChipStack();
    EXPECT_EQ(err.AsInteger(), 0u);
    // Set even when the start failed, or conn_start_matter would wait forever; and before the
    // event loop, which keeps this thread.
    g_matter_started = true;
    if (err == CHIP_NO_ERROR && g_run_loop) PlatformMgr().RunEventLoop();
    vorn_thread_suspend(vorn_thread_get_current_id());
    return 0;
}

}  // namespace

// May run once per process, since g_matter_started is never reset. On return the stack's start has
// finished, but the loop may not be running yet.
void conn_start_matter(bool run_loop) {
    g_run_loop = run_loop;
    VornThread* thread = vorn_thread_alloc_ex("MatterSrv", 8192, matter_entry, nullptr);
    vorn_thread_start(thread);
    while (!g_matter_started) vorn_delay_tick(1);
}

void conn_publish(VornPubSub* hub, uint8_t state) {
    // The destructor joins at the closing brace, so a caller holding the stack lock would deadlock
    // if the subscriber needs it.
    TestThread wifi(
        "WifiSrv", [hub, state] { vorn_pubsub_publish(hub, &state); }, 4096);
}

size_t conn_log_count(const std::string& text) {
    const std::string log = vorn_test_log();
    size_t count = 0;
    // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}
