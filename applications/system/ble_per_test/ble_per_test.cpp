/*
 * Runs a nested command shell that drives the BLE packet-error-rate test on the SI91x radio.
 * Setting commands edit two request records, one for transmit and one for receive, while the tool
 * is idle. The tx or rx command hands its record to the radio and moves the state. A status thread
 * polls the counters during a receive or a burst transmit, and the stop command ends that thread
 * before it sends the record again with the enable field at 0. Shutdown has to follow the same
 * order: the thread ends first, then its semaphore and the app are freed, then the radio goes
 * down.
 */
#include "ble_per_test.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "ble_tool_common.h"
#include "check.h"
#include "cli_registry.h"
#include "kernel.h"
#include "chip_sdk/sl_si91x_rf_test.h"
#include "log.h"

#define TAG "BLEPerTestApp"

namespace {

const uint32_t kStatusThreadStack = 2048;
const char kLocalName[] = "BLE_PERIPHERAL";
const char kLengthUsage[] = "Usage: payload_len <1..255>\r\n  Payload length";
const char kModeUsage[] = "Usage: mode <0..2>\r\n  Transmit mode\r\n  0: Burst, 1: Continuous, 2: CW";
const char kHoppingUsage[] =
    "Usage: hopping <0..2>\r\n  Frequency hopping\r\n  0: No hopping, 1: Fixed Hopping, 2: Random Hopping";
const char kPowerUsage[] =
    "Usage: tx_power <1..10 | 127>\r\n  Transmit power\r\n  1..10: 1dBm..10dBm, 127: Max Power Supported by "
    "Country region";
// Explicit powers end at 10; 127 is a separate choice that stands for the region's maximum. The
// values between them pass the range guard and have to be refused by the tx_power command itself.
const uint8_t kPowerMaxDbm = 10;
const uint8_t kPowerRegionMax = 127;

// Turns the shell's untyped context back into the app. The cast is unchecked, so a command must be
// registered with a BLEPerTestApp as its context and with nothing else.
BLEPerTestApp* app_of(void* context) {
    vorn_assert(context != nullptr);
    return static_cast<BLEPerTestApp*>(context);
}

// A notification through the shell; the shell's time-out bounds the wait, so a thread never hangs on a
// shell that is busy with a command or has ended.
void notify(CliShell* shell, VornString* text, const char* format, ...) __attribute__((format(printf, 3, 4)));
void notify(CliShell* shell, VornString* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The message is built with the caller's own string. Two threads must therefore not pass the
    // same one at the same time, which is why the status thread allocates its own instead of using
    // app->msg.
    ble_tool_common_vnotify(shell, text, format, args);
    va_end(args);
}

// Joins four bytes, low byte first: {0x29, 0x41, 0x76, 0x71} gives 0x71764129. Each byte is
// widened before its shift, because a top byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t le32(const uint8_t b[4]) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Here the shift runs in int, which holds the largest result, 65535, so no widening is needed
// first. The default length {32, 0} gives 32.
uint16_t le16(const uint8_t b[2]) {
    return uint16_t(b[0] | b[1] << 8);
}

// Polls the radio's counters, shows them and then pauses, until exit is set. The state picks the
// layout of the message, so it has to be set before this thread starts. The app must outlive the
// thread, since the thread reads it on each pass.
int32_t status_thread(void* context) {
    BLEPerTestApp* app = app_of(context);
    VornString* text = vorn_string_alloc();
    while (!app->exit) {
        (void)rsi_bt_per_stats(RSI_BLE_PER_STATS_CMD, &app->per_stats);
        const rsi_bt_per_stats_t& s = app->per_stats;
        // A stop in progress wants this thread to end, not to print.
        if (app->exit) break;
        // Under any other state the pass prints nothing and goes on to the pause.
        if (app->state == BLEPerTestStateTx)
            notify(app->shell, text, "Tx Stats\r\ntx_dones: %d", (int)s.tx_dones);
        else if (app->state == BLEPerTestStateRx)
            notify(app->shell, text, "Rx Stats\r\ncrc_fail_cnt: %d\r\ncrc_pass_cnt: %d\r\nrssi: %d",
                   (int)s.crc_fail_cnt, (int)s.crc_pass_cnt, (int)s.rssi);
        (void)vorn_semaphore_acquire(app->wake, vorn_ms_to_ticks(BLE_PER_TEST_STATUS_PERIOD_MS));
    }
    vorn_string_free(text);
    return 0;
}

// Tells whether the current test gets a status thread: a receive test does, and so does a transmit
// test in burst mode (0). Continuous (1) and CW (2) transmissions run without one. The answer
// depends on the state, so callers set the state before they ask.
bool status_wanted(const BLEPerTestApp* app) {
    return app->state == BLEPerTestStateRx ||
           (app->state == BLEPerTestStateTx && app->rsi_ble_per_tx.transmit_mode == 0);
}

// The start's steps after the radio is up; false (with the reason notified) at the first failure.
bool bring_up(BLEPerTestApp* app) {
    // No status thread exists yet at this point, so the steps can share app->msg for their
    // notifications.
    VornString* text = app->msg;
    sl_status_t status =
        sl_si91x_set_device_region(SL_WIFI_CLIENT_MODE, SL_WIFI_BAND_MODE_2_4GHZ, SL_WIFI_REGION_US);
    if (status != SL_STATUS_OK) {
        notify(app->shell, text, "Failed to set region, error code: 0x%08lX", (unsigned long)status);
        return false;
    }
    notify(app->shell, text, "Set Region Success");
    status = sl_si91x_disable_radio();
    if (status != SL_STATUS_OK) {
        notify(app->shell, text, "Failed to disable WLAN radio, error code: 0x%08lX", (unsigned long)status);
        return false;
    }
    notify(app->shell, text, "Disable WLAN radio success");
    // The version is needed for the two printouts below and nowhere later, so it stays a local and
    // is not kept in the app.
    sl_wifi_firmware_version_t v = {};
    status = sl_wifi_get_firmware_version(&v);
    if (status != SL_STATUS_OK) {
        notify(app->shell, text, "Failed to fetch firmware version, error code: 0x%08lX",
               (unsigned long)status);
        return false;
    }
    print_firmware_version(&v);
    notify(app->shell, text, "Firmware version is: %x%x.%d.%d.%d.%d.%d.%d", v.chip_id, v.rom_id, v.major,
           v.minor, v.security_version, v.patch_num, v.customer_id, v.build_num);
    // The rsi_ calls return a signed int32_t, unlike the sl_ calls above. Going through uint32_t
    // before unsigned long keeps a negative code at eight hex digits where long has 64 bits: -2
    // prints as 0xFFFFFFFE.
    int32_t result = rsi_bt_get_local_device_address(app->rsi_app_resp_get_dev_addr);
    if (result != 0) {
        notify(app->shell, text, "Failed to get local device address, error code: 0x%08lX",
               (unsigned long)(uint32_t)result);
        return false;
    }
    // Six bytes take 12 hex digits, 5 separators and a terminator, 18 characters together.
    uint8_t address[18];
    rsi_6byte_dev_address_to_ascii(address, app->rsi_app_resp_get_dev_addr);
    notify(app->shell, text, "Local device address : %s", (const char*)address);
    // The cast drops const because the call takes a plain uint8_t pointer; kLocalName must not be
    // written through it.
    result = rsi_bt_set_local_name((uint8_t*)kLocalName);
    if (result != 0) {
        notify(app->shell, text, "Failed to set local name, error code: 0x%08lX",
               (unsigned long)(uint32_t)result);
        return false;
    }
    // The name is read back from the radio, so the notification shows what the radio reports and
    // not merely what was sent to it.
    rsi_bt_resp_get_local_name_t& name = app->rsi_app_resp_get_local_name;
    result = rsi_bt_get_local_name(&name);
    if (result != 0) {
        notify(app->shell, text, "Failed to get local name, error code: 0x%08lX",
               (unsigned long)(uint32_t)result);
        return false;
    }
    // The radio's answer is bounded by its record, whatever length it claims.
    const int length = name.name_len < sizeof name.name ? int(name.name_len) : int(sizeof name.name);
    // The precision limits how many characters are read, so a name that fills its array without a
    // terminator is still printed correctly.
    notify(app->shell, text, "Local name set to: %.*s", length, (const char*)name.name);
    notify(app->shell, text, "start_app: 1");
    return true;
}

}  // namespace

