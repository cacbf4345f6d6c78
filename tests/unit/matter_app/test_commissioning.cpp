// The commissioning window in stepped time, the passcode session against the
// stored verifier, the fail-safe and commissioning complete.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel.h"

#include <app/server/Server.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/PlatformManager.h>

#include "matter_app_fixture.h"
#include "matter_test_support.h"

using namespace chip;
using System::Clock::Seconds16;

namespace {

// Runs the server's commissioning path on a real Matter thread while the kernel's tick is stepped
// by hand. Each test builds a ServerFixture, which starts the board, the thread and the server in
// that order, then opens a window, runs a passcode session and arms or completes the fail-safe.
// Server calls go through on_matter_thread, which returns after its lambda has run, so results can
// be captured by reference. Platform events reach record_event and gather as text in g_events,
// which the tests compare as whole lists, so an extra event fails a test just as a missing one
// does.
std::vector<std::string> g_events;

// Only the two event types with a payload worth checking get it printed; other types leave just
// their number, so an unexpected event still shows up in a list comparison.
void record_event(const DeviceLayer::ChipDeviceEvent* event, intptr_t) {
    char text[48];
    if (event->Type == DeviceLayer::DeviceEventType::kSecureSessionEstablished) {
        snprintf(text, sizeof text, "0x8018 type %u", event->SecureSessionEstablished.SecureSessionType);
    } else if (event->Type == DeviceLayer::DeviceEventType::kCommissioningComplete) {
        snprintf(text, sizeof text, "0x800F fabric %u", event->CommissioningComplete.fabricIndex);
    } else {
        snprintf(text, sizeof text, "0x%04X", event->Type);
    }
    g_events.push_back(text);
}

/** A running stack with the server up on in-memory storage and the test providers. */
struct ServerFixture {
    MemoryStorage storage;
    TestCommissionableData commissionable;
    TestDeviceInstanceInfo instance;
    // Members are initialized in the order they are declared, so the comma expression starts the
    // board before matter is constructed; the bool exists only to hang that call on. Moving this
    // line below matter would start the stack before its random source is ready.
    bool board = (app_test_board_start(), true);
    // Declared last, so it is destroyed first, while the storage and the providers handed to the
    // stack still exist.
    MatterThread matter;

