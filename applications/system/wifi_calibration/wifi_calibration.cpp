/*
 * Runs a sub-shell for tuning the radio while it transmits a test signal. wifi_calibration_command
 * takes the radio, brings the processor up in transmit test mode with a CW signal on, registers
 * the sub-commands and waits for the shell to end before it undoes all this in reverse. Two pieces
 * of state link the commands: the global tx_test_info, which each start of the transmission reads,
 * and the CalibApp, which keeps the correction packets and whether a transmission runs. The
 * commands that change a transmit setting write it first and then call
 * calibration_app_flow_transmit_tx, which restarts the signal.
 */
#include "wifi_calibration.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "chip_sdk/sl_net.h"
#include "cli_registry.h"
#include "kernel.h"
#include "log.h"
#include "strint.h"

#define TAG "Calibration"

namespace {

const uint16_t kModeContinuous = 1;
const uint16_t kModeCw = 2;
const uint16_t kModeMax = 4;  // burst, continuous, CW, CW low, CW high
// The pause between a transmit start and the next stop, or a stop and the next start, outside the
// sweep.
const uint32_t kStepDelayMs = 200;
const uint32_t kSweepDelayMs = 1000;

// The context is the CalibApp given when the sub-commands were registered, so a callback
// registered without one stops here and not at its first field.
CalibApp* app_of(void* context) {
    vorn_assert(context != nullptr);
    return static_cast<CalibApp*>(context);
}

// The start step runs beside the already started shell, not as one of its commands, so its
// messages go through the shell's notification and not through puts.
void notify(CliShell* shell, const char* text) {
    VornString* s = vorn_string_alloc();
    vorn_string_set_str(s, text);
    (void)cli_shell_notification_print(shell, s);
    vorn_string_free(s);
}

// The failure's words, then its status.
void notify_status(CliShell* shell, const char* what, sl_status_t status) {
    VornString* s = vorn_string_alloc();
    vorn_string_printf(s, "%s: 0x%lx", what, (unsigned long)status);
    (void)cli_shell_notification_print(shell, s);
    vorn_string_free(s);
}

// Decimal numbers one after another from the line, each with the strint parser of its width. A comma
// may stand where a blank does, as the EVM write's usage line shows one.
struct NumberReader {
    // Points into the argument string's own buffer: the string must outlive the reader and stay
    // unchanged while it reads.
    const char* at;