extern "C" {

// The shell takes a row's position and the radio takes its value, and the two differ: index 2
// sends 4 and index 3 sends 8. The extern declaration in the header gives the table external
// linkage, which a const object in C++ would not have otherwise.
const RadioToolOption ble_per_test_phy_rate[] = {
    {"1Mbps", 1}, {"2Mbps", 2}, {"125Kbps", 4}, {"500Kbps", 8}, {nullptr, 0},
};

const RadioToolOption ble_per_test_payload_type[] = {BLE_TOOL_COMMON_PAYLOAD_TYPES};

const RadioToolOption ble_per_test_transmit_mode[] = {
    {"burst", 0},
    {"continuous", 1},
    {"cw", 2},
    {nullptr, 0},
};

const RadioToolOption ble_per_test_hopping_mode[] = {
    {"no_hopping", 0},
    {"fixed_hopping", 1},
    {"random_hopping", 2},
    {nullptr, 0},
};

// The initialisers are positional, so their order has to follow the fields of the SDK's structure.
// The comments at the end of the lines name the field each value lands in.
const sl_wifi_device_configuration_t ble_per_test_configuration = {
    49,       // boot_option
    nullptr,  // the chip's own MAC address
    0,        // band: 2.4 GHz
    1,        // region_code: US
    {
        0,           // oper_mode: client
        0x0D,        // coex_mode: Wi-Fi and BLE
        0xB0,        // feature_bit_map
        0x80000000,  // tcp_ip_feature_bit_map
        0x80000000,  // custom_feature_bit_map
        0xA0480000,  // ext_custom_feature_bit_map
        0xC0000000,  // bt_feature_bit_map
        0x80000000,  // ext_tcp_ip_feature_bit_map
        0xE81E1A50,  // ble_feature_bit_map
        0x4C02,      // ble_ext_feature_bit_map
        1,           // config_feature_bit_map
    },
    {0, 0, 0},  // ta_pool
    0,          // efuse_data_type
    0,          // nwp_fw_image_number
};

// The test access address 0x71764129 low byte first; 32-byte bursts of PRBS9 at the region's maximum power
// on channel 10 at 2 Mb/s.
const rsi_ble_per_transmit_t ble_per_test_transmit_default = {
    RSI_BLE_PER_TRANSMIT_CMD,
    1,                         // transmit_enable
    {0x29, 0x41, 0x76, 0x71},  // access_addr
    2,                         // phy_rate
    10,                        // rx_chnl_num
    10,                        // tx_chnl_num
    0,                         // scrambler_seed
    1,                         // le_chnl_type
    0,                         // freq_hop_en
    2,                         // ant_sel
    0,                         // pll_mode
    1,                         // rf_type
    2,                         // rf_chain
    {32, 0},                   // pkt_len
    0,                         // payload_type
    127,                       // tx_power
    0,                         // transmit_mode: burst
    0,                         // inter_pkt_gap
    {0, 0, 0, 0},              // num_pkts: until stopped
};

// Access address, PHY rate, channels, scrambler seed and hopping agree with the transmit defaults,
// so a sender and a receiver that are both left at their defaults use the same link settings. The
// setters for channel, PHY rate and hopping write both records to keep it so.
const rsi_ble_per_receive_t ble_per_test_receive_default = {
    RSI_BLE_PER_RECEIVE_CMD,
    1,                         // receive_enable
    {0x29, 0x41, 0x76, 0x71},  // access_addr
    1,                         // ext_data_len_indication
    2,                         // phy_rate
    10,                        // rx_chnl_num
    10,                        // tx_chnl_num
    0,                         // scrambler_seed
    1,                         // le_chnl_type
    0,                         // loop_back_mode
    0,                         // freq_hop_en
    2,                         // ant_sel
    0,                         // duty_cycling_en
    0,                         // pll_mode
    1,                         // rf_type
    2,                         // rf_chain
};

// Each string ends in a carriage return and puts adds the line feed, which gives the terminal a
// full CR LF.
void ble_per_test_motd(void* context) {
    (void)context;
    puts("\r\n+---------------------------+\r");
    puts("| Welcome to BLE PER shell! |\r");
    puts("+---------------------------+\r\n\r");
    puts("Tests the BLE PER peripheral role.\r");
    puts("https://github.com/SiliconLabs/wiseconnect/tree/master/examples/snippets/ble/ble_per\r");
}

// The state is tested first, and a wrong state skips the parsing of the number.
bool ble_per_test_generic_command_guard(BLEPerTestApp* app, VornString* args, BLEPerTestState expected,
                                        uint8_t min, uint8_t max, uint8_t* result) {
    vorn_assert(app != nullptr);
    return radio_tool_guard_state(app->state, expected) && radio_tool_guard_number(args, min, max, result);
}

// Starts the status thread for the current test. The assert requires that an earlier thread has
// been ended and its pointer cleared, since a second start would lose the handle of the first.
void ble_per_test_app_show_status_start(BLEPerTestApp* app) {
    vorn_assert(app != nullptr && app->thread == nullptr);
    // This has to be reset before the thread starts; left true from the last stop, it would end
    // the new thread before its first poll.
    app->exit = false;
    // A thread can leave its loop through exit without taking the token that was released to wake
    // it. A token left over would cut short the new thread's first pause, so the semaphore is
    // emptied here.
    while (vorn_semaphore_acquire(app->wake, 0) == VornStatusOk) {
    }
    app->thread = vorn_thread_alloc_ex("BLEPerTestShowStatus", kStatusThreadStack, status_thread, app);
    vorn_thread_start(app->thread);
}

void ble_per_test_app_show_status_stop(BLEPerTestApp* app) {
    vorn_assert(app != nullptr);
    // Continuous and CW transmissions have no thread, so the callers can come here in any state.
    if (app->thread == nullptr) return;
    // The release cuts short the pause of up to 500 ms. It helps only when exit is already true,
    // since otherwise the thread would take the token, poll once more and pause again.
    ble_tool_common_thread_end(app, [app] { (void)vorn_semaphore_release(app->wake); });
}

// Builds the app in the idle state with the default records, then starts the radio and runs
// bring_up. Either failure ends in ble_per_test_app_stop, which frees the app, so the caller gets
// null and has nothing left to release.
BLEPerTestApp* ble_per_test_app_start(CliShell* shell) {
    vorn_check(shell != nullptr);
    VORN_LOG_I(TAG, "Starting");
    BLEPerTestApp* app = ble_tool_common_app_alloc<BLEPerTestApp>(shell);
    app->state = BLEPerTestStateIdle;
    app->rsi_ble_per_tx = ble_per_test_transmit_default;
    app->rsi_ble_per_rx = ble_per_test_receive_default;
    // Created before the first step that can fail, because ble_per_test_app_stop frees it on the
    // failure path too.
    app->wake = vorn_semaphore_alloc(1, 0);
    const sl_status_t init =
        sl_wifi_init(&ble_per_test_configuration, nullptr, sl_wifi_default_event_handler);
    bool started = init == SL_STATUS_OK;
    if (started) {
        notify(shell, app->msg, "Wireless Initialization Success");
        started = bring_up(app);
    } else {
        notify(shell, app->msg, "Wireless initialization failed, error code: 0x%08lX", (unsigned long)init);
    }
    if (!started) {
        // This has to come before the stop below, which frees the app and with it the message
        // string.
        notify(shell, app->msg, "Failed to start BLE PER test");
        ble_per_test_app_stop(app);
        return nullptr;
    }
    return app;
}

void ble_per_test_app_stop(BLEPerTestApp* app) {
    VORN_LOG_I(TAG, "Stopping");
    if (app != nullptr) {
        // The thread uses the semaphore and the app, so it has to be gone before either is freed.
        ble_per_test_app_show_status_stop(app);
        vorn_semaphore_free(app->wake);
        ble_tool_common_app_free(app);
    }
    // Also ends a PER test that still runs.
    const sl_status_t status = sl_wifi_deinit();
    // The status goes to the log and is not returned, so the shutdown counts as done whatever the
    // radio answered.
    VORN_LOG_I(TAG, "Wi-Fi deinit status: 0x%08lX", (unsigned long)status);
}

// Starts a transmit test from idle with the stored record. The state moves to Tx after the radio
// has accepted the request, so a refused start leaves the tool idle and open to new settings.
void ble_per_test_tx_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    BLEPerTestApp* app = app_of(context);
    if (app->state != BLEPerTestStateIdle) {
        printf("\e[31mInvalid state\r\n\e[0m");
        return;
    }
    rsi_ble_per_transmit_t& r = app->rsi_ble_per_tx;
    // The last stop left this field at 0, so it is set again before each start.
    r.transmit_enable = 1;
    const int32_t status = rsi_ble_per_transmit(&r);
    if (status != 0) {
        printf("\e[31mFailed to start BLE PER TX test, error code: 0x%08lX\e[0m",
               (unsigned long)(uint32_t)status);
        return;
    }
    // Set before the two uses that follow: status_wanted reads it now, and the status thread reads
    // it on its first pass.
    app->state = BLEPerTestStateTx;
    if (status_wanted(app)) ble_per_test_app_show_status_start(app);
    printf(
        "BLE PER test Tx started\r\ncmd id: 0x%X\r\nenable: %d\r\naccess_addr: 0x%lX\r\npkt_len: "
        "%d\r\nphy_rate: "
        "%d\r\nrx_chnl_num: %d\r\ntx_chnl_num: %d\r\nscrambler_seed: %d\r\npayload_type: %d\r\nle_chnl_type: "
        "%d\r\ntx_power: %d\r\ntransmit_mode: %d\r\nfreq_hop_en: %d\r\nant_sel: %d\r\ninter_pkt_gap: "
        "%d\r\npll_mode: %d\r\nrf_type: %d\r\nrf_chain: %d\r\n",
        r.cmd_ix, r.transmit_enable, (unsigned long)le32(r.access_addr), le16(r.pkt_len), r.phy_rate,
        r.rx_chnl_num, r.tx_chnl_num, r.scrambler_seed, r.payload_type, r.le_chnl_type, r.tx_power,
        r.transmit_mode, r.freq_hop_en, r.ant_sel, r.inter_pkt_gap, r.pll_mode, r.rf_type, r.rf_chain);
}

