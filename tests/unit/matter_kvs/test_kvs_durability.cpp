// The key-value store across restarts and power cuts: new keys are
// reachable after any restart, stale map entries are dropped by the cleanup
// thread, and a cut at any flash command of a workload leaves every value
// that was committed readable.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "kernel.h"
#include "thread.h"
#include "thread_list.h"
#include "vorn_test.h"

#include "kvs_test_support.h"
#include "netproc/netproc_flash.h"
#include "matter_store_test_support.h"

#include <platform/KeyValueStoreManager.h>
#include <platform/PlatformManager.h>

using chip::DeviceLayer::PlatformMgr;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = 0xA0;
constexpr uint32_t kFirstSlot = 0x87501;

TEST(MatterKvsRestart, ANewKeyIsReachableAfterAnImmediateRestart) {
    TempFlashFile flash;
    store_test_run(
        [] {
            kvs_start_platform();
            ASSERT_EQ(kvs_put("g/fidx", {1, 2, 3}), kOk);
            // The process ends at once, well inside the map's save delay.
        },
        flash.path());
    store_test_run(
        [] {
            kvs_start_platform();
            uint32_t err = 1;
            EXPECT_EQ(kvs_get("g/fidx", 8, &err), (std::vector<uint8_t>{1, 2, 3}));
            EXPECT_EQ(err, kOk);
            // Its slot is taken: the next new key goes to the next one.
            EXPECT_EQ(kvs_put("other", {4}), kOk);
            EXPECT_EQ(raw_object(kFirstSlot + 1), (std::vector<uint8_t>{'o', 't', 'h', 'e', 'r', 4}));
        },
        flash.path());
}

TEST(MatterKvsRestart, TheCleanupDropsEntriesWhoseSlotIsGone) {
    TempFlashFile flash;
    store_test_run(
        [] {
            kvs_start_platform();
            ASSERT_EQ(kvs_put("a", {1}), kOk);
            ASSERT_EQ(kvs_put("b", {2}), kOk);
            vorn_delay_tick(3000);
            ASSERT_EQ(kvs_delete("a"), kOk);
            vorn_delay_tick(500);  // restart within the save delay
        },
        flash.path());
    store_test_run(
        [] {
            EXPECT_EQ(saved_map()[0], 0x97CA);  // the stale entry
            kvs_start_platform();
            uint32_t err = 1;
            EXPECT_EQ(kvs_get("a", 8, &err).size(), 0u);
            EXPECT_EQ(err, kNotFound);
            // The cleanup runs when the other threads wait, at the lowest priority, and ends.
            vorn_delay_tick(100);
            EXPECT_EQ(saved_map()[0], 0);
            EXPECT_EQ(saved_map()[1], KeyValueStoreMgrImpl().hashKvsKeyString("b"));
            EXPECT_EQ(kvs_get("b", 8, &err), (std::vector<uint8_t>{2}));
        },
        flash.path());
}

// The put's result, passed from the child that made it to the one that checks it.
std::string g_result_file;

void write_result(uint32_t err) {
    FILE* f = fopen(g_result_file.c_str(), "w");
    vorn_check(f != nullptr);
    fprintf(f, "%u\n", unsigned(err));
    fclose(f);
}

uint32_t read_result() {
    unsigned err = 1;
    FILE* f = fopen(g_result_file.c_str(), "r");
    vorn_check(f != nullptr && fscanf(f, "%u", &err) == 1);
    fclose(f);
    return err;
}

