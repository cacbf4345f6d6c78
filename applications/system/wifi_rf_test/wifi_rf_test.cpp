/*
 * Opens a nested shell for radio tests and restarts the network processor in transmit-test mode
 * for as long as that shell runs. The sub-commands share one app record whose state is idle,
 * transmit or receive: settings change while idle and take effect at the next start. During a
 * reception the driver's callback writes each statistics report into a text guarded by a mutex,
 * and a separate status thread passes it to the shell as a notification. On the way out the shell
 * is joined first, then the thread, the callback and the app go, and the radio returns to the
 * services last.
 */
#include "wifi_rf_test.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "args.h"
#include "check.h"
#include "chip_sdk/sl_net.h"
#include "cli_registry.h"
#include "kernel.h"
#include "log.h"
#include "strint.h"

#define TAG "WifiRfTestApp"

namespace {

const uint16_t kModeBurst = 0;
const uint16_t kModeContinuous = 1;
// How long the continuous run lasts before tx_start stops it and starts the chosen mode.
const uint32_t kModeSwitchDelayMs = 200;
const uint32_t kStatusThreadStack = 2048;
const char kNote[] =
    "NOTE: Receive stats testing should be done in a controlled environment (RF shield box or chamber).";

WifiRfTestApp* app_of(void* context) {
    vorn_assert(context != nullptr);
    return static_cast<WifiRfTestApp*>(context);
}

// Prints a plain C string through the shell's notification path, which also works from a thread
// without standard output.
void notify(CliShell* shell, const char* text) {
    VornString* s = vorn_string_alloc();
    vorn_string_set_str(s, text);
    // Bounded: a shell busy with a command or gone drops it after its time-out.
    (void)cli_shell_notification_print(shell, s);
    vorn_string_free(s);
}

// Puts the reception back to "no report seen yet", so the next statistics event is again treated
// as the first one and dropped. The report text, the state and the report limit are left alone.
void reset_counters(WifiRfTestApp* app) {
    app->stats_count = 0;
    app->callback_status = 0;
    app->total_crc_pass = 0;
    app->total_crc_fail = 0;
    app->pass_avg = 0;
    app->fail_avg = 0;
}

void status_thread_state(VornThread* thread, VornThreadState state, void* context) {
    (void)context;
    vorn_assert(thread != nullptr);
    if (state == VornThreadStateStopped) VORN_LOG_I(TAG, "Stop");
}

// Ends the status thread of the last reception, if any, and frees it: a running one sees `exit` within
// one notification's time-out.
void status_thread_reap(WifiRfTestApp* app) {
    if (app->thread == nullptr) return;
    app->exit = true;
    // The thread uses app, its lock and its text up to its return, so it is joined before it is
    // freed.
    vorn_thread_join(app->thread);
    vorn_thread_free(app->thread);
    app->thread = nullptr;
    // Lowered again after the join, since a raised flag would make the next status thread leave at
    // its first pass.
    app->exit = false;
    vorn_mutex_acquire(app->msg_lock, VornWaitForever);
    app->msg_send = false;
    vorn_mutex_release(app->msg_lock);
    reset_counters(app);
}

// Takes the report text if one waits: true with it in out.
bool take_msg(WifiRfTestApp* app, VornString* out) {
    // The text is copied out under the lock and printed by the caller after the release. A slow
    // shell therefore delays the status thread, not the driver's callback waiting for the same
    // lock.
    vorn_mutex_acquire(app->msg_lock, VornWaitForever);
    const bool pending = app->msg_send;
    if (pending) {
        vorn_string_set_str(out, vorn_string_get_cstr(app->msg));
        vorn_string_reset(app->msg);
        app->msg_send = false;
    }
    vorn_mutex_release(app->msg_lock);
    return pending;
}

// Polls for report text and forwards it until the requested number of reports has been shown or
// `exit` is raised. When the count is reached it stops the statistics itself and sets the state to
// idle, but it cannot free its own thread: the next rx or the app's stop does that through
// status_thread_reap.
int32_t status_thread(void* context) {
    WifiRfTestApp* app = app_of(context);
    VornString* text = vorn_string_alloc();
    // The dropped first report sets the counter to 1 and each printed one adds 1. With a limit of
    // 10, the counter stands at 11 after the tenth printed report.
    const uint32_t last = uint32_t(app->max_receive_stats_count) + 1;
    for (;;) {
        if (app->stats_count > last || app->exit) break;
        if (take_msg(app, text)) (void)cli_shell_notification_print(app->shell, text);
        if (app->stats_count == last && app->callback_status != SL_STATUS_IN_PROGRESS) {
            // The last report may have arrived between the take above and the test of the counter,
            // so the text is taken once more before the closing line.
            if (take_msg(app, text)) (void)cli_shell_notification_print(app->shell, text);
            // This thread has no standard output of its own: the line reaches the shell as a notification.
            notify(app->shell, "Stop Statistics Report");
            (void)sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
            // Idle again, so the set commands are accepted without a further command from the
            // operator.
            app->state = WifiTestStateIdle;
            break;
        }
        vorn_thread_yield();
    }
    reset_counters(app);
    vorn_string_free(text);
    return 0;
}

// Returns success as a bool for the caller's branch and hands out the raw status for its error
// line.
bool tx_start(const sl_si91x_request_tx_test_info_t* info, sl_status_t* status) {
    *status = sl_si91x_transmit_test_start(info);
    return *status == SL_STATUS_OK;
}

}  // namespace