    // Skips blanks, then one comma at most. With "3,4" the first read stops at ",4"; the next one
    // drops the comma here and parses 4. Blanks after the comma are left to the parser.
    void skip_separator() {
        while (*at != '\0' && isspace(static_cast<unsigned char>(*at))) ++at;
        if (*at == ',') ++at;
    }
    // Looks ahead without moving the reader, so a caller can tell an optional value that is absent
    // from one that is malformed. Anything but blanks counts, even a lone comma.
    bool more() {
        const char* p = at;
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
        return *p != '\0';
    }
    template <typename T, typename F>
    bool read(F parse, T* out) {
        // The position moves past a number only when it parsed, and the width's own parser decides
        // the range: 300 fails for u8 and passes for u16. Text after the last number read is not
        // looked at.
        skip_separator();
        char* end = nullptr;
        if (parse(at, &end, out, 10) != StrintParseNoError) return false;
        at = end;
        return true;
    }
    bool u8(uint8_t* v) {
        return read(strint_to_uint8, v);
    }
    bool i8(int8_t* v) {
        return read(strint_to_int8, v);
    }
    bool u16(uint16_t* v) {
        return read(strint_to_uint16, v);
    }
    bool u32(uint32_t* v) {
        return read(strint_to_uint32, v);
    }
    bool i32(int32_t* v) {
        return read(strint_to_int32, v);
    }
};

NumberReader reader_of(VornString* args) {
    // The reader has no empty state for a missing string; an empty line is fine and makes the
    // first read fail, which leads the commands to their usage line.
    vorn_check(args != nullptr);
    return NumberReader{vorn_string_get_cstr(args)};
}

sl_status_t tx_start(CalibApp* app) {
    const sl_status_t status = sl_si91x_transmit_test_start(&tx_test_info);
    // The state changes only on success, in tx_stop too. After a failed stop it still says Tx,
    // which makes calibration_app_stop try the stop once more.
    if (status == SL_STATUS_OK) app->state = CalibStateTx;
    return status;
}

sl_status_t tx_stop(CalibApp* app) {
    const sl_status_t status = sl_si91x_transmit_test_stop();
    if (status == SL_STATUS_OK) app->state = CalibStateIdle;
    return status;
}

// One step of the sweep: false after printing its failure (its status in *failed).
bool sweep(CalibApp* app, sl_status_t* failed) {
    // Stops the running signal, then visits each channel: transmit for a second, stop, wait a
    // second, calibrate, wait again. With six channels and the extra wait before the final write
    // the delays alone add up to 6 * 3 + 1 = 19 s, during which the command does not return.
    sl_status_t status = tx_stop(app);
    if (status != SL_STATUS_OK) {
        printf("Transmit failed to stop %lx\r\n", (unsigned long)status);
        *failed = status;
        return false;
    }
    puts("Transmit command stopped\r");
    // The array is defined further down; sizeof works here because its earlier declaration carries
    // the bound. A declaration with empty brackets would not compile here.
    const size_t channels = sizeof channel_sel / sizeof *channel_sel;
    for (size_t i = 0; i < channels; ++i) {
        // The sweep overwrites the shared channel setting. After a full run it is 13, the last
        // entry, and later starts use that until set_channel changes it.
        tx_test_info.channel = channel_sel[i];
        status = tx_start(app);
        if (status != SL_STATUS_OK) {
            printf("Transmit failed with channel num %lx\r\n", (unsigned long)status);
            *failed = status;
            return false;
        }
        printf("Transmit command started with channel num %x\r\n", unsigned(tx_test_info.channel));
        vorn_delay_ms(kSweepDelayMs);
        status = tx_stop(app);
        if (status != SL_STATUS_OK) {
            printf("Transmit failed to stop %lx\r\n", (unsigned long)status);
            *failed = status;
            return false;
        }
        puts("Transmit command stopped\r");
        vorn_delay_ms(kSweepDelayMs);
        // Runs only with the transmission stopped, once for each channel; the packet is the same
        // each time, with the power index set at the start of the app.
        status = sl_si91x_dpd_calibration(&app->dpd_calib_pkt);
        if (status != SL_STATUS_OK) {
            printf("rsi_calibration_dpd_failed %lx\r\n", (unsigned long)status);
            *failed = status;
            return false;
        }
        puts("calib val collect\r");
        // The write comes once, after the last channel has been calibrated; a failure on an
        // earlier channel returns before it, so nothing is written for a partial sweep.
        if (i + 1 == channels) {
            vorn_delay_ms(kSweepDelayMs);
            sl_si91x_calibration_write_t record;
            // Everything but target and flags goes out as zero. The record is a local one, so the
            // values kept by sl_calib_write in calib_pkt are neither sent nor changed.
            memset(&record, 0, sizeof record);
            record.target = 1;
            record.flags = 0x100;
            status = sl_si91x_calibration_write(record);
            if (status != SL_STATUS_OK) {
                printf("rsi_calib_write failed with error %lx\r\n", (unsigned long)status);
                *failed = status;
                return false;
            }
            puts("calib-write pass");
        }
        vorn_delay_ms(kSweepDelayMs);
    }
    return true;
}

}  // namespace

