#include "matter_store_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "check.h"
#include "log.h"
#include "netproc/netproc.h"
#include "pubsub.h"
#include "record.h"
#include "sim_models/flash.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

Nvm* g_nvm = nullptr;

int32_t hook_thread(void* context) {
    (void)context;
    nvm_on_system_start();
    return 0;
}

// As at start-up: the hook waits for record "wifi", which comes once the
// network processor (through which the store reaches its flash) runs.
void start_store() {
    vorn_record_init();
    VornThread* hook = vorn_thread_alloc_ex("Hook thread", 2048, hook_thread, nullptr);
    vorn_thread_start(hook);
    netproc_reset();
    vorn_check(netproc_start());
    // The Wi-Fi service's hub and the network stack's mark: the platform's connectivity manager
    // subscribes to the one and waits for the other.
    vorn_record_create("wifi", vorn_pubsub_alloc());
    vorn_record_create("network", nullptr);
    g_nvm = static_cast<Nvm*>(vorn_record_open("nvm"));
}

// Exit status of a child whose power was cut.
constexpr int kCutStatus = 42;

void cut_now(void* context) {
    (void)context;
    fflush(stdout);
    _exit(kCutStatus);
}

// The run's exit status (0 clean, 1 a failed check, 3 a crash, kCutStatus a power cut) and its log.
VornTestDeath run_child(const std::function<void()>& body, const std::string& flash_file, uint32_t cut_at,
                        bool count_commands) {
    return vorn_test_run_death([&] {
        if (flash_file.empty()) {
            sim_flash_open_memory();
        } else if (!sim_flash_open_file(flash_file.c_str())) {
            _exit(2);
        }
        vorn_log_set_level(VornLogLevelDebug);
        start_store();
        const uint32_t before = sim_flash_command_count();
        if (cut_at != 0) {
            SimFlashPowerCut cut = {cut_at, 0, cut_now, nullptr};
            sim_flash_set_power_cut(&cut);
        }
        body();
        if (count_commands) std::ofstream(flash_file + ".count") << (sim_flash_command_count() - before);
        fflush(stdout);
        if (::testing::Test::HasFailure()) _exit(1);
    });
}

}  // namespace

Nvm* store_nvm() {
    vorn_check(g_nvm != nullptr);
    return g_nvm;
}

void store_test_run(const std::function<void()>& body, const std::string& flash_file) {
    const VornTestDeath run = run_child(body, flash_file, 0, false);
    EXPECT_EQ(run.status, 0) << run.log;
}

bool store_test_run_cut(const std::function<void()>& body, const std::string& flash_file,
                        uint32_t at_command) {
    const VornTestDeath run = run_child(body, flash_file, at_command, false);
    EXPECT_TRUE(run.status == 0 || run.status == kCutStatus) << run.log;
    return run.status == kCutStatus;
}

uint32_t store_test_count_commands(const std::function<void()>& body, const std::string& flash_file) {
    TempFlashFile copy;
    std::ifstream in(flash_file, std::ios::binary);
    std::ofstream(copy.path(), std::ios::binary) << in.rdbuf();
    const VornTestDeath run = run_child(body, copy.path(), 0, true);
    EXPECT_EQ(run.status, 0) << run.log;
    uint32_t count = 0;
    std::ifstream(copy.path() + ".count") >> count;
    unlink((copy.path() + ".count").c_str());
    return count;
}

TempFlashFile::TempFlashFile() {
    char path[] = "/tmp/kelu-matter-store-XXXXXX";
    const int fd = mkstemp(path);
    vorn_check(fd >= 0);
    close(fd);
    unlink(path);
    path_ = path;
}

TempFlashFile::~TempFlashFile() {
    unlink(path_.c_str());
}

void TempFlashFile::copy_to(const TempFlashFile& other) const {
    std::ifstream in(path_, std::ios::binary);
    std::ofstream(other.path(), std::ios::binary | std::ios::trunc) << in.rdbuf();
}

std::vector<uint8_t> raw_object(uint32_t key) {
    size_t size = 0;
    if (!nvm_exists(store_nvm(), key, &size)) return {};
    std::vector<uint8_t> data(size);
    if (size > 0) vorn_check(nvm_read(store_nvm(), key, data.data(), size));
    return data;
}