extern "C" {

// Names accepted by set_mode, with the value stored in the transmit record. The null name ends the
// table.
const WifiRfTestOption wifi_rf_test_mode_options[] = {
    {"burst", 0}, {"continuous", 1}, {"cw", 2}, {"cw_low", 3}, {"cw_high", 4}, {nullptr, 0},
};

// Several names share a value: "1" and "802.11b_1" are both 0, "6" and "802.11g" both 0x8B, "MCS0"
// and "802.11n" both 0x100. The end is marked by the null name because 0 is itself a valid rate.
const WifiRfTestOption wifi_rf_test_rate_options[] = {
    {"1", 0},           {"2", 2},         {"5.5", 4},         {"11", 6},         {"6", 0x8B},
    {"9", 0x8F},        {"12", 0x8A},     {"18", 0x8E},       {"24", 0x89},      {"36", 0x8D},
    {"48", 0x88},       {"54", 0x8C},     {"MCS0", 0x100},    {"MCS1", 0x101},   {"MCS2", 0x102},
    {"MCS3", 0x103},    {"MCS4", 0x104},  {"MCS5", 0x105},    {"MCS6", 0x106},   {"MCS7", 0x107},
    {"MCS7_SG", 0x307}, {"802.11b_1", 0}, {"802.11b_5.5", 4}, {"802.11g", 0x8B}, {"802.11n", 0x100},
    {nullptr, 0},
};

// Where each run starts: power 127, rate 0x8B ("6" in the table above), length 100, burst mode,
// channel 1. The values are positional, so they must follow the field order of the SDK's struct.
const sl_si91x_request_tx_test_info_t tx_test_info_default = {
    1, 127, 0x8B, 100, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Positional as well. The transmit-test boot mode is what the transmit and statistics calls of
// this tool depend on.
const sl_wifi_device_configuration_t wifi_rf_test_configuration = {
    49,
    nullptr,
    SL_WIFI_BAND_2_4GHZ,
    SL_WIFI_REGION_WORLD_DOMAIN,
    {SL_WIFI_TRANSMIT_TEST_MODE, 0, 0x81, 0x80000004u, 0x80000000u, 0x20000000u, 0x40000000u, 0x80000000u, 0,
     0, 1},
    {0, 0, 0},
    0,
    0,
};

void wifi_rf_test_motd(void* context) {
    (void)context;
    puts("\r\n+---------------------------------+\r");
    puts("| Welcome to Wi-Fi RF test shell! |\r");
    puts("+---------------------------------+\r\n\r");
    puts(
        "Read the manual: https://github.com/SiliconLabs/wiseconnect/tree/master/examples/"
        "featured/wlan_rf_test\r");
}

// Common entry test of the numeric set commands. The state is checked first, and in the wrong
// state the argument is not looked at. Callers use result after true and return at once after
// false.
bool wifi_rf_test_generic_command_guard(WifiRfTestApp* app, VornString* args, WifiTestState expected,
                                        uint8_t min, uint8_t max, uint8_t* result) {
    vorn_assert(app != nullptr);
    return radio_tool_guard_state(app->state, expected) && radio_tool_guard_number(args, min, max, result);
}

// The same test for arguments that are names: the state first, then the lookup in table, whose
// value goes to result.
bool wifi_rf_test_generic_enum_arg_command_guard(WifiRfTestApp* app, VornString* args, WifiTestState expected,
                                                 const WifiRfTestOption* table, uint16_t* result) {
    vorn_assert(app != nullptr);
    return radio_tool_guard_state(app->state, expected) && radio_tool_guard_name(args, table, result);
}

// Called by the driver for each statistics event while a reception runs. It appends a readable
// report to the shared text, keeps the running totals, and adds the summary to the last requested
// report. A failure event stores its status and does not move the counter.
sl_status_t wifi_rf_test_stats_receive_handler(sl_wifi_event_t event, void* report, uint32_t length,
                                               void* context) {
    WifiRfTestApp* app = app_of(context);
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
        uint32_t status = SL_STATUS_FAIL;
        if (report != nullptr && length >= sizeof status) memcpy(&status, report, sizeof status);
        // The status thread compares this with SL_STATUS_IN_PROGRESS to tell whether the driver
        // has answered yet.
        app->callback_status = status;
        return 1;
    }
    if (event != SL_WIFI_STATS_ASYNC_EVENT || report == nullptr ||
        length < sizeof(sl_wifi_async_stats_response_t))
        return 0;
    if (app->stats_count == 0) {
        app->stats_count = 1;  // the first report of a reception counts from before it started
        return 0;
    }
    sl_wifi_async_stats_response_t stats;
    // Copied into a local struct, so the fields are read without relying on the alignment of the
    // driver's buffer.
    memcpy(&stats, report, sizeof stats);
    const uint32_t pass = stats.crc_pass;
    const uint32_t fail = stats.crc_fail;
    vorn_mutex_acquire(app->msg_lock, VornWaitForever);
    // A report the status thread has not printed yet stays: this one follows it.
    if (app->msg_send) vorn_string_cat_printf(app->msg, "\r\n");
    // The dropped report left the counter at 1, so the first printed packet has number 1.
    vorn_string_cat_printf(app->msg, "WIFI STATS Recieved packet# %d\r\n", app->stats_count);
    vorn_string_cat_printf(app->msg, "Rx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: -%d",
                           int(fail), int(pass), int(stats.cal_rssi));
    app->msg_send = true;
    // An empty report (nothing received) adds nothing to either percentage.
    if (pass + fail != 0) {
        // Sums one percentage per report, and the summary divides by the number of reports. Each
        // report weighs the same whatever its size: 90 of 100 and 1 of 2 give (90 + 50) / 2 = 70,
        // although 91 of 102 packets is about 89.
        app->pass_avg += 100.0f * float(pass) / float(pass + fail);
        app->fail_avg += 100.0f * float(fail) / float(pass + fail);
    }
    app->total_crc_pass += pass;
    app->total_crc_fail += fail;
    // The counter still has its value from before this report, so equality means this is the last
    // one asked for. With a limit of 10 the summary follows packet 10.
    if (app->stats_count == app->max_receive_stats_count) {
        vorn_string_cat_printf(app->msg,
                               "\r\nCRC Average pass%% = %.6f,         CRC Average fail%% = %.6f\r\n",
                               double(app->pass_avg) / app->max_receive_stats_count,
                               double(app->fail_avg) / app->max_receive_stats_count);
        vorn_string_cat_printf(app->msg, "Total : total_crc_pass %lu, total_crc_fail %lu",
                               (unsigned long)app->total_crc_pass, (unsigned long)app->total_crc_fail);
        app->pass_avg = 0;
        app->fail_avg = 0;
    }
    vorn_mutex_release(app->msg_lock);
    // Raised after the text is in place and the lock released: when the status thread sees the
    // final count, the final report is already there to take.
    app->stats_count = uint8_t(app->stats_count + 1);
    app->callback_status = SL_STATUS_OK;
    return 0;
}

void wifi_rf_test_app_show_status_start(WifiRfTestApp* app) {
    // The caller must have reaped the previous thread, or its handle would be overwritten and
    // lost.
    vorn_assert(app != nullptr && app->thread == nullptr);
    app->exit = false;
    app->thread = vorn_thread_alloc_ex("WifiRfTestShowStatus", kStatusThreadStack, status_thread, app);
    // Set before the start, so that even a thread that ends at once is logged.
    vorn_thread_set_state_callback(app->thread, status_thread_state);
    vorn_thread_start(app->thread);
}

// Builds the app record, then brings up the radio in three steps: interface, statistics callback,
// antenna. The first step that fails puts its message in text and skips the rest; the common exit
// below prints it, undoes everything and returns null.
WifiRfTestApp* wifi_rf_test_app_start(CliShell* shell) {
    VORN_LOG_I(TAG, "Starting");
    WifiRfTestApp* app = static_cast<WifiRfTestApp*>(calloc(1, sizeof(WifiRfTestApp)));
    vorn_check(app != nullptr);
    app->msg = vorn_string_alloc();
    app->msg_lock = vorn_mutex_alloc(VornMutexTypeNormal);
    app->shell = shell;
    app->state = WifiTestStateIdle;
    app->max_receive_stats_count = WIFI_RF_TEST_RECEIVE_STATS_DEFAULT;
    app->tx_test_info = tx_test_info_default;
    VornString* text = vorn_string_alloc();
    sl_status_t status =
        sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &wifi_rf_test_configuration, nullptr, nullptr);
    if (status != SL_STATUS_OK) {
        vorn_string_printf(text, "\e[31mFailed to start Wi-Fi client interface: 0x%lx\e[0m",
                           (unsigned long)status);
    } else {
        notify(shell, "Wi-Fi initialization successful");
        // From here on the driver may call the handler, so the lock and the text it uses were
        // created above.
        status = sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_rf_test_stats_receive_handler, app);
        if (status != SL_STATUS_OK) {
            vorn_string_printf(text, "\e[31mFailed to set stats callback: 0x%lx\e[0m", (unsigned long)status);
        } else {
            status = sl_wifi_set_antenna(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, SL_WIFI_ANTENNA_INTERNAL);
            if (status != SL_STATUS_OK)
                vorn_string_printf(text, "\e[31mFailed to start set Antenna: 0x%lx\e[0m",
                                   (unsigned long)status);
        }
    }
    if (status != SL_STATUS_OK) {
        (void)cli_shell_notification_print(shell, text);
        vorn_string_free(text);
        // Frees app as well, so the caller must go by the null result and not keep the pointer.
        wifi_rf_test_app_stop(app);
        return nullptr;
    }
    vorn_string_free(text);
    notify(shell, "start_app: 1");
    return app;
}

