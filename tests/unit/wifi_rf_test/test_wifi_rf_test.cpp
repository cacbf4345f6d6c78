// The RF test tool's statistics handler fed reports directly, as the driver's thread would: what the
// status thread is handed to show, over tables of reports.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_thread.h"
#include "wifi_rf_test.h"

namespace {

// One statistics report's counters. The rssi is a magnitude: the handler's text puts the minus
// sign in front, so 40 is shown as -40.
struct Report {
    uint16_t pass;
    uint16_t fail;
    uint16_t rssi;
};

// Owns an app with just the fields the handler needs, and plays both sides: feed() acts as the
// driver delivering a report, take() as the status thread collecting text. Neither takes msg_lock
// here, since the tests call them in turn.
struct Reception {
    WifiRfTestApp* app;

    explicit Reception(uint16_t max) {
        // The zeroed allocation starts stats_count at 0 and msg_send at false, which the skipping
        // of the first report and the first take() depend on.
        app = static_cast<WifiRfTestApp*>(calloc(1, sizeof(WifiRfTestApp)));
        app->msg = vorn_string_alloc();
        app->msg_lock = vorn_mutex_alloc(VornMutexTypeNormal);
        app->max_receive_stats_count = max;
        app->callback_status = SL_STATUS_IN_PROGRESS;
    }
    ~Reception() {
        // The mutex and string are reached through app, so they have to go before it.
        vorn_mutex_free(app->msg_lock);
        vorn_string_free(app->msg);
        free(app);
    }
    sl_status_t feed(const Report& r) {
        sl_wifi_async_stats_response_t stats;
        memset(&stats, 0, sizeof stats);
        stats.crc_pass = r.pass;
        stats.crc_fail = r.fail;
        stats.cal_rssi = r.rssi;
        return wifi_rf_test_stats_receive_handler(SL_WIFI_STATS_ASYNC_EVENT, &stats, sizeof stats, app);
    }
    // What the status thread would take now.
    std::string take() {
        // Text counts only while msg_send is set. Resetting both the string and the flag makes the
        // next report start a fresh message instead of being appended to this one.
        std::string text = app->msg_send ? vorn_string_get_cstr(app->msg) : "";
        vorn_string_reset(app->msg);
        app->msg_send = false;
        return text;
    }
};

// Expected text for report n, compared byte for byte, so spelling and line endings must match the
// handler's. The fail count is printed before the pass count, the reverse of the order in Report.
std::string report_text(int n, const Report& r) {
    char text[160];
    snprintf(
        text, sizeof text,
        "WIFI STATS Recieved packet# %d\r\nRx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: -%d", n,
        r.fail, r.pass, r.rssi);
    return text;
}

// Expected closing text. It starts with a line break because it follows the last report in the
// same message.
std::string summary(double pass, double fail, unsigned long total_pass, unsigned long total_fail) {
    char text[200];
    snprintf(
        text, sizeof text,
        "\r\nCRC Average pass%% = %.6f,         CRC Average fail%% = %.6f\r\nTotal : total_crc_pass %lu, "
        "total_crc_fail %lu",
        pass, fail, total_pass, total_fail);
    return text;
}

// The averages are means of each report's own percentage, not ratios of the totals. In "an empty
// one", 90% and 0% average to 45, whereas the totals 90 and 10 would give 90. In "large counts", a
// single report already sums to 80000, beyond 16 bits, and must still give 75%.
TEST(WifiRfTestStats, AveragesAndTotalsOverAReception) {
    struct Case {
        const char* name;
        std::vector<Report> reports;  // after the skipped first
        double pass;
        double fail;
        unsigned long total_pass;
        unsigned long total_fail;
    };
    const std::vector<Case> cases = {
        {"one report", {{95, 5, 40}}, 95.0, 5.0, 95, 5},
        {"three", {{90, 10, 40}, {50, 50, 41}, {100, 0, 42}}, 80.0, 20.0, 240, 60},
        // An empty report adds nothing to either percentage, but counts in the average.
        {"an empty one", {{90, 10, 40}, {0, 0, 41}}, 45.0, 5.0, 90, 10},
        // Totals beyond 16 bits.
        {"large counts", {{60000, 20000, 40}, {60000, 20000, 40}}, 75.0, 25.0, 120000, 40000},
    };
    test_thread_run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The maximum leaves out the skipped first report, so a case with three reports feeds
            // four.
            Reception rx(uint16_t(c.reports.size()));
            EXPECT_EQ(rx.feed({7, 7, 7}),
                      uint32_t(SL_STATUS_OK));  // the first report counts from before the start
            EXPECT_EQ(rx.take(), "");
            EXPECT_EQ(int(rx.app->stats_count), 1);
            EXPECT_EQ(uint32_t(rx.app->callback_status), uint32_t(SL_STATUS_IN_PROGRESS));
            for (size_t i = 0; i < c.reports.size(); ++i) {
                EXPECT_EQ(rx.feed(c.reports[i]), uint32_t(SL_STATUS_OK));
                std::string expected = report_text(int(i + 1), c.reports[i]);
                // The summary joins the message of the report that reaches the maximum, and no
                // earlier one.
                if (i + 1 == c.reports.size())
                    expected += summary(c.pass, c.fail, c.total_pass, c.total_fail);
                EXPECT_EQ(rx.take(), expected);
                // The status turns OK with the first counted report, not just when the reception
                // is complete.
                EXPECT_EQ(uint32_t(rx.app->callback_status), uint32_t(SL_STATUS_OK));
            }
            EXPECT_EQ(size_t(rx.app->stats_count), c.reports.size() + 1);
        }
    });
}

TEST(WifiRfTestStats, AReportNotYetShownIsKept) {
    test_thread_run([] {
        // A maximum of 5 keeps the summary out of the text, as two counted reports do not reach
        // it.
        Reception rx(5);
        rx.feed({1, 1, 1});
        rx.feed({10, 0, 40});
        rx.feed({20, 0, 41});  // before the status thread took the one before
        // Both reports arrive in one message, joined by a line break, and keep their own numbers 1
        // and 2.
        EXPECT_EQ(rx.take(), report_text(1, {10, 0, 40}) + "\r\n" + report_text(2, {20, 0, 41}));
    });
}

TEST(WifiRfTestStats, FailureIndicationsAndOtherEvents) {
    test_thread_run([] {
        Reception rx(3);
        const uint32_t status = 0x123;
        // With the failure bit set, the payload is a 32-bit status code rather than statistics;
        // the handler stores it in callback_status and returns 1.
        EXPECT_EQ(
            wifi_rf_test_stats_receive_handler(SL_WIFI_STATS_ASYNC_EVENT | SL_WIFI_EVENT_FAIL_INDICATION,
                                               const_cast<uint32_t*>(&status), sizeof status, rx.app),
            1u);
        EXPECT_EQ(uint32_t(rx.app->callback_status), 0x123u);
        // A module-state report of the station is not a statistics report.
        uint8_t other[16] = {};
        EXPECT_EQ(
            wifi_rf_test_stats_receive_handler(SL_WIFI_STATS_MODULE_STATE_EVENT, other, sizeof other, rx.app),
            0u);
        // Neither event may advance the count; otherwise the next real report would no longer be
        // treated as the first and skipped.
        EXPECT_EQ(int(rx.app->stats_count), 0);
        EXPECT_EQ(rx.take(), "");
    });
}

}  // namespace