// Mirrors the transmit command with the receive record. A receive test has counters to show in
// each case, so the status thread starts without asking status_wanted.
void ble_per_test_rx_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    BLEPerTestApp* app = app_of(context);
    if (app->state != BLEPerTestStateIdle) {
        printf("\e[31mInvalid state\r\n\e[0m");
        return;
    }
    rsi_ble_per_receive_t& r = app->rsi_ble_per_rx;
    r.receive_enable = 1;
    const int32_t status = rsi_ble_per_receive(&r);
    if (status != 0) {
        printf("\e[31mFailed to start BLE PER RX test, error code: 0x%08lX\r\n\e[0m",
               (unsigned long)(uint32_t)status);
        return;
    }
    app->state = BLEPerTestStateRx;
    ble_per_test_app_show_status_start(app);
    printf(
        "BLE PER test Rx started\r\ncmd id: 0x%X\r\nenable: %d\r\naccess_addr: "
        "0x%lX\r\next_data_len_indication: "
        "%d\r\nphy_rate: %d\r\nrx_chnl_num: %d\r\ntx_chnl_num: %d\r\nscrambler_seed: %d\r\nle_chnl_type: "
        "%d\r\nloop_back_mode: %d\r\nfreq_hop_en: %d\r\nant_sel: %d\r\nduty_cycling_en: %d\r\npll_mode: "
        "%d\r\nrf_type: %d\r\nrf_chain: %d\r\n",
        r.cmd_ix, r.receive_enable, (unsigned long)le32(r.access_addr), r.ext_data_len_indication, r.phy_rate,
        r.rx_chnl_num, r.tx_chnl_num, r.scrambler_seed, r.le_chnl_type, r.loop_back_mode, r.freq_hop_en,
        r.ant_sel, r.duty_cycling_en, r.pll_mode, r.rf_type, r.rf_chain);
}