// Tears down in dependency order and accepts null, in which case only the interface is
// de-initialised.
void wifi_rf_test_app_stop(WifiRfTestApp* app) {
    VORN_LOG_I(TAG, "Stopping");
    if (app != nullptr) {
        // First, because the status thread uses the text, the lock and the shell.
        status_thread_reap(app);
        // A reception that reached its count has already stopped its report and set the state to
        // idle, so this concerns one that was cut short.
        if (app->state == WifiTestStateReceive) (void)sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
        if (app->state != WifiTestStateIdle) (void)sl_si91x_transmit_test_stop();
        // No statistics event may reach the app once it is freed.
        (void)sl_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, nullptr, nullptr);
        // Freed after the callback is cleared, since the handler locks and writes both of these.
        vorn_mutex_free(app->msg_lock);
        vorn_string_free(app->msg);
        free(app);
    }
    const sl_status_t status = sl_net_deinit(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if (status != SL_STATUS_OK) VORN_LOG_W(TAG, "Wi-Fi deinit failed: 0x%lx", (unsigned long)status);
}

void wifi_rf_test_set_power_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    WifiRfTestApp* app = app_of(context);
    uint8_t power = 0;
    if (!wifi_rf_test_generic_command_guard(app, args, WifiTestStateIdle, 2, 127, &power)) return;
    // The guard takes one range, 2 to 127, so the gap from 19 to 126 is refused here: 18 and 127
    // pass, 19 does not.
    if (power > 18 && power < 127) {
        printf("\e[31margument out of bounds; expected >= 2, <= 18, or 127\r\n\e[0m");
        return;
    }
    // Stored in the record and used by the next tx_start; no driver call is made here.
    app->tx_test_info.power = power;
    printf("Power set to %d\r\n", power);
}