    ServerFixture() {
        EXPECT_EQ(matter.init_result(), CHIP_NO_ERROR);
        DeviceLayer::SetCommissionableDataProvider(&commissionable);
        DeviceLayer::SetDeviceInstanceInfoProvider(&instance);
        // Init and the handler registration share one task on the Matter thread, so the recorder
        // is in place before a test can cause an event.
        on_matter_thread([this] {
            ServerInitParams params;
            params.persistentStorageDelegate = &storage;
            EXPECT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
            EXPECT_EQ(DeviceLayer::PlatformMgr().AddEventHandler(record_event, 0), CHIP_NO_ERROR);
        });
    }
    CommissioningWindowManager& window() {
        return Server::GetInstance().GetCommissioningWindowManager();
    }
    // The default of 900 s is the longest timeout the window accepts; 901 is refused below.
    CHIP_ERROR open(uint16_t seconds = 900) {
        CHIP_ERROR err;
        // err has no initial value: it is set inside the lambda, which has finished by the time
        // the call returns.
        on_matter_thread([&] { err = window().OpenBasicCommissioningWindow(Seconds16(seconds)); });
        return err;
    }
    bool is_open() {
        bool open = false;
        on_matter_thread([&] { open = window().IsCommissioningWindowOpen(); });
        return open;
    }
};

TEST(MatterCommissioningWindow, OpensFor900SecondsAndRefusesASecondOpening) {
    matter_test_run([] {
        ServerFixture f;
        EXPECT_FALSE(f.is_open());
        // Taken before the opening, so the real deadline is at t0 + 900000 ticks or slightly
        // later, with one tick per millisecond.
        const uint32_t t0 = vorn_get_tick();
        ASSERT_EQ(f.open(), CHIP_NO_ERROR);
        EXPECT_TRUE(f.is_open());
        // The refused second call must not disturb the first window, whose original deadline is
        // checked next.
        EXPECT_EQ(f.open(), CHIP_ERROR_INCORRECT_STATE);
        on_matter_thread([&] { EXPECT_EQ(f.window().GetDiscriminator(), 3840); });
        // Subtracting the current tick takes off time already spent, so the check lands at t0 +
        // 899000, one second before the deadline, rather than drifting with the calls above.
        vorn_delay_tick(t0 + 899 * 1000 - vorn_get_tick());
        EXPECT_TRUE(f.is_open());
        // Moves on to about t0 + 900005; the 5 extra ticks leave room for the timer to run on the
        // Matter thread.
        vorn_delay_tick(1000 + 5);
        EXPECT_FALSE(f.is_open());
        // Closed by time, it opens again.
        EXPECT_EQ(f.open(), CHIP_NO_ERROR);
    });
}

TEST(MatterCommissioningWindow, RefusesTimeoutsOutsideTheRangeAndUnusableSetupData) {
    struct Case {
        const char* what;
        uint16_t seconds;
        // Applied to a fresh provider after the server is up; the captureless lambdas in the table
        // convert to this plain function pointer.
        void (*spoil)(TestCommissionableData&);
        CHIP_ERROR expected;
    };
    // The values sit right at the limits: 179 and 901 are one second outside 180 to 900, 999 is
    // one below the fixture's 1000 iterations, and 0x1000 (4096) is one above the 12-bit maximum
    // of 4095. A provider's own error is passed on unchanged, while bad data it returns
    // successfully becomes an integrity failure.
    const Case cases[] = {
        {"below 180 s", 179, [](TestCommissionableData&) {}, CHIP_ERROR_INVALID_ARGUMENT},
        {"above 900 s", 901, [](TestCommissionableData&) {}, CHIP_ERROR_INVALID_ARGUMENT},
        {"provider fails", 900, [](TestCommissionableData& d) { d.fail = 0xA0; },
         CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND},
        {"short verifier", 900, [](TestCommissionableData& d) { d.verifier.pop_back(); },
         CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"short salt", 900, [](TestCommissionableData& d) { d.salt = "short"; },
         CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"too few iterations", 900, [](TestCommissionableData& d) { d.iterations = 999; },
         CHIP_ERROR_INTEGRITY_CHECK_FAILED},
        {"discriminator above 12 bits", 900, [](TestCommissionableData& d) { d.discriminator = 0x1000; },
         CHIP_ERROR_INTEGRITY_CHECK_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        matter_test_run([&] {
            ServerFixture f;
            // The server has already initialized with sound data, so the refusal has to come from
            // the opening itself, which reads the provider anew.
            c.spoil(f.commissionable);
            EXPECT_EQ(f.open(c.seconds), c.expected);
            EXPECT_FALSE(f.is_open());
        });
    }
}

TEST(MatterPase, TheRightPasscodeEstablishesASessionAndAWrongOneFails) {
    matter_test_run([] {
        ServerFixture f;
        CHIP_ERROR err;
        on_matter_thread([&] { err = run_pase(20202021); });
        EXPECT_EQ(err, CHIP_ERROR_INCORRECT_STATE);  // no window open
        ASSERT_EQ(f.open(), CHIP_NO_ERROR);
        // One off from the right passcode, so the session gets as far as the key confirmation and
        // fails there.
        on_matter_thread([&] { err = run_pase(20202022); });
        EXPECT_EQ(err, CHIP_ERROR_INTERNAL);
        // An empty task works as a barrier: events queued by the previous call are handled before
        // it returns, so the check on g_events doesn't race with the dispatch.
        on_matter_thread([] {});
        EXPECT_TRUE(g_events.empty());
        EXPECT_TRUE(f.is_open());  // another try is allowed
        on_matter_thread([&] { err = run_pase(20202021); });
        EXPECT_EQ(err, CHIP_NO_ERROR);
        on_matter_thread([] {});
        EXPECT_EQ(g_events, std::vector<std::string>{"0x8018 type 1"});
        // Success closes the window, although its 900 s have not run out.
        EXPECT_FALSE(f.is_open());
        on_matter_thread([&] { EXPECT_TRUE(f.window().IsPaseSessionActive()); });
        // A window cannot open over an active session.
        EXPECT_EQ(f.open(), CHIP_ERROR_INCORRECT_STATE);
    });
}

TEST(MatterFailSafe, ExpiresAtItsTimeAndCompleteAddsAFabric) {
    matter_test_run([] {
        ServerFixture f;
        Server& server = Server::GetInstance();
        ASSERT_EQ(f.open(), CHIP_NO_ERROR);
        CHIP_ERROR err;
        on_matter_thread([&] { err = run_pase(20202021); });
        ASSERT_EQ(err, CHIP_NO_ERROR);
        on_matter_thread([&] {
            // Without an armed fail-safe there is nothing to complete.
            EXPECT_EQ(server.CompleteCommissioning(1, 2, 3, nullptr), CHIP_ERROR_INCORRECT_STATE);
            EXPECT_EQ(server.GetFailSafeContext().ArmFailSafe(0, Seconds16(60)), CHIP_NO_ERROR);
        });
        // Read after arming, so the deadline is no later than armed + 60000. The check at 59 s
        // therefore falls before it and the one at 60 s plus 5 ticks after it.
        const uint32_t armed = vorn_get_tick();
        vorn_delay_tick(59 * 1000);
        on_matter_thread([&] { EXPECT_TRUE(server.GetFailSafeContext().IsFailSafeArmed()); });
        vorn_delay_tick(armed + 60 * 1000 + 5 - vorn_get_tick());
        on_matter_thread([&] { EXPECT_FALSE(server.GetFailSafeContext().IsFailSafeArmed()); });
        // The expiry reaches the recorder as a bare type number, 0x8010, after the event of the
        // session it ends.
        EXPECT_EQ(g_events, (std::vector<std::string>{"0x8018 type 1", "0x8010"}));
        // The session ended with the fail-safe: commissioning starts over.
        on_matter_thread([&] {
            EXPECT_FALSE(f.window().IsPaseSessionActive());
            EXPECT_EQ(server.CompleteCommissioning(1, 2, 3, nullptr), CHIP_ERROR_INCORRECT_STATE);
        });
        ASSERT_EQ(f.open(), CHIP_NO_ERROR);
        on_matter_thread([&] { err = run_pase(20202021); });
        ASSERT_EQ(err, CHIP_NO_ERROR);

        // Drops the events of the first round and of the second session, so the lists below hold
        // nothing but what completion causes.
        g_events.clear();
        FabricIndex index = 0;
        on_matter_thread([&] {
            // Arming and completing in one task leaves no time for the fail-safe to run out in
            // between.
            EXPECT_EQ(server.GetFailSafeContext().ArmFailSafe(0, Seconds16(60)), CHIP_NO_ERROR);
            EXPECT_EQ(server.CompleteCommissioning(0xFFF1, 0x10, 0x20, &index), CHIP_NO_ERROR);
            EXPECT_FALSE(server.GetFailSafeContext().IsFailSafeArmed());
            EXPECT_FALSE(f.window().IsPaseSessionActive());
            EXPECT_EQ(server.GetFabricTable().FabricCount(), 1);
        });
        on_matter_thread([] {});
        // The first fabric gets index 1; the 0 set above would show that the output was never
        // written.
        EXPECT_EQ(index, 1);
        EXPECT_EQ(g_events, std::vector<std::string>{"0x800F fabric 1"});
        // Disarmed by completion: the old deadline passes quietly.
        vorn_delay_tick(61 * 1000);
        EXPECT_EQ(g_events, std::vector<std::string>{"0x800F fabric 1"});
    });
}

}  // namespace