// Ends the running test by sending its record once more with the enable field at 0. The other
// fields keep the user's settings for the next start.
void ble_per_test_stop_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    BLEPerTestApp* app = app_of(context);
    if (app->state == BLEPerTestStateIdle) {
        puts("Invalid state\r");
        return;
    }
    const bool tx = app->state == BLEPerTestStateTx;
    // The thread ends before the radio is told to stop, so no poll of the counters runs alongside
    // the stop request.
    ble_per_test_app_show_status_stop(app);
    int32_t status;
    if (tx) {
        app->rsi_ble_per_tx.transmit_enable = 0;
        status = rsi_ble_per_transmit(&app->rsi_ble_per_tx);
    } else {
        app->rsi_ble_per_rx.receive_enable = 0;
        status = rsi_ble_per_receive(&app->rsi_ble_per_rx);
    }
    if (status != 0) {
        // The radio still runs the test: the tool stays in its state, with its counters shown again, so
        // another stop can end it and no new test starts over it.
        printf(tx ? "\e[31mFailed to stop BLE PER TX test, error code: 0x%08lX\r\n\e[0m"
                  : "\e[31mFailed to stop BLE PER RX test, error code: 0x%08lX\r\n\e[0m",
               (unsigned long)(uint32_t)status);
        if (status_wanted(app)) ble_per_test_app_show_status_start(app);
        return;
    }
    puts(tx ? "BLE PER test Tx stopped\r" : "BLE PER test Rx stopped\r");
    // Idle comes last, after the radio has confirmed the stop, because idle is what lets the start
    // and setting commands through.
    app->state = BLEPerTestStateIdle;
}