void wifi_rf_test_set_channel_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    WifiRfTestApp* app = app_of(context);
    uint8_t channel = 0;
    if (!wifi_rf_test_generic_command_guard(app, args, WifiTestStateIdle, 1, 14, &channel)) return;
    app->tx_test_info.channel = channel;
    // Channels 1 to 13 lie 5 MHz apart: channel 6 is 2407 + 30 = 2437 MHz. Channel 14 is off that
    // grid at 2484, where the formula would give 2477.
    const size_t mhz = channel == 14 ? 2484u : 2407u + 5u * channel;
    printf("Channel set: %zu MHz\r\n", mhz);
}

void wifi_rf_test_set_mode_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    WifiRfTestApp* app = app_of(context);
    uint16_t mode = 0;
    if (!wifi_rf_test_generic_enum_arg_command_guard(app, args, WifiTestStateIdle, wifi_rf_test_mode_options,
                                                     &mode))
        return;
    // The mode also decides whether tx_start runs its settling step, which burst mode skips.
    app->tx_test_info.mode = mode;
    puts("Mode set\r");
}

void wifi_rf_test_set_rate_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    WifiRfTestApp* app = app_of(context);
    uint16_t rate = 0;
    if (!wifi_rf_test_generic_enum_arg_command_guard(app, args, WifiTestStateIdle, wifi_rf_test_rate_options,
                                                     &rate))
        return;
    app->tx_test_info.rate = rate;
    puts("Rate set\r");
}

