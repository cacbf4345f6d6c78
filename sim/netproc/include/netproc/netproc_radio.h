// The simulated network processor's radio test engine: what the bench tools drive through the chip SDK's
// test calls. It models
//   - the operating mode the processor was started in (a transmit test runs only in the test mode 8);
//   - the transmit test: running or not, the record it runs with, how many starts it took;
//   - the calibration store: one record per target (0 the e-fuse, 1 the flash), kept in the processor's
//     private sector of the flash file, so it survives a restart of kelu-sim;
//   - what the calibration calls were given (frequency offset, EVM offset and write, pre-distortion) and
//     the antenna, region and radio switch;
//   - the receive statistics report: started (answered "in progress"), then one report every period from
//     a script a test sets (or a failure indication), until stopped;
//   - a scan script: the next scans answer with scripted records (any number, up to 64), a failure
//     indication, or no callback at all, on the scan's timed path (NETPROC_WIFI_SCAN_MS).
// Host memory under one mutex; the reports and scan results are posted as Wi-Fi events on the processor's
// timers. Firmware side: the stand-ins in platform/chip_sdk/sim/wifi_rf_test.cpp; host side: the control
// socket (netproc_radio_control_install).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "chip_sdk/sl_si91x_rf_test.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETPROC_RADIO_TARGETS 2u
#define NETPROC_RADIO_SCAN_RECORDS_MAX 64u
#define NETPROC_RADIO_REPORTS_MAX 32u
/** The processor's private sector holds the calibration log after the wrap engine's secret. */
#define NETPROC_RADIO_CALIBRATION_ADDRESS 0xF100u
#define NETPROC_RADIO_CALIBRATION_END 0x10000u
/** A scan event's data that says "the records are the script's". */
#define NETPROC_RADIO_SCAN_MAGIC 0x4E435352u

/** Refusals of the engine. */
#define NETPROC_RADIO_NOT_TEST_MODE 0x0002u /**< SL_STATUS_INVALID_STATE: not started in mode 8 */
/** SL_STATUS_NOT_READY: a pre-distortion calibration with no transmission since the processor started,
 * so none on the channel to measure from. */
#define NETPROC_RADIO_DPD_NO_TRANSMISSION 0x0003u

typedef struct {
    bool present;
    uint32_t flags;
    int8_t gain_offset[3];
    int8_t xo_ctune;
    int8_t gain_offset_ch14;
} NetprocRadioCalibration;

/** One scripted statistics report: counts, or a failure indication with its status. */
typedef struct {
    bool fail;
    uint32_t status;
    uint16_t crc_pass;
    uint16_t crc_fail;
    uint16_t cal_rssi;
    uint32_t after_ms; /**< since the previous report (the first: since the start) */
} NetprocRadioReport;

typedef enum {
    NetprocRadioScanAir = 0,     /**< no script: the station's scan of the air */
    NetprocRadioScanRecords = 1, /**< the scripted records */
    NetprocRadioScanFail = 2,    /**< a failure indication with the status */
    NetprocRadioScanSilent = 3,  /**< no callback at all */
} NetprocRadioScanMode;

/** What a test reads back. */
typedef struct {
    uint32_t oper_mode;
    bool transmitting;
    sl_si91x_request_tx_test_info_t tx; /**< the last record started */
    uint32_t tx_starts;
    uint32_t tx_stops;
    bool have_frequency_offset;
    int32_t frequency_offset_khz;
    bool have_evm_offset;
    sl_si91x_evm_offset_t evm_offset;
    bool have_evm_write;
    sl_si91x_evm_write_t evm_write;
    uint32_t dpd_calls;
    uint16_t dpd_power_index;
    uint16_t dpd_channel; /**< the channel of the last transmission before it */
    /** The channel of the last transmission since the processor started; 0: none yet, so a
     * pre-distortion calibration is refused. */
    uint16_t transmitted_channel;
    bool have_antenna;
    uint8_t antenna;
    bool have_region;
    uint8_t region;
    bool radio_disabled;
    bool statistics;
    uint16_t statistics_channel;
    uint32_t reports_sent;
    NetprocRadioCalibration calibration[NETPROC_RADIO_TARGETS];
} NetprocRadioState;

// Firmware side (the stand-ins, on the caller's context).
void netproc_radio_started(uint32_t oper_mode);
uint32_t netproc_radio_tx_start(const sl_si91x_request_tx_test_info_t* info);
uint32_t netproc_radio_tx_stop(void);
uint32_t netproc_radio_calibration_write(const sl_si91x_calibration_write_t* record);
uint32_t netproc_radio_calibration_read(uint8_t target, sl_si91x_calibration_read_t* out);
uint32_t netproc_radio_frequency_offset(int32_t khz);
uint32_t netproc_radio_evm_offset(const sl_si91x_evm_offset_t* offset);
uint32_t netproc_radio_evm_write(const sl_si91x_evm_write_t* record);
uint32_t netproc_radio_dpd(uint16_t power_index);
uint32_t netproc_radio_antenna(uint8_t antenna);
uint32_t netproc_radio_region(uint8_t region);
uint32_t netproc_radio_disable(void);
/** SL_STATUS_IN_PROGRESS, then the scripted reports. */
uint32_t netproc_radio_statistics_start(uint16_t channel);
uint32_t netproc_radio_statistics_stop(void);
/** true when the scan script takes this scan (*status its start result), false: the air's scan. */
bool netproc_radio_scan_start(uint32_t* status);
/** The scripted records of the last scripted scan. */
size_t netproc_radio_scan_records(sl_wifi_scan_result_record_t* out, size_t max);

// Host side.
/** Replaces the report script (count 0: no script, reports of zero counts). */
bool netproc_radio_set_reports(const NetprocRadioReport* reports, size_t count, uint32_t period_ms);
/** The scan script: records for NetprocRadioScanRecords, status for NetprocRadioScanFail. */
bool netproc_radio_set_scan(NetprocRadioScanMode mode, const sl_wifi_scan_result_record_t* records,
                            size_t count, uint32_t status);
void netproc_radio_state(NetprocRadioState* out);
/** The control socket's "radio_test" operation and the "stats_reports" and "scan_script" fault kinds. */
void netproc_radio_control_install(void);

#ifdef __cplusplus
}
#endif
