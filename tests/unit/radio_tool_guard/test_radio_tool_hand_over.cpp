// The radio hand-over with holders that record what they were asked: the order of releases (the holder
// closest to the processor last) and of re-takes (it first), the lent state as each holder sees it, a
// radio passing between tools, callbacks restored only while no tool holds the radio, and health checks
// and takes one at a time, a waiting take ahead of the next check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel.h"
#include "radio_tool_hand_over.h"
#include "thread.h"
#include "vorn_test.h"

namespace {

std::vector<std::string> g_calls;

void record(const char* what, void* context) {
    g_calls.push_back(std::string(what) + " " + static_cast<const char*>(context) +
                      (radio_tool_guard_radio_lent() ? " lent" : " free"));
}

void release(void* context) {
    record("release", context);
}

void retake(void* context) {
    record("retake", context);
}

void restore(void* context) {
    record("restore", context);
}

void register_holders() {
    // Registered out of rank order, as services may start in any order.
    static char ble[] = "Ble", wifi[] = "Wifi", other[] = "Other";
    const RadioToolHolder holders[] = {
        {"Ble", 1, release, retake, nullptr, ble},
        {"Wifi", 0, release, retake, restore, wifi},
        {"Other", 1, release, retake, restore, other},
    };
    for (const RadioToolHolder& h : holders) radio_tool_guard_register_holder(&h);
}

TEST(RadioToolHandOver, ReleasesClosestLastAndRetakesItFirst) {
    g_calls.clear();
    radio_tool_guard_hand_over_reset();
    std::vector<std::string> after_take, after_give;
    const char* holder_during = nullptr;
    bool lent_after = true;
    vorn_test_run([&] {
        register_holders();
        radio_tool_guard_take_radio("wifi_rf_test", nullptr);
        holder_during = radio_tool_guard_radio_holder();
        after_take = g_calls;
        g_calls.clear();
        radio_tool_guard_give_back_radio("wifi_rf_test");
        after_give = g_calls;
        lent_after = radio_tool_guard_radio_lent();
    });
    radio_tool_guard_hand_over_reset();
    EXPECT_EQ(after_take,
              (std::vector<std::string>{"release Other lent", "release Ble lent", "release Wifi lent"}));
    EXPECT_STREQ(holder_during, "wifi_rf_test");
    EXPECT_EQ(after_give,
              (std::vector<std::string>{"retake Wifi lent", "retake Ble lent", "retake Other lent"}));
    EXPECT_FALSE(lent_after);
}

TEST(RadioToolHandOver, PassesBetweenToolsAndIgnoresAGiveBackOfNothing) {
    g_calls.clear();
    radio_tool_guard_hand_over_reset();
    // (step, holder calls it makes)
    struct Step {
        const char* what;
        const char* tool;
        size_t calls;
    };
    const Step steps[] = {
        {"give", "wifi_cli_test", 0},  // nothing lent: nothing to give back
        {"restore", nullptr, 2},       // the two holders with a restore, the radio theirs
        {"take", "wifi_cli_test", 3}, {"take", "wifi_cli_test", 0},  // the same tool again
        {"take", "ble_test", 0},  // another tool: it passes, the holders are not asked again
        {"restore", nullptr, 0},  // the radio is a tool's: the holders' callbacks wait for the give-back
        {"give", "ble_test", 3},      {"give", "ble_test", 0},
    };
    std::vector<size_t> made;
    std::vector<std::string> holders;
    vorn_test_run([&] {
        register_holders();
        for (const Step& step : steps) {
            g_calls.clear();
            if (std::string(step.what) == "take") {
                radio_tool_guard_take_radio(step.tool, nullptr);
            } else if (std::string(step.what) == "give") {
                radio_tool_guard_give_back_radio(step.tool);
            } else {
                radio_tool_guard_restore_callbacks();
            }
            made.push_back(g_calls.size());
            const char* holder = radio_tool_guard_radio_holder();
            holders.push_back(holder != nullptr ? holder : "");
        }
    });
    radio_tool_guard_hand_over_reset();
    for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i], steps[i].calls) << "step " << i;
    EXPECT_EQ(holders, (std::vector<std::string>{"", "", "wifi_cli_test", "wifi_cli_test", "ble_test",
                                                 "ble_test", "", ""}));
}