// Starts a transmission with the stored record and ends a running reception first. Modes other
// than burst go through start in continuous mode, a pause, stop, and then the real start.
void wifi_rf_test_tx_start_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    WifiRfTestApp* app = app_of(context);
    if (app->state == WifiTestStateReceive) {
        (void)sl_wifi_stop_statistic_report(SL_WIFI_CLIENT_INTERFACE);
        status_thread_reap(app);  // the reception's thread and counters end with it
    }
    // Set before the driver is called, so after a failed step tx_stop, rx and the app's stop still
    // send a stop to the radio.
    app->state = WifiTestStateTransmit;
    sl_status_t status = SL_STATUS_OK;
    const uint16_t mode = app->tx_test_info.mode;
    if (mode != kModeBurst) {
        // The transmitter settles in continuous mode before a CW or continuous test.
        app->tx_test_info.mode = kModeContinuous;
        const bool started = tx_start(&app->tx_test_info, &status);
        // The chosen mode goes back before the result is looked at, so that a failed start does
        // not leave "continuous" in the record.
        app->tx_test_info.mode = mode;
        if (!started) {
            printf("\e[31mTransmit test start failed 0x%lX\r\n\e[0m", (unsigned long)status);
            return;
        }
        vorn_delay_ms(kModeSwitchDelayMs);
        status = sl_si91x_transmit_test_stop();
        if (status != SL_STATUS_OK) {
            printf("\e[31mTransmit failed to stop %lx\r\n\e[0m", (unsigned long)status);
            return;
        }
    }
    // The start that counts, now with the operator's own mode; burst mode gets here directly.
    if (!tx_start(&app->tx_test_info, &status)) {
        printf("\e[31mTransmit test start failed 0x%lX\r\n\e[0m", (unsigned long)status);
        return;
    }
    puts("Transmit test start Success\r");
}

void wifi_rf_test_tx_stop_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    WifiRfTestApp* app = app_of(context);
    if (app->state != WifiTestStateTransmit) {
        puts("Transmit test not started\r");
        return;
    }
    const sl_status_t status = sl_si91x_transmit_test_stop();
    if (status == SL_STATUS_OK) {
        puts("Transmit test stop Success\r");
    } else {
        printf("\e[31mTransmit test stop failed 0x%lX\r\n\e[0m", (unsigned long)status);
    }
    // Idle even when the stop reported an error, so the operator can change settings and try
    // again.
    app->state = WifiTestStateIdle;
}