extern "C" {

// Global, so power, rate and channel outlive the app: a second start in the same boot transmits
// with the values last set. Only the mode is set anew by calibration_app_start. The 0x8B here is
// the code that the rate table gives for "6".
sl_si91x_request_tx_test_info_t tx_test_info = {1, 12, 0x8B, 30, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

const uint16_t channel_sel[6] = {1, 3, 6, 8, 11, 13};

// Maps the name typed after set_rate to the code stored in tx_test_info.rate: "54" gives 0x8C. The
// entry with the null name ends the table and must stay last.
const CalibOption calib_rate_options[] = {
    {"1", 0},        {"2", 2},        {"5.5", 4},         {"11", 6},       {"6", 0x8B},     {"9", 0x8F},
    {"12", 0x8A},    {"18", 0x8E},    {"24", 0x89},       {"36", 0x8D},    {"48", 0x88},    {"54", 0x8C},
    {"MCS0", 0x100}, {"MCS1", 0x101}, {"MCS2", 0x102},    {"MCS3", 0x103}, {"MCS4", 0x104}, {"MCS5", 0x105},
    {"MCS6", 0x106}, {"MCS7", 0x107}, {"MCS7_SG", 0x307}, {nullptr, 0},
};

// Used for the one sl_net_init in calibration_app_start. The transmit test mode in it is what lets
// the processor accept the test calls, so a configuration for ordinary client use cannot stand in
// for it.
const sl_wifi_device_configuration_t calibration_configuration = {
    49,
    nullptr,
    SL_WIFI_BAND_2_4GHZ,
    SL_WIFI_REGION_WORLD_DOMAIN,
    {SL_WIFI_TRANSMIT_TEST_MODE, 0, 0x6, 0x4, 0x80000000u, 0x28440000u, 0, 0x80000000u, 0, 0, 0},
    {0, 0, 0},
    0,
    0,
};

void wifi_calibration_motd(void* context) {
    (void)context;
    // puts adds the line feed itself, so each text ends in the carriage return alone to give the
    // terminal a full line end.
    puts("\r\n+-------------------------------------+\r");
    puts("| Welcome to Wi-Fi calibration shell! |\r");
    puts("+-------------------------------------+\r\n\r");
    puts(
        "Read the manual: https://www.silabs.com/documents/public/application-notes/"
        "an1436-gain-offset-calibration.pdf\r");
    puts(
        "Read the manual: https://www.silabs.com/documents/public/application-notes/"
        "an1437-crystal-calibration.pdf\r");
    puts(
        "Read the manual: https://github.com/SiliconLabs/wiseconnect/tree/master/examples/"
        "featured/wlan_rf_test/calibration_app\r");
}

bool calibration_generic_enum_arg_command_guard(VornString* args, const CalibOption* table,
                                                uint16_t* result) {
    // The result counts only after true; on false the caller returns without touching its
    // settings.
    return radio_tool_guard_name(args, table, result);
}

// Returns an app whose CW transmission is running, or null after it has freed the app and
// de-initialised the interface. The radio must already be taken, since sl_net_init restarts the
// processor.
CalibApp* calibration_app_start(CliShell* shell) {
    VORN_LOG_I(TAG, "Starting");
    // Zeroed memory matters: fields not set below, such as the gain offsets, start at 0.
    CalibApp* app = static_cast<CalibApp*>(calloc(1, sizeof(CalibApp)));
    vorn_check(app != nullptr);
    app->msg = vorn_string_alloc();
    app->shell = shell;
    app->target.target = 1;
    app->calib_pkt.target = 1;
    app->calib_pkt.flags = 6;
    // A sl_calib_write line that leaves out its last two values sends this 80 until a longer line
    // replaces it.
    app->calib_pkt.xo_ctune = 80;
    app->freq_calib_pkt.frequency_offset_in_khz = 30;
    app->evm_offset_pkt.evm_offset_val = 12;
    app->evm_offset_pkt.evm_index = 1;
    app->evm_write_pkt.target = 1;
    app->evm_write_pkt.flags = 2;
    app->evm_write_pkt.evm_offset_11G_6M_24M_11N_MCS0_MCS2 = 10;
    app->dpd_calib_pkt.dpd_power_index = 127;
    app->state = CalibStateIdle;

    // From here each step runs only if the one before succeeded, and status carries the first
    // failure down to the common clean-up.
    sl_status_t status =
        sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &calibration_configuration, nullptr, nullptr);
    if (status != SL_STATUS_OK) {
        notify_status(shell, "Failed to start Wi-Fi client interface", status);
        vorn_delay_ms(kStepDelayMs);
    } else {
        notify(shell, "Wi-Fi initialization successful");
        VORN_LOG_D(TAG, "Wi-Fi initialization successful");
        // The signal runs in continuous mode for a moment before the CW one starts, the same
        // detour that calibration_app_flow_transmit_tx takes on every change.
        tx_test_info.mode = kModeContinuous;
        status = tx_start(app);
        if (status != SL_STATUS_OK) {
            notify_status(shell, "Transmit test start failed", status);
        } else {
            VORN_LOG_D(TAG, "Wi-Fi transmit CONTINUOUS_MODE started");
            vorn_delay_ms(kStepDelayMs);
            status = tx_stop(app);
            if (status != SL_STATUS_OK) {
                notify_status(shell, "Transmit test stop failed", status);
            } else {
                VORN_LOG_D(TAG, "Wi-Fi transmit CONTINUOUS_MODE stopped");
                vorn_delay_ms(kStepDelayMs);
                tx_test_info.mode = kModeCw;
                status = tx_start(app);
                if (status != SL_STATUS_OK) {
                    notify_status(shell, "Transmit test start failed", status);
                } else {
                    notify(shell, "Transmit test started");
                    VORN_LOG_D(TAG, "Wi-Fi transmit started");
                }
            }
        }
    }
    if (status != SL_STATUS_OK) {
        // Fits whichever step failed: after a failed sl_net_init the state is idle and no transmit
        // stop is sent; after a failed stop it is still Tx and the stop is repeated.
        calibration_app_stop(app);
        return nullptr;
    }
    return app;
}

// Accepts null, for a start that failed: then only the interface is de-initialised. It frees the
// app, so no sub-command may still be able to run.
void calibration_app_stop(CalibApp* app) {
    VORN_LOG_I(TAG, "Stopping");
    if (app != nullptr) {
        if (app->state == CalibStateTx) {
            // Calls the SDK directly and not tx_stop, because the app is freed just below and its
            // state no longer matters. A failure is logged and the clean-up goes on.
            const sl_status_t status = sl_si91x_transmit_test_stop();
            if (status == SL_STATUS_OK) {
                VORN_LOG_D(TAG, "Wi-Fi transmit stopped");
            } else {
                VORN_LOG_W(TAG, "Wi-Fi transmit stop failed: 0x%lx", (unsigned long)status);
            }
        }
        vorn_string_free(app->msg);
        free(app);
    }
    const sl_status_t status = sl_net_deinit(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if (status == SL_STATUS_OK) {
        VORN_LOG_D(TAG, "Wi-Fi deinitialization successful");
    } else {
        VORN_LOG_W(TAG, "Wi-Fi deinitialization failed: 0x%lx", (unsigned long)status);
    }
}

// Restarts the signal so that new settings take effect: stop, 200 ms of continuous mode, stop,
// then the wanted mode. The caller stores its setting in tx_test_info first. True means the signal
// now runs with it; whichever step fails, the same message is printed with that step's status.
bool calibration_app_flow_transmit_tx(CalibApp* app) {
    vorn_assert(app != nullptr);
    // Kept aside because tx_start reads the mode from the global, which the detour overwrites. For
    // set_mode 0 the global goes 0, 1, 0.
    const uint16_t mode = tx_test_info.mode;
    sl_status_t status = tx_stop(app);
    if (status == SL_STATUS_OK) {
        vorn_delay_ms(kStepDelayMs);
        tx_test_info.mode = kModeContinuous;
        status = tx_start(app);
    }
    if (status == SL_STATUS_OK) {
        vorn_delay_ms(kStepDelayMs);
        status = tx_stop(app);
    }
    if (status == SL_STATUS_OK) {
        vorn_delay_ms(kStepDelayMs);
        tx_test_info.mode = mode;
        status = tx_start(app);
    }
    if (status != SL_STATUS_OK) {
        printf("Transmit test start failed: 0x%lx\r\n", (unsigned long)status);
        return false;
    }
    puts("Transmit test started\r");
    return true;
}

void wifi_calibration_freq_offset_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    CalibApp* app = app_of(context);
    NumberReader in = reader_of(args);
    int32_t khz = 0;
    if (!in.i32(&khz)) {
        puts("sl_freq_offset <freq_offset_in_KHz>\r");
        return;
    }
    // Stored before the call and kept even if the call fails. The signal is not interrupted for
    // this correction, unlike for sl_evm_offset.
    app->freq_calib_pkt.frequency_offset_in_khz = khz;
    const sl_status_t status = sl_si91x_frequency_offset(&app->freq_calib_pkt);
    if (status == SL_STATUS_OK) {
        puts("Frequency offset correction successful\r");
    } else {
        printf("Frequency offset correction failed: 0x%lx\r\n", (unsigned long)status);
    }
}

void wifi_calibration_calib_write_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    CalibApp* app = app_of(context);
    NumberReader in = reader_of(args);
    // The whole line is parsed before anything is kept: a bad value must not reach a later write.
    sl_si91x_calibration_write_t next = app->calib_pkt;
    // The order of the reads is the order on the line, and && stops at the first bad value. The
    // first five values are required.
    bool ok = in.u8(&next.target) && in.u32(&next.flags) && in.i8(&next.gain_offset[0]) &&
              in.i8(&next.gain_offset[1]) && in.i8(&next.gain_offset[2]);
    // The last two values come as a pair or not at all. "1 6 1 2 3" keeps the previous xo_ctune
    // and gain_offset_ch14; with a sixth value the seventh is required as well.
    if (ok && in.more()) ok = in.i8(&next.xo_ctune) && in.i8(&next.gain_offset_ch14);
    if (!ok) {
        puts(
            "sl_calib_write <target> <flags> <gain_offset_low> <gain_offset_mid> <gain_offset_high> "
            "<xo_ctune> "
            "<gain_offset_ch14>\r");
        return;
    }
    app->calib_pkt = next;
    sl_status_t status = sl_si91x_calibration_write(app->calib_pkt);
    if (status != SL_STATUS_OK) {
        printf("Calibration data write failed: 0x%lx\r\n", (unsigned long)status);
        return;
    }
    puts("Calibration data write successful\r");
    // Reads back from the target just written, so the values printed below are what the processor
    // reports and not an echo of the line typed.
    app->target.target = app->calib_pkt.target;
    status = sl_si91x_calibration_read(app->target, &app->calib_read_pkt);
    if (status != SL_STATUS_OK) {
        printf("Calibration data read failed: 0x%lx\r\n", (unsigned long)status);
        return;
    }
    puts("Calibration data read successful\r");
    const sl_si91x_calibration_read_t& r = app->calib_read_pkt;
    printf(
        "target %d, gain_offset_low:%d, gain_offset_2:%d, "
        "gain_offset_3:%d,xo_tune:%d,gain_offset_ch14:%d\r\n",
        r.target, r.gain_offset[0], r.gain_offset[1], r.gain_offset[2], r.xo_ctune, r.gain_offset_ch14);
}