// A new key's put writes its value, its length and the map; a torn command in any of them (the board
// stays on) must not leave a put reported Ok that a restart forgets, nor one reported failed that a
// restart finds.
TEST(MatterKvsRestart, APutWithATornCommandSaysWhatARestartFinds) {
    TempFlashFile prepared;
    store_test_run(
        [] {
            kvs_start_platform();
            ASSERT_EQ(kvs_put("az", {9}), kOk);  // the map exists: the new key's save rewrites it
            vorn_delay_tick(3000);
        },
        prepared.path());
    TempFlashFile result;
    g_result_file = result.path();
    const uint32_t commands = store_test_count_commands(
        [] {
            kvs_start_platform();
            vorn_delay_tick(100);  // the cleanup thread's turn
            vorn_check(kvs_put("g/fidx", {1, 2, 3}) == kOk);
        },
        prepared.path());
    ASSERT_GE(commands, 3u);
    for (uint32_t torn = 0; torn < commands; ++torn) {
        SCOPED_TRACE(testing::Message() << "torn command " << torn + 1 << " of " << commands);
        TempFlashFile flash;
        prepared.copy_to(flash);
        static uint32_t s_torn;
        s_torn = torn;
        store_test_run(
            [] {
                kvs_start_platform();
                vorn_delay_tick(100);
                netproc_flash_tear(s_torn, 0, false);
                const uint32_t err = kvs_put("g/fidx", {1, 2, 3});
                write_result(err);
                uint32_t read_err = 1;
                const std::vector<uint8_t> got = kvs_get("g/fidx", 8, &read_err);
                EXPECT_EQ(read_err, err == kOk ? kOk : kNotFound);
                vorn_delay_tick(3000);  // past the map's save delay
            },
            flash.path());
        store_test_run(
            [] {
                const uint32_t put = read_result();
                kvs_start_platform();
                uint32_t err = 1;
                const std::vector<uint8_t> got = kvs_get("g/fidx", 8, &err);
                if (put == kOk) {
                    EXPECT_EQ(err, kOk);
                    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
                } else {
                    EXPECT_EQ(err, kNotFound);
                }
                EXPECT_EQ(kvs_get("az", 8, &err), (std::vector<uint8_t>{9}));
                // The store goes on: the key can be put again.
                EXPECT_EQ(kvs_put("g/fidx", {4}), kOk);
                EXPECT_EQ(kvs_get("g/fidx", 8, &err), (std::vector<uint8_t>{4}));
            },
            flash.path());
        if (testing::Test::HasFailure()) break;
    }
}

// The row of the thread named name, or none.
bool find_thread(const char* name, VornThreadListItem* found) {
    VornThreadList* list = vorn_thread_list_alloc();
    vorn_check(vorn_thread_enumerate(list));
    bool seen = false;
    for (size_t i = 0; i < vorn_thread_list_size(list); ++i) {
        VornThreadListItem* item = vorn_thread_list_get_at(list, i);
        if (strcmp(item->name, name) == 0) {
            *found = *item;
            seen = true;
        }
    }
    vorn_thread_list_free(list);
    return seen;
}

TEST(MatterKvsRestart, TheCleanupThreadRunsOnceAtTheLowestPriorityAndEnds) {
    store_test_run([] {
        static VornThreadListItem row;
        static bool seen = false;
        kvs_start_platform([] { seen = find_thread("KvsKeyMapCleanupTask", &row); });
        ASSERT_TRUE(seen);
        EXPECT_EQ(row.priority, 14u);
        // The kernel's figure may leave out a word of bookkeeping.
        EXPECT_GE(row.stack_size, 2040u);
        EXPECT_LE(row.stack_size, 2048u);
        vorn_delay_tick(100);
        EXPECT_FALSE(find_thread("KvsKeyMapCleanupTask", &row));
    });
}

// The cleanup thread starts in the store's start, before the platform start has made the stack
// lock: it waits for the lock instead of taking one that is not there.
TEST(MatterKvsRestart, TheCleanupWaitsForTheStackLock) {
    TempFlashFile flash;
    store_test_run(
        [] {
            kvs_start_platform();
            ASSERT_EQ(kvs_put("a", {1}), kOk);
            ASSERT_TRUE(nvm_delete(store_nvm(), kFirstSlot));
        },
        flash.path());
    store_test_run(
        [] {
            ASSERT_EQ(KeyValueStoreMgrImpl().Init().AsInteger(), 0u);
            vorn_delay_tick(500);  // the cleanup thread has run meanwhile
            EXPECT_EQ(saved_map()[0], 0x97CA);
            kvs_start_platform();
            vorn_delay_tick(100);
            EXPECT_EQ(saved_map()[0], 0);
        },
        flash.path());
}

// A workload of new keys, rewrites and deletes, some inside and some past the save delay; "a" and
// "aiph" share a hash and one starts the other.
struct Step {
    enum { Put, Delete, Wait } op;
    const char* key;
    std::vector<uint8_t> value;
};