// Writes the channel, 0 to 39, to both records and to both directions in each, so the next test
// uses it whether it transmits or receives. A refused state or number leaves the records as they
// were.
void ble_per_test_channel_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLEPerTestApp* app = app_of(context);
    uint8_t value = 0;
    if (!ble_tool_common_guard_setting(app->state, BLEPerTestStateIdle, args, 0, 39,
                                       ble_tool_common_channel_usage, &value))
        return;
    app->rsi_ble_per_tx.rx_chnl_num = value;
    app->rsi_ble_per_tx.tx_chnl_num = value;
    app->rsi_ble_per_rx.rx_chnl_num = value;
    app->rsi_ble_per_rx.tx_chnl_num = value;
    printf("BLE channel set to %d", value);
}

void ble_per_test_phy_rate_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLEPerTestApp* app = app_of(context);
    uint8_t index = 0;
    // The range 0 to 3 covers the four named rates and keeps the index off the closing null row.
    if (!ble_tool_common_guard_setting(app->state, BLEPerTestStateIdle, args, 0, 3,
                                       ble_tool_common_phy_rate_usage, &index))
        return;
    app->rsi_ble_per_tx.phy_rate = uint8_t(ble_per_test_phy_rate[index].int_val);
    app->rsi_ble_per_rx.phy_rate = uint8_t(ble_per_test_phy_rate[index].int_val);
    // The answer repeats the index the user typed, not the radio's value: for 500Kbps it shows 3
    // while the records hold 8.
    printf("PHY rate set to %d", index);
}