void wifi_calibration_evm_offset_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    CalibApp* app = app_of(context);
    NumberReader in = reader_of(args);
    // Parsed into a copy, so a line with a good index and a bad offset leaves the stored packet as
    // it was.
    sl_si91x_evm_offset_t next = app->evm_offset_pkt;
    if (!in.u8(&next.evm_index) || !in.i8(&next.evm_offset_val)) {
        puts("sl_evm_offset <index> <evm_offset>\r");
        return;
    }
    app->evm_offset_pkt = next;
    // The signal must be off while the correction is applied; it is started again afterwards.
    sl_status_t status = tx_stop(app);
    if (status != SL_STATUS_OK) {
        printf("Transmit test stop failed: 0x%lx\r\n", (unsigned long)status);
        return;
    }
    puts("Transmit test stopped\r");
    status = sl_si91x_evm_offset(&app->evm_offset_pkt);
    if (status != SL_STATUS_OK) {
        printf("EVM offset correction failed: 0x%lx\r\n", (unsigned long)status);
        return;
    }
    puts("EVM offset correction successful\r");
    // Resumes directly in the current mode, without the continuous detour, as no transmit setting
    // has changed.
    status = tx_start(app);
    if (status != SL_STATUS_OK) {
        printf("Transmit test start failed: 0x%lx\r\n", (unsigned long)status);
        return;
    }
    puts("Transmit test started\r");
}