std::vector<Step> workload() {
    std::vector<Step> steps;
    const char* keys[] = {"g/fidx", "az", "c2", "g/userlbl/1", "f/1/n", "g/gdc", "a", "aiph"};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 8; ++i) {
            const size_t length = 1 + (round * 7 + i * 13) % 90;
            steps.push_back({Step::Put, keys[i], std::vector<uint8_t>(length, uint8_t(round * 16 + i))});
        }
        steps.push_back({Step::Delete, keys[(round + 1) % 8], {}});
        steps.push_back({Step::Delete, keys[(round * 3 + 6) % 8], {}});
        steps.push_back({Step::Wait, nullptr, {}});
    }
    return steps;
}

using Model = std::map<std::string, std::vector<uint8_t>>;

void apply(const Step& s, Model* model) {
    if (s.op == Step::Put) (*model)[s.key] = s.value;
    if (s.op == Step::Delete) model->erase(s.key);
}

// The step a cut fell in: written to this file by the workload before each step, read by the check.
std::string g_step_file;

void write_step(int step) {
    FILE* f = fopen(g_step_file.c_str(), "w");
    vorn_check(f != nullptr);
    fprintf(f, "%d\n", step);
    fclose(f);
}

void run_workload() {
    write_step(-1);  // the start itself
    kvs_start_platform();
    const std::vector<Step> steps = workload();
    for (size_t i = 0; i < steps.size(); ++i) {
        write_step(int(i));
        const Step& s = steps[i];
        if (s.op == Step::Put) vorn_check(kvs_put(s.key, s.value) == kOk);
        if (s.op == Step::Delete) vorn_check(kvs_delete(s.key) == kOk);
        if (s.op == Step::Wait) vorn_delay_tick(2500);
    }
    vorn_delay_tick(2500);
}

void expect_model(const Model& model, const char* key, bool* matches) {
    uint32_t err = 1;
    const std::vector<uint8_t> got = kvs_get(key, 128, &err);
    const auto it = model.find(key);
    *matches = it == model.end() ? err == kNotFound : err == kOk && got == it->second;
}

TEST(MatterKvsPowerCut, EveryCommittedValueSurvivesACutAtAnyFlashCommand) {
    TempFlashFile prepared;
    store_test_run([] {}, prepared.path());
    TempFlashFile step_file;
    g_step_file = step_file.path();
    const uint32_t commands = store_test_count_commands(run_workload, prepared.path());
    ASSERT_GT(commands, 30u);
    const std::vector<Step> steps = workload();
    for (uint32_t at = 1; at <= commands; ++at) {
        SCOPED_TRACE(testing::Message() << "cut at command " << at << " of " << commands);
        TempFlashFile flash;
        prepared.copy_to(flash);
        if (!store_test_run_cut(run_workload, flash.path(), at)) continue;
        int cut_step = -1;
        FILE* f = fopen(step_file.path().c_str(), "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fscanf(f, "%d", &cut_step), 1);
        fclose(f);
        // Every step before the cut holds; the step the cut fell in holds or did not happen.
        Model before;
        for (int i = 0; i < cut_step; ++i) apply(steps[size_t(i)], &before);
        Model after = before;
        if (cut_step >= 0) apply(steps[size_t(cut_step)], &after);
        store_test_run(
            [&] {
                kvs_start_platform();
                for (const char* key : {"g/fidx", "az", "c2", "g/userlbl/1", "f/1/n", "g/gdc", "a", "aiph"}) {
                    bool old_value = false;
                    bool new_value = false;
                    expect_model(before, key, &old_value);
                    expect_model(after, key, &new_value);
                    EXPECT_TRUE(old_value || new_value) << key << " at step " << cut_step;
                }
                // And the store goes on working.
                EXPECT_EQ(kvs_put("after the cut", {1}), kOk);
                uint32_t err = 1;
                EXPECT_EQ(kvs_get("after the cut", 4, &err), (std::vector<uint8_t>{1}));
            },
            flash.path());
        if (testing::Test::HasFailure()) break;
    }
}

}  // namespace