// Starts a reception that prints a given number of reports, or the default number without an
// argument. A running transmission is stopped first, while a running reception is kept and the
// command refused. It returns once the reception has started; the reports follow from the status
// thread.
void wifi_rf_test_rx_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    WifiRfTestApp* app = app_of(context);
    if (app->state == WifiTestStateTransmit) {
        const sl_status_t status = sl_si91x_transmit_test_stop();
        if (status == SL_STATUS_OK) {
            puts("Transmit test stop Success\r");
        } else {
            printf("\e[31mTransmit test stop failed 0x%lX\r\n\e[0m", (unsigned long)status);
        }
        app->state = WifiTestStateIdle;
    }
    if (app->state == WifiTestStateReceive) {
        puts("Receive test already enabled\r");
        return;
    }
    status_thread_reap(app);  // a reception that ended by itself left its thread
    app->state = WifiTestStateReceive;
    bool counted = true;
    if (vorn_string_empty(args)) {
        app->max_receive_stats_count = WIFI_RF_TEST_RECEIVE_STATS_DEFAULT;
    } else {
        const char* text = vorn_string_get_cstr(args);
        char* end = nullptr;
        uint16_t count = 0;
        // The seen-report counter is 8 bits wide: a count it cannot pass would never end.
        counted = strint_to_uint16(text, &end, &count, 10) == StrintParseNoError && *end == '\0' &&
                  count >= 1 && count <= WIFI_RF_TEST_RECEIVE_STATS_MAX;
        if (counted) {
            app->max_receive_stats_count = count;
        } else {
            printf("\e[31minvalid argument\r\n\e[0m");
        }
    }
    if (counted) {
        // Zeroes the report counter before the driver starts, so the first event of this reception
        // is the one dropped.
        reset_counters(app);
        const sl_status_t status =
            sl_wifi_start_statistic_report(SL_WIFI_CLIENT_INTERFACE, app->tx_test_info.channel, 0, 0);
        // An accepted asynchronous start answers "in progress"; other statuses count as a failure.
        if (status == SL_STATUS_IN_PROGRESS) {
            app->callback_status = SL_STATUS_IN_PROGRESS;
            puts("Receive Statistics...\r");
            wifi_rf_test_app_show_status_start(app);
        } else {
            printf("\e[31mReceive statistics start failed 0x%lX\r\n\e[0m", (unsigned long)status);
            // Without a running reception the state must return to idle, or the set commands would
            // stay refused.
            app->state = WifiTestStateIdle;
        }
    }
    printf("%s", kNote);
}

// Runs the whole session on the caller's pipe and returns when the nested shell ends. If the radio
// is refused or the start fails, the shell still opens, but without the radio sub-commands.
void wifi_rf_test_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    CliRegistry* registry = cli_registry_alloc();
    CliShell* shell = cli_shell_alloc(wifi_rf_test_motd, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "wifi_rf_test");
    // Keys typed ahead wait until the start step has ended and the sub-commands are there (or are not).
    cli_shell_hold_input(shell);
    cli_shell_start(shell);
    // The services stop using the radio before the app restarts the processor with its own configuration.
    // A radio that could not be had is not touched: no start, and no stop that would de-initialise the
    // services' processor.
    const bool lent = radio_tool_guard_take_radio_for_shell(shell, "wifi_rf_test");
    WifiRfTestApp* app = lent ? wifi_rf_test_app_start(shell) : nullptr;
    if (app != nullptr) {
        // Each sub-command gets app as its context, so they are registered after a successful
        // start and app must live until the shell has been joined.
        cli_registry_add_command(registry, "rx", CliCommandFlagDefault, wifi_rf_test_rx_command, app);
        cli_registry_add_command(registry, "tx_start", CliCommandFlagDefault, wifi_rf_test_tx_start_command,
                                 app);
        cli_registry_add_command(registry, "tx_stop", CliCommandFlagDefault, wifi_rf_test_tx_stop_command,
                                 app);
        cli_registry_add_command(registry, "set_power", CliCommandFlagDefault, wifi_rf_test_set_power_command,
                                 app);
        cli_registry_add_command(registry, "set_channel", CliCommandFlagDefault,
                                 wifi_rf_test_set_channel_command, app);
        cli_registry_add_command(registry, "set_mode", CliCommandFlagDefault, wifi_rf_test_set_mode_command,
                                 app);
        cli_registry_add_command(registry, "set_rate", CliCommandFlagDefault, wifi_rf_test_set_rate_command,
                                 app);
    }
    cli_shell_release_input(shell);
    // Blocks until the operator leaves the shell; after that no sub-command can be using app.
    cli_shell_join(shell);
    if (lent) {
        wifi_rf_test_app_stop(app);  // after a failed start too: the radio is de-initialised again
        radio_tool_guard_give_back_radio("wifi_rf_test");  // the services start it again as they had it
    }
    // Freed after the app's stop, because the status thread may print to the shell until it is
    // joined. The registry goes after the shell that was given it.
    cli_shell_free(shell);
    cli_registry_free(registry);
}

}  // extern "C"