void wifi_calibration_evm_write_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    CalibApp* app = app_of(context);
    NumberReader in = reader_of(args);
    sl_si91x_evm_write_t next = app->evm_write_pkt;
    // All seven values are required, so nothing from the previous packet is reused. In "1 2 0 0 10
    // 3,4" the comma only separates the last two.
    if (!in.u8(&next.target) || !in.u32(&next.flags) || !in.u8(&next.evm_offset_11B) ||
        !in.u8(&next.evm_offset_11G_36M_54M_11N_MCS3_MCS7) ||
        !in.u8(&next.evm_offset_11G_6M_24M_11N_MCS0_MCS2) || !in.u8(&next.evm_offset_11N_MCS0) ||
        !in.u8(&next.evm_offset_11N_MCS7)) {
        puts(
            "sl_evm_write <target> <flags> <evm_offset_11B> <evm_offset_11G_36M_54M_11N_MCS3_MCS7> "
            "<evm_offset_11G_6M_24M_11N_MCS0_MCS2> <evm_offset_11N_MCS0>,<evm_offset_11N_MCS7>\r");
        return;
    }
    app->evm_write_pkt = next;
    const sl_status_t status = sl_si91x_evm_write(&app->evm_write_pkt);
    if (status == SL_STATUS_OK) {
        puts("EVM offset correction successful\r");
    } else {
        printf("EVM offset correction failed: 0x%lx\r\n", (unsigned long)status);
    }
}

