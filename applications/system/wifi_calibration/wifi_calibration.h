#pragma once

// `wifi_calibration`: a nested shell on the caller's pipe for calibrating the
// radio on a test bench. It restarts the network processor in its
// transmit-test mode with a continuous-wave transmission; the sub-commands
// adjust the transmission and write calibration values (crystal frequency
// offset, gain offsets, EVM offsets, a pre-distortion sweep). The transmit
// record outlives a run: the next run starts where the last one left power,
// rate and channel.

#include <stdint.h>

#include "chip_sdk/sl_si91x_rf_test.h"
#include "cli_shell.h"
#include "pipe.h"
#include "radio_tool_guard.h"
#include "vorn_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t CalibState;
enum {
    CalibStateIdle = 0,
    CalibStateTx = 1,
};

typedef RadioToolOption CalibOption;

typedef struct {
    VornString* msg;
    CliShell* shell;
    sl_si91x_calibration_read_t target;
    sl_si91x_calibration_read_t calib_read_pkt;
    sl_si91x_calibration_write_t calib_pkt;
    sl_si91x_freq_offset_t freq_calib_pkt;
    sl_si91x_evm_offset_t evm_offset_pkt;
    sl_si91x_evm_write_t evm_write_pkt;
    sl_si91x_get_dpd_calib_data_t dpd_calib_pkt;
    CalibState state;
} CalibApp;

/** The module-wide transmit record, kept between runs. */
extern sl_si91x_request_tx_test_info_t tx_test_info;
extern const CalibOption calib_rate_options[];
extern const sl_wifi_device_configuration_t calibration_configuration;
extern const uint16_t channel_sel[6];

void wifi_calibration_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_motd(void* context);
/** The app, or null when the radio did not start (then already stopped). */
CalibApp* calibration_app_start(CliShell* shell);
void calibration_app_stop(CalibApp* app);
/** Restarts the transmission with the record (continuous first, then the
 * chosen mode); false after printing the failure. */
bool calibration_app_flow_transmit_tx(CalibApp* app);
/** The name guard without a state test. */
bool calibration_generic_enum_arg_command_guard(VornString* args, const CalibOption* table, uint16_t* result);

void wifi_calibration_freq_offset_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_calib_write_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_evm_offset_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_evm_write_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_dpd_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_set_mode_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_set_channel_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_set_power_command(PipeSide* pipe, VornString* args, void* context);
void wifi_calibration_set_rate_command(PipeSide* pipe, VornString* args, void* context);

#ifdef __cplusplus
}
#endif
