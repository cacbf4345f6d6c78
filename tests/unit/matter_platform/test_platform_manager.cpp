// The platform manager: the start in order, the event queue and dispatch,
// the stack lock, the event loop and its deadline, the operational hours.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kernel.h"
#include "mutex.h"

#include <platform/PlatformManager.h>
#include <system/SystemLayer.h>

#include "matter_test_support.h"

using namespace chip;
using namespace chip::DeviceLayer;

namespace {

// Drives the platform manager through start-up, event dispatch, a full queue, the event loop, the
// stack lock and the hourly counter. Most tests create a MatterThread inside matter_test_run,
// check its init result, and then post from the test's own thread or from extra threads. An empty
// on_matter_thread call is used as a barrier: results are read only after it returns. Start-up is
// steered through g_fake_errors and observed through g_fake_calls, and callbacks leave their
// traces in globals that the test compares afterwards.
ChipDeviceEvent make_event(uint16_t type) {
    ChipDeviceEvent event;
    // Clears the payload as well as the type, so no indeterminate bytes are posted with the event.
    memset(&event, 0, sizeof event);
    event.Type = type;
    return event;
}

bool log_has(const char* text) {
    return vorn_test_log().find(text) != std::string::npos;
}

// ---------------------------------------------------------------- start-up

struct StartCase {
    const char* name;
    // Errors the fakes are to return; a field left at zero lets its step succeed.
    FakeErrors errors;
    bool system_layer_already_up;
    uint32_t result;
    // Steps expected to be reached, in order and including the one that fails. The system layer is
    // real and leaves no entry here.
    const char* calls;
    const char* log_line;  // null: none expected
};

// Each row starts the stack in a run of its own. With config set to 0x201, for example, the calls
// end at "config", udp and connectivity are not reached, 0x201 comes back as the result, and the
// log shows it in hex as 201.
TEST(MatterPlatformStart, StepsRunInOrderAndTheFirstFailureIsReturned) {
    const char* all = "kvs rng_hook drbg config udp connectivity";
    std::vector<StartCase> cases = {
        {"all succeed", {}, false, 0, all, nullptr},
        {"key-value store", {.kvs = 0xAC}, false, 0xAC, "kvs", nullptr},
        {"entropy",
         {.drbg = 0xAC},
         false,
         0xAC,
         "kvs rng_hook drbg",
         "Entropy initialization failed: ac\r\n"},
        {"system layer", {}, true, 0x03, "kvs rng_hook drbg", "SystemLayer initialization failed: 3\r\n"},
        {"configuration manager",
         {.config = 0x201},
         false,
         0x201,
         "kvs rng_hook drbg config",
         "Configuration Manager initialization failed: 201\r\n"},
        {"udp",
         {.udp = 0x03},
         false,
         0x03,
         "kvs rng_hook drbg config udp",
         "UDP initialization failed: 3\r\n"},
        {"connectivity manager",
         {.connectivity = 0x2F},
         false,
         0x2F,
         all,
         "Connectivity Manager initialization failed: 2f\r\n"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        matter_test_run([&] {
            // Has to be set before the MatterThread exists, as the start it reports through
            // init_result already uses the fakes.
            g_fake_errors = c.errors;
            // The system layer has no fake to fail, so it is initialised in advance. The start's
            // own Init is then refused with the incorrect-state error, 0x03.
            if (c.system_layer_already_up) {
                ASSERT_EQ(SystemLayer().Init(), CHIP_NO_ERROR);
            }
            MatterThread matter;
            EXPECT_EQ(matter.init_result().AsInteger(), c.result);
            EXPECT_EQ(g_fake_calls, c.calls);
            // A null log_line only skips the check; it does not demand that the log be empty.
            if (c.log_line != nullptr) {
                EXPECT_TRUE(log_has(c.log_line)) << vorn_test_log();
            }
        });
    }
}

TEST(MatterPlatformStart, ASuccessfulStartArmsTheHourlyTimerAndRunsOnce) {
    matter_test_run([] {
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        EXPECT_TRUE(SystemLayer().IsInitialized());
        with_stack_lock([] {
            EXPECT_TRUE(SystemLayer().IsTimerActive(PlatformManagerImpl::UpdateOperationalHours, nullptr));
            uint32_t left =
                SystemLayer().GetRemainingTime(PlatformManagerImpl::UpdateOperationalHours, nullptr).count();
            // The timer was armed during the start, so a few milliseconds may already have passed;
            // up to 5 are allowed.
            EXPECT_LE(left, 3600000u);
            EXPECT_GE(left, 3600000u - 5);
        });
        // With the record cleared, any step repeated by the second InitChipStack would show up. It
        // must report success and run none.
        g_fake_calls.clear();
        EXPECT_EQ(PlatformMgr().InitChipStack(), CHIP_NO_ERROR);
        EXPECT_EQ(g_fake_calls, "");
    });
}

TEST(MatterPlatformStart, TheRandomSourceHookFillsUnderItsMutex) {
    matter_test_run([] {
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        uint8_t bytes[4] = {};
        // Returns the number of bytes filled, here 4, and 0 when the random source fails, as the
        // last check shows.
        EXPECT_EQ(PlatformManagerImpl::uECC_RNG_Function(bytes, sizeof bytes), 4);
        EXPECT_EQ(bytes[0], 0xA5);
        // No owner after the call means that the function released the mutex again.
        EXPECT_EQ(vorn_mutex_get_owner(PlatformManagerImpl::rngMutexHandle), nullptr);
        g_fake_errors.drbg = 0xAC;
        EXPECT_EQ(PlatformManagerImpl::uECC_RNG_Function(bytes, sizeof bytes), 0);
    });
}

// ---------------------------------------------------------------- dispatch

std::string g_dispatched;

// Appends its letter, the registration argument and the event type as four hex digits, for example
// " A1:8000". The argument tells apart two registrations of the same function.
void handler_a(const ChipDeviceEvent* event, intptr_t arg) {
    char text[32];
    snprintf(text, sizeof text, " A%d:%04X", static_cast<int>(arg), event->Type);
    g_dispatched += text;
}

void handler_b(const ChipDeviceEvent* event, intptr_t arg) {
    char text[32];
    snprintf(text, sizeof text, " B%d:%04X", static_cast<int>(arg), event->Type);
    g_dispatched += text;
}

void work_note(intptr_t arg) {
    char text[16];
    snprintf(text, sizeof text, " W%d", static_cast<int>(arg));
    g_dispatched += text;
}

// Handlers are registered as A1, B1, A2 and called newest first, so one public event gives A2, B1,
// A1. Work items run at their place in the queue, between the events posted around them.
TEST(MatterPlatformDispatch, EventsInOrderNewestHandlerFirstPublicOnesOnly) {
    matter_test_run([] {
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        EXPECT_EQ(PlatformMgr().AddEventHandler(handler_a, 1), CHIP_NO_ERROR);
        EXPECT_EQ(PlatformMgr().AddEventHandler(handler_b, 1), CHIP_NO_ERROR);
        EXPECT_EQ(PlatformMgr().AddEventHandler(handler_a, 1), CHIP_NO_ERROR);  // already there: once
        // A registration is the pair of function and argument, so the same function with argument
        // 2 is a second entry.
        EXPECT_EQ(PlatformMgr().AddEventHandler(handler_a, 2), CHIP_NO_ERROR);

        // Queued while the loop holds the lock, so all of it is dispatched in one go, in order.
        with_stack_lock([] {
            // This thread holds the stack lock for the whole block, so the loop cannot dispatch
            // anything until all six items are queued.
            ChipDeviceEvent wifi = make_event(DeviceEventType::kWiFiConnectivityChange);
            // This type lies outside the 0x8000 range of the public events, so the handlers must
            // not see it although the device layer does.
            ChipDeviceEvent internal = make_event(0x0100);
            ChipDeviceEvent noop = make_event(DeviceEventType::kNoOp);
            ChipDeviceEvent dnssd = make_event(DeviceEventType::kDnssdRestartNeeded);
            EXPECT_EQ(PlatformMgr().PostEvent(&wifi), CHIP_NO_ERROR);
            EXPECT_EQ(PlatformMgr().ScheduleWork(work_note, 1), CHIP_NO_ERROR);
            EXPECT_EQ(PlatformMgr().PostEvent(&internal), CHIP_NO_ERROR);
            EXPECT_EQ(PlatformMgr().PostEvent(&noop), CHIP_NO_ERROR);
            EXPECT_EQ(PlatformMgr().PostEvent(&dnssd), CHIP_NO_ERROR);
            EXPECT_EQ(PlatformMgr().ScheduleWork(work_note, 2), CHIP_NO_ERROR);
        });
        on_matter_thread([] {});
        EXPECT_EQ(g_dispatched, " A2:8000 B1:8000 A1:8000 W1 A2:8013 B1:8013 A1:8013 W2");
        // The device layer sees every event that is not work, public or not; the no-op not at all.
        EXPECT_EQ(g_fake_platform_events, "0x8000 0x0100 0x8013");

        g_dispatched.clear();
        // Removal matches function and argument together: A1 goes, A2 stays and is called below.
        PlatformMgr().RemoveEventHandler(handler_a, 1);
        ChipDeviceEvent again = make_event(DeviceEventType::kCommissioningComplete);
        PlatformMgr().PostEventOrDie(&again);
        on_matter_thread([] {});
        EXPECT_EQ(g_dispatched, " A2:800F B1:800F");
    });
}

struct Poster {
    int id;
    std::vector<int>* seen;
};

std::vector<int> g_work_seen;
// Starts true and is only ever cleared, so a single work item run on the wrong thread or without
// the lock is enough to fail the test.
bool g_work_on_loop_thread = true;
// Set before the first post, because record_work compares the current thread with it.
VornThread* g_loop_thread = nullptr;

void record_work(intptr_t arg) {
    g_work_seen.push_back(static_cast<int>(arg));
    if (vorn_thread_get_current() != g_loop_thread || !PlatformMgr().IsChipStackLockedByCurrentThread()) {
        g_work_on_loop_thread = false;
    }
}

// Three posters queue 20 items each. The order between posters is left open, but each poster's own
// numbers must arrive in sequence. The 60 items fit in the queue of 64 even if the loop drains
// none of them meanwhile.
TEST(MatterPlatformDispatch, WorkFromOtherThreadsRunsOnTheMatterThreadInPostOrder) {
    matter_test_run([] {
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        g_loop_thread = matter.thread();
        {
            // Higher and lower than the Matter thread; each posts its own numbered sequence.
            TestThread high("High", 17, [] {
                for (int i = 0; i < 20; i++) {
                    EXPECT_EQ(PlatformMgr().ScheduleWork(record_work, 100 + i), CHIP_NO_ERROR);
                    // Pauses after every fifth post (i = 4, 9, 14, 19), giving the other threads a
                    // chance to run between the batches.
                    if (i % 5 == 4) vorn_delay_tick(1);
                }
            });
            TestThread low("Low", 15, [] {
                for (int i = 0; i < 20; i++)
                    EXPECT_EQ(PlatformMgr().ScheduleWork(record_work, 200 + i), CHIP_NO_ERROR);
            });
            for (int i = 0; i < 20; i++)
                EXPECT_EQ(PlatformMgr().ScheduleWork(record_work, 300 + i), CHIP_NO_ERROR);
        }
        on_matter_thread([] {});
        ASSERT_EQ(g_work_seen.size(), 60u);
        EXPECT_TRUE(g_work_on_loop_thread);
        // Next expected value for each poster, indexed by the hundreds digit; slot 0 only pads the
        // array. A value of 205 belongs to poster 2 and must equal next[2], which then becomes
        // 206.
        int next[4] = {0, 100, 200, 300};
        for (int value : g_work_seen) {
            int poster = value / 100;
            EXPECT_EQ(value, next[poster]) << "out of order for poster " << poster;
            // Continues from the value actually seen, so one gap does not make each later item of
            // that poster fail too.
            next[poster] = value + 1;
        }
    });
}

// ---------------------------------------------------------------- queue and loop

TEST(MatterPlatformQueue, AFullQueueRefusesAfterOneTickWithALoggedError) {
    matter_test_run([] {
        // Started, but no loop drains the queue.
        TestThread start("MatterSrv", 16, [] { EXPECT_EQ(PlatformMgr().InitChipStack(), CHIP_NO_ERROR); });
        while (!start.done()) vorn_delay_tick(1);
        ChipDeviceEvent noop = make_event(DeviceEventType::kNoOp);
        // Exactly 64 posts fit; the next one is refused.
        for (int i = 0; i < 64; i++) ASSERT_EQ(PlatformMgr().PostEvent(&noop), CHIP_NO_ERROR) << i;
        uint32_t before = vorn_get_tick();
        EXPECT_EQ(PlatformMgr().PostEvent(&noop).AsInteger(), 0x01FFFFFEu);
        // The post waits one tick for room before it gives up.
        EXPECT_EQ(vorn_get_tick() - before, 1u);
        EXPECT_TRUE(
            log_has("[E][Matter] \x1b[0m\b[DL] Failed to post event to CHIP Platform event queue\r\n"))
            << vorn_test_log();
        // Scheduling work uses the same queue, so it fails with the same error. It also logs a
        // line of its own, in hex without the leading zero.
        EXPECT_EQ(PlatformMgr().ScheduleWork(work_note, 0).AsInteger(), 0x01FFFFFEu);
        EXPECT_TRUE(log_has("\b[DL] Failed to schedule work: 1fffffe\r\n")) << vorn_test_log();
        EXPECT_EQ(PlatformMgr().ScheduleBackgroundWork(work_note, 0).AsInteger(), 0x01FFFFFEu);
        EXPECT_TRUE(log_has("\b[DL] Failed to schedule background work: 1fffffe\r\n")) << vorn_test_log();
    });
}

TEST(MatterPlatformQueue, PostingBeforeTheStartIsAnInternalError) {
    matter_test_run([] {
        ChipDeviceEvent noop = make_event(DeviceEventType::kNoOp);
        // Nothing has been started in this run, so the post fails at once and does not wait for
        // room as it does on a full queue.
        EXPECT_EQ(PlatformMgr().PostEvent(&noop), CHIP_ERROR_INTERNAL);
    });
}

TEST(MatterPlatformQueue, PostOrDieOnAFullQueueStopsTheSystem) {
    std::string log;
    EXPECT_TRUE(matter_test_crashed_with(
        [] {
            TestThread start("MatterSrv", 16, [] { PlatformMgr().InitChipStack(); });
            while (!start.done()) vorn_delay_tick(1);
            // The abort message prints the event type in decimal: 0x8013 is 32787.
            ChipDeviceEvent event = make_event(DeviceEventType::kDnssdRestartNeeded);
            for (int i = 0; i < 64; i++) PlatformMgr().PostEvent(&event);
            PlatformMgr().PostEventOrDie(&event);
        },
        {"Failed to post event 32787", "AbortHandler"}, &log))
        << log;
}

TEST(MatterPlatformLoop, ASecondLoopIsRefused) {
    matter_test_run([] {
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        // Called from the test's thread while the Matter thread is already in its loop.
        PlatformMgr().RunEventLoop();  // returns at once
        EXPECT_TRUE(log_has(
            "[E][Matter] \x1b[0m\b[DL] Error trying to run the event loop while it is already running\r\n"))
            << vorn_test_log();
        // The refused call must not leave its caller holding the stack lock.
        EXPECT_FALSE(PlatformMgr().IsChipStackLockedByCurrentThread());
        // The first loop still serves.
        on_matter_thread([] {});
    });
}

// Zero means that the timer has not fired yet; the test polls for a change.
uint32_t g_fired_tick = 0;
void note_tick(System::Layer*, void*) {
    g_fired_tick = vorn_get_tick();
}

TEST(MatterPlatformLoop, ATimerStartedFromAnotherThreadWakesTheWaitingLoop) {
    matter_test_run([] {
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        // The hourly timer is the only deadline: the loop waits for an hour.
        vorn_delay_tick(10);
        uint32_t start = 0;
        with_stack_lock([&] {
            // Read under the lock right before StartTimer, so the difference below is the timer's
            // own delay. Polling in steps of 10 does not blur it, since the callback records the
            // tick itself.
            start = vorn_get_tick();
            EXPECT_EQ(SystemLayer().StartTimer(System::Clock::Milliseconds32(250), note_tick, nullptr),
                      CHIP_NO_ERROR);
        });
        while (g_fired_tick == 0) vorn_delay_tick(10);
        EXPECT_EQ(g_fired_tick - start, 250u);
    });
}

// ---------------------------------------------------------------- the stack lock

TEST(MatterPlatformLock, OwnershipTruthTable) {
    matter_test_run([] {
        // No loop thread yet: start-up runs alone, so every caller counts as holding it.
        EXPECT_TRUE(PlatformMgr().IsChipStackLockedByCurrentThread());
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        // With a loop thread present, a caller that has not taken the lock no longer counts as its
        // holder.
        EXPECT_FALSE(PlatformMgr().IsChipStackLockedByCurrentThread());
        with_stack_lock([] { EXPECT_TRUE(PlatformMgr().IsChipStackLockedByCurrentThread()); });
        // The loop thread holds it while it dispatches.
        on_matter_thread([] { EXPECT_TRUE(PlatformMgr().IsChipStackLockedByCurrentThread()); });
        // Another thread holding it: not this one.
        volatile bool held = false;
        // Keeps the holder inside its locked block until the check below is done. Unless it is set
        // to true, the holder never gives the lock back.
        volatile bool release = false;
        TestThread holder("Holder", 16, [&] {
            with_stack_lock([&] {
                held = true;
                while (!release) vorn_delay_tick(1);
            });
        });
        while (!held) vorn_delay_tick(1);
        EXPECT_FALSE(PlatformMgr().IsChipStackLockedByCurrentThread());
        release = true;
    });
}

// Each case runs its misuse on the test's thread and must stop the system with the given text in
// the log. Cases run separately, because the first failure ends the run.
TEST(MatterPlatformLock, MisuseStopsTheSystem) {
    const struct {
        const char* name;
        std::function<void()> misuse;
        const char* text;
    } cases[] = {
        {"taken twice by its holder",
         [] {
             PlatformMgr().LockChipStack();
             PlatformMgr().LockChipStack();
         },
         "vorn_check failed"},
        {"given back without being held", [] { PlatformMgr().UnlockChipStack(); }, "vorn_check failed"},
        {"a timer without the lock",
         [] { SystemLayer().StartTimer(System::Clock::Milliseconds32(1), note_tick, nullptr); },
         "Chip stack locking error"},
        {"the deadline armed without the lock",
         [] { PlatformMgr().StartChipTimer(System::Clock::Milliseconds32(1)); }, "Chip stack locking error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_TRUE(matter_test_crashed_with(
            [&] {
                // The stack has to be started first: without a loop thread every caller counts as
                // holding the lock, and the two timer cases would not be caught.
                MatterThread matter;
                c.misuse();
            },
            {c.text}, &log))
            << log;
    }
}

// ---------------------------------------------------------------- operational hours

TEST(MatterPlatformHours, EachHourAddsOneAndReArms) {
    matter_test_run([] {
        g_fake_operational_hours = 5;
        MatterThread matter;
        ASSERT_EQ(matter.init_result(), CHIP_NO_ERROR);
        uint32_t start = vorn_get_tick();
        // Stops 10 ticks short of the hour, and the next delay ends 10 ticks past it, so the count
        // must change between the two checks.
        vorn_delay_tick(3600000 - 10);
        EXPECT_EQ(g_fake_operational_hours, 5u);
        vorn_delay_tick(20);
        EXPECT_EQ(g_fake_operational_hours, 6u);
        // A failed read is logged and the count waits for the next hour.
        g_fake_errors.get_operational_hours = 0x201;
        // The failed read leaves the count at 6, yet the timer must be armed again, or the
        // following hour could not bring it to 7.
        vorn_delay_tick(3600000);
        EXPECT_EQ(g_fake_operational_hours, 6u);
        EXPECT_TRUE(
            log_has("[E][Matter] \x1b[0m\b[DL] Failed to get total operational hours of the Node\r\n"))
            << vorn_test_log();
        g_fake_errors.get_operational_hours = 0;
        vorn_delay_tick(3600000);
        EXPECT_EQ(g_fake_operational_hours, 7u);
        // Re-armed each time for a whole hour from when it fired.
        with_stack_lock([&] {
            uint32_t left =
                SystemLayer().GetRemainingTime(PlatformManagerImpl::UpdateOperationalHours, nullptr).count();
            // The next firing is due four hours after start. About three hours and 10 ticks have
            // passed, which leaves roughly 3599990.
            uint32_t expected = start + 4 * 3600000u - vorn_get_tick();
            EXPECT_LE(left, expected);
            // Up to 2 ticks less is accepted, since the timer was armed slightly before start was
            // read.
            EXPECT_GE(left + 2, expected);
        });
    });
}

}  // namespace