void wifi_calibration_dpd_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    (void)args;
    CalibApp* app = app_of(context);
    sl_status_t failed = SL_STATUS_OK;
    // The sweep has already printed which step failed; this adds the overall verdict with the same
    // status. It leaves the transmission stopped, and the next setting command starts it again.
    if (sweep(app, &failed)) {
        puts("DPD calibration successful\r");
    } else {
        printf("DPD calibration failed: 0x%lx\r\n", (unsigned long)failed);
    }
}

void wifi_calibration_set_mode_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    CalibApp* app = app_of(context);
    NumberReader in = reader_of(args);
    uint16_t mode = 0;
    // Only the five modes the usage names reach the radio.
    if (!in.u16(&mode) || mode > kModeMax) {
        printf("set_mode <index> %d-Burst, %d-Continuos, %d-CW, %d-CW-2,5, %d-CW+5\r\n", 0, 1, 2, 3, 4);
        return;
    }
    // Must be stored before the call, which takes the wanted mode from here.
    tx_test_info.mode = mode;
    (void)calibration_app_flow_transmit_tx(app);
}

void wifi_calibration_set_channel_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    CalibApp* app = app_of(context);
    NumberReader in = reader_of(args);
    uint16_t channel = 0;
    if (!in.u16(&channel)) {
        puts("set_channel <channel> 1-13, 1-2412Mhz, 6-2437Mhz, 13-2472Mhz\r");
        return;
    }
    // A number out of range gets its own message, while text that is no number gets the usage
    // line. Both leave the signal untouched.
    if (channel < 1 || channel > 13) {
        puts("Invalid channel number\r");
        return;
    }
    tx_test_info.channel = channel;
    (void)calibration_app_flow_transmit_tx(app);
}

