// The fabric table: persisted across restarts, delegates told after the
// count dropped, damaged records read as empty, and the factory reset.

#include <gtest/gtest.h>

#include <vector>

#include <app/server/Server.h>
#include <credentials/FabricTable.h>
#include <platform/ConfigurationManager.h>

#include "matter_app_fixture.h"
#include "matter_test_support.h"
#include "null_configuration_manager.h"

using namespace chip;

namespace {

// Checks how fabrics are added, removed, stored and reloaded, first on a bare FabricTable and then
// through the Server singleton. A MemoryStorage outlives the tables built over it, so a second
// table on the same storage plays the part of a restart. Recorder is the delegate that turns each
// callback into text with the index and the count at that moment, which lets one list comparison
// check order and count together. The damaged-record test writes bytes straight into the store,
// and the reset test adds a configuration manager that notes how many fabrics were left when it
// was called.
struct Recorder : public FabricTable::Delegate {
    // Runs while the fabric is still in the table, so the count includes it: removing one of two
    // records "count 2".
    void FabricWillBeRemoved(const FabricTable& table, FabricIndex index) override {
        events.push_back("will " + std::to_string(index) + " count " + std::to_string(table.FabricCount()));
    }
    // Runs once the fabric is gone, so removing one of two records "count 1". A delegate that asks
    // here whether any fabric is left gets the right answer.
    void OnFabricRemoved(const FabricTable& table, FabricIndex index) override {
        events.push_back("removed " + std::to_string(index) + " count " +
                         std::to_string(table.FabricCount()));
    }
    void OnFabricCommitted(const FabricTable& table, FabricIndex index) override {
        events.push_back("committed " + std::to_string(index) + " count " +
                         std::to_string(table.FabricCount()));
    }
    std::vector<std::string> events;
};

TEST(MatterFabricTable, FabricsSurviveARestartAndRemovalsComeAfterTheCountDropped) {
    matter_test_run([] {
        // Declared outside the inner block so that it outlives the first table.
        MemoryStorage storage;
        {
            FabricTable table;
            ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
            EXPECT_EQ(table.FabricCount(), 0);
            Recorder recorder;
            ASSERT_EQ(table.AddFabricDelegate(&recorder), CHIP_NO_ERROR);
            FabricIndex a = 0, b = 0;
            ASSERT_EQ(table.AddNewFabric(0xFFF1, 0x1111, 0x0A, &a), CHIP_NO_ERROR);
            ASSERT_EQ(table.AddNewFabric(0xFFF2, 0x2222, 0x0B, &b), CHIP_NO_ERROR);
            EXPECT_EQ(a, 1);
            EXPECT_EQ(b, 2);
            EXPECT_EQ(recorder.events,
                      (std::vector<std::string>{"committed 1 count 1", "committed 2 count 2"}));
        }
        // Restart: a new table over the same store.
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        ASSERT_EQ(table.FabricCount(), 2);
        const FabricInfo* second = table.FindFabricWithIndex(2);
        ASSERT_NE(second, nullptr);
        // Vendor, fabric and node ids all differ between the two fabrics, so a record read at the
        // wrong offset or swapped with its neighbour would show.
        EXPECT_EQ(second->GetVendorId(), 0xFFF2);
        EXPECT_EQ(second->GetFabricId(), 0x2222u);
        EXPECT_EQ(second->GetNodeId(), 0x0Bu);

        Recorder recorder;
        table.AddFabricDelegate(&recorder);
        // An unknown index is refused before any delegate is told: the event list below starts
        // with fabric 1.
        EXPECT_EQ(table.Delete(7), CHIP_ERROR_INVALID_ARGUMENT);
        ASSERT_EQ(table.Delete(1), CHIP_NO_ERROR);
        // A new fabric takes a fresh index, not the one just freed.
        FabricIndex c = 0;
        ASSERT_EQ(table.AddNewFabric(0xFFF1, 0x3333, 0x0C, &c), CHIP_NO_ERROR);
        // Indexes 1 and 2 were handed out before the restart, so 3 shows that the next index is
        // stored with the fabrics and not worked out from the ones present.
        EXPECT_EQ(c, 3);
        // Works from the last entry to the first: the table holds 2 and 3 here, so 3 goes first
        // with the count falling from 2 to 1, then 2 with it falling to 0.
        table.DeleteAllFabrics();
        EXPECT_EQ(recorder.events,
                  (std::vector<std::string>{"will 1 count 2", "removed 1 count 1", "committed 3 count 2",
                                            "will 3 count 2", "removed 3 count 1", "will 2 count 1",
                                            "removed 2 count 0"}));
        // A third table over the same store shows that the deletions were written too, not just
        // applied in memory.
        FabricTable after;
        ASSERT_EQ(after.Init(&storage), CHIP_NO_ERROR);
        EXPECT_EQ(after.FabricCount(), 0);
    });
}

TEST(MatterFabricTable, AFailedStoreLeavesTheTableAsStored) {
    matter_test_run([] {
        MemoryStorage storage;
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        FabricIndex index = 0;
        ASSERT_EQ(table.AddNewFabric(1, 2, 3, &index), CHIP_NO_ERROR);
        // From here on each write fails, so an add or a delete has to leave the one stored fabric
        // in place rather than let memory and store drift apart.
        storage.fail_writes = true;
        EXPECT_EQ(table.AddNewFabric(1, 5, 6, nullptr), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        EXPECT_EQ(table.Delete(index), CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        EXPECT_EQ(table.FabricCount(), 1);
        EXPECT_NE(table.FindFabricWithIndex(index), nullptr);
    });
}

TEST(MatterFabricTable, FullTableRefusesAnotherFabric) {
    matter_test_run([] {
        MemoryStorage storage;
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        for (unsigned i = 0; i < FabricTable::kMaxFabrics; i++) {
            // The fabric ids differ on each pass, so the refusal after the loop is about space and
            // not about a duplicate.
            ASSERT_EQ(table.AddNewFabric(1, i, i, nullptr), CHIP_NO_ERROR);
        }
        EXPECT_EQ(table.AddNewFabric(1, 99, 99, nullptr), CHIP_ERROR_NO_MEMORY);
        FabricTable again;
        ASSERT_EQ(again.Init(&storage), CHIP_NO_ERROR);
        // The refused fabric must not have reached the store: a reload finds exactly the maximum.
        EXPECT_EQ(again.FabricCount(), FabricTable::kMaxFabrics);
    });
}

TEST(MatterFabricTable, DamagedRecordsReadAsAnEmptyTable) {
    // version, next index, count, then 19 bytes per fabric (index, vendor u16, fabric id u64, node id u64).
    std::vector<uint8_t> good = {1, 2, 1, 1, 0xF1, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
    };
    // Apart from the short header, each record is a copy of good with a single fault, built by a
    // lambda called on the spot.
    std::vector<Case> cases = {
        {"short header", {1, 2}},
        {"wrong version",
         [&] {
             auto r = good;
             r[0] = 2;
             return r;
         }()},
        {"count beyond the bytes",
         [&] {
             auto r = good;
             // Two fabrics would need 3 + 2 * 19 = 41 bytes, but the record has 22.
             r[2] = 2;
             return r;
         }()},
        {"count above the maximum",
         [&] {
             auto r = good;
             r[2] = 17;
             return r;
         }()},
        {"index zero",
         [&] {
             auto r = good;
             r[3] = 0;
             return r;
         }()},
        {"index 255",
         [&] {
             auto r = good;
             r[3] = 255;
             return r;
         }()},
        {"next index zero",
         [&] {
             auto r = good;
             r[1] = 0;
             return r;
         }()},
        {"trailing byte",
         [&] {
             auto r = good;
             // 23 bytes where a count of 1 calls for exactly 22, so surplus bytes count as damage
             // as well.
             r.push_back(0);
             return r;
         }()},
        {"repeated index",
         [&] {
             auto r = good;
             r[2] = 2;
             // Appends the same 19 bytes again, giving 41 bytes for a count of 2. The length is
             // right, so the duplicate index is the one thing wrong. The source range comes from
             // good because a vector may not insert a range of its own elements.
             r.insert(r.end(), good.begin() + 3, good.end());
             return r;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        matter_test_run([&] {
            MemoryStorage storage;
            storage.values[FabricTable::kStorageKey] = c.record;
            FabricTable table;
            // Damage is not an error to the caller: Init succeeds and the table starts empty, so a
            // device with a bad record can still start.
            ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
            EXPECT_EQ(table.FabricCount(), 0);
            // The next change rewrites a sound record.
            ASSERT_EQ(table.AddNewFabric(1, 2, 3, nullptr), CHIP_NO_ERROR);
            FabricTable again;
            ASSERT_EQ(again.Init(&storage), CHIP_NO_ERROR);
            EXPECT_EQ(again.FabricCount(), 1);
        });
    }
    // The control case: the unmodified record loads, which shows that the cases above fail because
    // of their damage and not because the layout is wrong.
    matter_test_run([&] {
        MemoryStorage storage;
        storage.values[FabricTable::kStorageKey] = good;
        FabricTable table;
        ASSERT_EQ(table.Init(&storage), CHIP_NO_ERROR);
        EXPECT_EQ(table.FabricCount(), 1);
        ASSERT_NE(table.FindFabricWithIndex(1), nullptr);
        EXPECT_EQ(table.FindFabricWithIndex(1)->GetFabricId(), 1u);
        EXPECT_EQ(table.FindFabricWithIndex(1)->GetNodeId(), 2u);
    });
}

// The generic answers over a store that takes nothing; only the reset is recorded.
class ResetRecorder : public NullConfigurationManager {
public:
    CHIP_ERROR InitiateFactoryReset() override {
        // The count is taken inside the call, as this is the moment that shows whether the fabrics
        // went before the configuration.
        fabrics_at_reset = static_cast<int>(Server::GetInstance().GetFabricTable().FabricCount());
        resets++;
        return CHIP_NO_ERROR;
    }
    int resets = 0;
    // -1 can't be a fabric count, so a reset that never came is distinct from one that found 0
    // fabrics.
    int fabrics_at_reset = -1;
};

TEST(MatterServer, FactoryResetDeletesEveryFabricThenResetsTheConfiguration) {
    matter_test_run([] {
        app_test_board_start();
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        // Static because the server and the platform are singletons that are handed pointers to
        // these objects, which must not go away with this function's locals.
        static MemoryStorage storage;
        static ResetRecorder config;
        static Recorder recorder;
        DeviceLayer::SetConfigurationMgr(&config);
        ServerInitParams params;
        params.persistentStorageDelegate = &storage;
        on_matter_thread([&] {
            ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
            // A second Init on a running server is refused even with the same parameters.
            EXPECT_EQ(Server::GetInstance().Init(params), CHIP_ERROR_INCORRECT_STATE);
            FabricTable& table = Server::GetInstance().GetFabricTable();
            table.AddFabricDelegate(&recorder);
            ASSERT_EQ(table.AddNewFabric(1, 1, 1, nullptr), CHIP_NO_ERROR);
            ASSERT_EQ(table.AddNewFabric(1, 2, 2, nullptr), CHIP_NO_ERROR);
            // Drops the two commit events so that the list below covers the reset alone.
            recorder.events.clear();
        });
        // Called from the test's thread, it leaves the work to the Matter thread; the empty task
        // after it waits until that work is done.
        Server::GetInstance().ScheduleFactoryReset();
        on_matter_thread([] {});
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"will 2 count 2", "removed 2 count 1",
                                                             "will 1 count 1", "removed 1 count 0"}));
        EXPECT_EQ(config.resets, 1);
        EXPECT_EQ(config.fabrics_at_reset, 0);
        FabricTable after;
        ASSERT_EQ(after.Init(&storage), CHIP_NO_ERROR);
        EXPECT_EQ(after.FabricCount(), 0);
    });
}

TEST(MatterServer, InitWithoutStorageIsRefused) {
    matter_test_run([] {
        // Left at its defaults, so no storage is set. Init refuses before anything is started,
        // which is why this test needs no Matter thread. The two port numbers checked below are
        // defaults as well.
        ServerInitParams params;
        EXPECT_EQ(Server::GetInstance().Init(params), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_FALSE(Server::GetInstance().IsInitialized());
        EXPECT_EQ(params.operationalServicePort, 5540);
        EXPECT_EQ(params.userDirectedCommissioningPort, 5550);
    });
}

}  // namespace