void ble_per_test_payload_len_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLEPerTestApp* app = app_of(context);
    uint8_t value = 0;
    if (!ble_tool_common_guard_setting(app->state, BLEPerTestStateIdle, args, 1, 255, kLengthUsage, &value))
        return;
    // The length is stored low byte first. It is at most 255 and fits the first byte, so the
    // second stays 0.
    app->rsi_ble_per_tx.pkt_len[0] = value;
    app->rsi_ble_per_tx.pkt_len[1] = 0;
    printf("Payload length set to %d", value);
}

void ble_per_test_payload_type_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLEPerTestApp* app = app_of(context);
    uint8_t index = 0;
    // The index goes into the table without another check, so the upper limit of 7 has to stay
    // within the rows of BLE_TOOL_COMMON_PAYLOAD_TYPES.
    if (!ble_tool_common_guard_setting(app->state, BLEPerTestStateIdle, args, 0, 7,
                                       ble_tool_common_payload_type_usage, &index))
        return;
    app->rsi_ble_per_tx.payload_type = uint8_t(ble_per_test_payload_type[index].int_val);
    printf("Payload type set to %d", index);
}

// The mode also decides whether the next transmit test shows counters, since status_wanted looks
// for burst (0). The guard demands idle, so the mode cannot change under a running test.
void ble_per_test_mode_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLEPerTestApp* app = app_of(context);
    uint8_t index = 0;
    if (!ble_tool_common_guard_setting(app->state, BLEPerTestStateIdle, args, 0, 2, kModeUsage, &index))
        return;
    app->rsi_ble_per_tx.transmit_mode = uint8_t(ble_per_test_transmit_mode[index].int_val);
    printf("Transmit mode set to %d", index);
}