void wifi_calibration_set_power_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    CalibApp* app = app_of(context);
    NumberReader in = reader_of(args);
    uint16_t power = 0;
    if (!in.u16(&power)) {
        printf("set_power <power>  default=%d, 2-18dBm, 127-max power\r\n", tx_test_info.power);
        return;
    }
    // 127 is the one value accepted outside 2 to 18: 19 is refused, 127 passes.
    if ((power < 2 || power > 18) && power != 127) {
        puts("Invalid power value\r");
        return;
    }
    tx_test_info.power = power;
    (void)calibration_app_flow_transmit_tx(app);
}

void wifi_calibration_set_rate_command(PipeSide* pipe, VornString* args, void* context) {
    (void)pipe;
    CalibApp* app = app_of(context);
    uint16_t rate = 0;
    if (!calibration_generic_enum_arg_command_guard(args, calib_rate_options, &rate)) return;
    tx_test_info.rate = rate;
    // Said only when the transmission runs with it.
    if (calibration_app_flow_transmit_tx(app)) puts("Rate set\r");
}

void wifi_calibration_command(PipeSide* pipe, VornString* args, void* context) {
    (void)args;
    (void)context;
    // Belongs to this function and is used by the shell until the end, so it is freed after the
    // shell.
    CliRegistry* registry = cli_registry_alloc();
    CliShell* shell = cli_shell_alloc(wifi_calibration_motd, nullptr, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "wifi_calibration");
    // Keys typed ahead wait until the start step has ended and the sub-commands are there (or are not).
    cli_shell_hold_input(shell);
    // Started before the radio is taken, so that a refused take or a failed start has a shell to
    // be reported on.
    cli_shell_start(shell);
    // The services stop using the radio before the app restarts the processor with its own configuration.
    // A radio that could not be had is not touched: no start, and no stop that would de-initialise the
    // services' processor.
    const bool lent = radio_tool_guard_take_radio_for_shell(shell, "wifi_calibration");
    CalibApp* app = lent ? calibration_app_start(shell) : nullptr;
    // Without an app no sub-command is registered, as each one needs it as its context; the shell
    // still opens and the user leaves it as usual.
    if (app != nullptr) {
        const struct {
            const char* name;
            CliCommandExecuteCallback callback;
        } commands[] = {
            {"sl_freq_offset", wifi_calibration_freq_offset_command},
            {"sl_calib_write", wifi_calibration_calib_write_command},
            {"sl_evm_offset", wifi_calibration_evm_offset_command},
            {"sl_evm_write", wifi_calibration_evm_write_command},
            {"sl_process_dpd_calibration", wifi_calibration_dpd_command},
            {"set_mode", wifi_calibration_set_mode_command},
            {"set_channel", wifi_calibration_set_channel_command},
            {"set_power", wifi_calibration_set_power_command},
            {"set_rate", wifi_calibration_set_rate_command},
        };
        for (const auto& c : commands)
            cli_registry_add_command(registry, c.name, CliCommandFlagDefault, c.callback, app);
    }
    // Reached on every path: without it a shell whose start failed would never read a key, and the
    // join below would not return.
    cli_shell_release_input(shell);
    // Waits until the user leaves the shell. Only then can no sub-command run any more, which is
    // what makes it possible to free the app.
    cli_shell_join(shell);
    // The interface is de-initialised before the give-back, because the holders initialise the
    // processor again during it; the other way round would shut down what they had just started.
    if (lent) {
        calibration_app_stop(app);  // after a failed start too: the radio is de-initialised again
        radio_tool_guard_give_back_radio("wifi_calibration");  // the services start it again as they had it
    }
    cli_shell_free(shell);
    cli_registry_free(registry);
}

}  // extern "C"