// A health check and a hand-over exclude each other: no check begins while the radio is lent, and a take
// that comes during a check gives up past its bound with the holders untouched, then succeeds once the
// check has ended.
TEST(RadioToolHandOver, HealthChecksAndTakesAreOneAtATime) {
    g_calls.clear();
    radio_tool_guard_hand_over_reset();
    struct Step {
        const char* what;
        bool result;  // of a check's begin or a take
        size_t calls;
        bool lent;
    };
    const Step steps[] = {
        {"begin", true, 0, false}, {"end", false, 0, false},   // nothing lent: the check runs
        {"begin", true, 0, false}, {"take", false, 0, false},  // the check runs on past the take's bound
        {"end", false, 0, false},  {"take", true, 3, true},    // ended: the take gets the radio
        {"begin", false, 0, true}, {"begin", false, 0, true},  // lent: no check, however often asked
        {"give", false, 3, false}, {"begin", true, 0, false}, {"end", false, 0, false},
    };
    std::vector<bool> results;
    std::vector<size_t> made;
    std::vector<bool> lent;
    vorn_test_run([&] {
        register_holders();
        for (const Step& step : steps) {
            g_calls.clear();
            const std::string what = step.what;
            bool result = false;
            if (what == "begin") {
                result = radio_tool_guard_health_check_begin("Check");
            } else if (what == "end") {
                radio_tool_guard_health_check_end();
            } else if (what == "take") {
                result = radio_tool_guard_take_radio("wifi_rf_test", nullptr);
            } else {
                radio_tool_guard_give_back_radio("wifi_rf_test");
            }
            results.push_back(result);
            made.push_back(g_calls.size());
            lent.push_back(radio_tool_guard_radio_lent());
        }
    });
    radio_tool_guard_hand_over_reset();
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(std::string("step ") + std::to_string(i) + " " + steps[i].what);
        EXPECT_EQ(results[i], steps[i].result);
        EXPECT_EQ(made[i], steps[i].calls);
        EXPECT_EQ(lent[i], steps[i].lent);
    }
}

// A take on a thread of its own, as a tool's command thread.
struct Taker {
    bool lent;
    uint32_t at;  // the tick its take returned
};

int32_t take_on_its_thread(void* context) {
    Taker* taker = static_cast<Taker*>(context);
    taker->lent = radio_tool_guard_take_radio("wifi_rf_test", nullptr);
    taker->at = vorn_get_tick();
    return 0;
}

// Checks due back to back, as a poll that outlasts its period: one ends and the next begins at once, on a
// thread of the take's priority that the end does not make give way. The take waiting for the first check
// gets the radio as it ends, and the next check does not begin; otherwise the take would wait behind the
// checks until its bound and the tool not start.
TEST(RadioToolHandOver, AWaitingTakeGoesBeforeTheNextCheck) {
    g_calls.clear();
    radio_tool_guard_hand_over_reset();
    Taker taker = {};
    bool first_begun = false;
    bool next_begun = true;
    uint32_t first_ended = 0;
    vorn_test_run([&] {
        register_holders();
        first_begun = radio_tool_guard_health_check_begin("TlsCrypto");
        VornThread* tool = vorn_thread_alloc_ex("Tool", 4096, take_on_its_thread, &taker);
        vorn_thread_start(tool);
        vorn_delay_ms(1000);  // the take waits meanwhile
        radio_tool_guard_health_check_end();
        first_ended = vorn_get_tick();
        next_begun = radio_tool_guard_health_check_begin("TlsCrypto");
        if (next_begun) {
            vorn_delay_ms(RADIO_TOOL_TAKE_WAIT_MS);  // the next check runs past the take's bound
            radio_tool_guard_health_check_end();
        }
        vorn_thread_join(tool);
        vorn_thread_free(tool);
        radio_tool_guard_give_back_radio("wifi_rf_test");
    });
    radio_tool_guard_hand_over_reset();
    ASSERT_TRUE(first_begun);
    EXPECT_FALSE(next_begun);
    EXPECT_TRUE(taker.lent);
    EXPECT_EQ(taker.at, first_ended);
    EXPECT_EQ(g_calls.size(), 6u);  // three releases, three re-takes
}

}  // namespace