void ble_per_test_hopping_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLEPerTestApp* app = app_of(context);
    uint8_t index = 0;
    if (!ble_tool_common_guard_setting(app->state, BLEPerTestStateIdle, args, 0, 2, kHoppingUsage, &index))
        return;
    // Transmitter and receiver hop alike, as the channel is set for both.
    app->rsi_ble_per_tx.freq_hop_en = uint8_t(ble_per_test_hopping_mode[index].int_val);
    app->rsi_ble_per_rx.freq_hop_en = uint8_t(ble_per_test_hopping_mode[index].int_val);
    printf("Hopping set to %d\r\n", index);
}

void ble_per_test_tx_power_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    BLEPerTestApp* app = app_of(context);
    uint8_t value = 0;
    if (!ble_tool_common_guard_setting(app->state, BLEPerTestStateIdle, args, 1, kPowerRegionMax, kPowerUsage,
                                       &value))
        return;
    // The guard above has refused 0 and anything over 127; this closes the gap between the two
    // kinds of value. 10 and 127 pass, while 11 and 126 get the usage text.
    if (value > kPowerMaxDbm && value != kPowerRegionMax) {
        printf("%s\r\n", kPowerUsage);
        return;
    }
    app->rsi_ble_per_tx.tx_power = value;
    printf("Tx power set to %d", value);
}

void ble_per_test_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    // Both tables are static, so the pointers stored in the tool description stay valid however
    // long the shell uses them.
    static const BLEToolCommand commands[] = {
        {"tx", ble_per_test_tx_command},
        {"rx", ble_per_test_rx_command},
        {"stop", ble_per_test_stop_command},
        {"channel", ble_per_test_channel_command},
        {"phy_rate", ble_per_test_phy_rate_command},
        {"payload_len", ble_per_test_payload_len_command},
        {"payload_type", ble_per_test_payload_type_command},
        {"mode", ble_per_test_mode_command},
        {"hopping", ble_per_test_hopping_command},
        {"tx_power", ble_per_test_tx_power_command},
    };
    // The two templates adapt the typed start and stop functions to the shared shell. The count is
    // computed from the array, so a new command needs nothing but its row.
    static const BLEToolShell tool = {
        "ble_per_test",
        "ble_per",
        ble_per_test_motd,
        ble_tool_common_start<BLEPerTestApp, ble_per_test_app_start>,
        ble_tool_common_stop<BLEPerTestApp, ble_per_test_app_stop>,
        commands,
        sizeof commands / sizeof commands[0],
    };
    ble_tool_common_run_shell(pipe, &tool);
}

}  // extern "C"
