// Simulator stand-ins of the chip SDK's radio test calls, over the network processor's radio test engine
// (sim/netproc/netproc_radio.h). Each is a command on the processor's command path: in the call log with
// what it was given, failed or stalled by name, refused with "not initialised" while the processor is off.
#include <string.h>

#include "chip_sdk/sl_si91x_rf_test.h"
#include "netproc/netproc.h"
#include "netproc/netproc_calls.h"
#include "netproc/netproc_radio.h"

namespace {

// The same strings the calls below pass to netproc_call_begin, one for each function in the extern
// "C" block. A renamed or added call has to be changed in both places, because nothing at compile
// time ties the two together.
const char* const kCalls[] = {
    "sl_si91x_transmit_test_start",
    "sl_si91x_transmit_test_stop",
    "sl_si91x_calibration_write",
    "sl_si91x_calibration_read",
    "sl_si91x_frequency_offset",
    "sl_si91x_evm_offset",
    "sl_si91x_evm_write",
    "sl_si91x_dpd_calibration",
    "sl_wifi_set_antenna",
    "sl_wifi_start_statistic_report",
    "sl_wifi_stop_statistic_report",
    "sl_si91x_set_device_region",
    "sl_si91x_disable_radio",
};
// The flag exists for its initialiser: evaluating it during static initialisation registers the
// names without any set-up call from elsewhere.
const bool g_declared = [] {
    // The table goes over as a pointer and an element count. It has static storage, so the
    // pointers stay valid for the whole run.
    netproc_calls_declare(kCalls, sizeof kCalls / sizeof *kCalls);
    return true;
}();

// Asked inside the netproc_call_begin branch, after the call has been announced, so a refusal for
// a stopped processor still passes through netproc_call_begin and netproc_call_end.
uint32_t ready() {
    return netproc_is_running() ? SL_STATUS_OK : SL_STATUS_NOT_INITIALIZED;
}

}  // namespace

extern "C" {

// The pattern all the calls here share: netproc_call_begin takes the name and formatted arguments
// and decides whether the body runs. The body checks its preconditions and then asks the radio
// engine. If the body is skipped, status is still SL_STATUS_OK, and what the caller sees is
// whatever netproc_call_end returns for it. Every path must reach netproc_call_end, so there is no
// early return.
sl_status_t sl_si91x_transmit_test_start(const sl_si91x_request_tx_test_info_t* info) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    // The arguments are evaluated before the null check below, so each field read carries its own
    // guard. A null info is written as enable=0 power=0 rate=0x0 and so on.
    if (netproc_call_begin(&call, "sl_si91x_transmit_test_start", true,
                           "enable=%u power=%u rate=0x%lX length=%u mode=%u channel=%u",
                           info ? unsigned(info->enable) : 0u, info ? unsigned(info->power) : 0u,
                           info ? (unsigned long)info->rate : 0ul, info ? unsigned(info->length) : 0u,
                           info ? unsigned(info->mode) : 0u, info ? unsigned(info->channel) : 0u)) {
        // Null is tested before the processor state: a null pointer while the processor is off
        // gives SL_STATUS_NULL_POINTER, not SL_STATUS_NOT_INITIALIZED.
        status = info == nullptr ? SL_STATUS_NULL_POINTER : ready();
        // Reached with info known to be non-null; any engine error replaces the OK and is passed
        // on through netproc_call_end.
        if (status == SL_STATUS_OK) status = netproc_radio_tx_start(info);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_transmit_test_stop(void) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_transmit_test_stop", true, "%s", "")) {
        // With no arguments to check, the processor state is the one precondition tested here.
        // Whether a test is actually running is left to the engine's own status.
        status = ready();
        if (status == SL_STATUS_OK) status = netproc_radio_tx_stop();
    }
    return netproc_call_end(&call, status);
}

// The request comes by value, so there is no null case to handle.
sl_status_t sl_si91x_calibration_write(sl_si91x_calibration_write_t r) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    // The offsets and xo_ctune are printed signed, so a negative correction reads as such in the
    // text; flags is printed in hex as a bit mask.
    if (netproc_call_begin(&call, "sl_si91x_calibration_write", true,
                           "target=%u flags=0x%lX gain_offset=%d,%d,%d xo_ctune=%d gain_offset_ch14=%d",
                           unsigned(r.target), (unsigned long)r.flags, r.gain_offset[0], r.gain_offset[1],
                           r.gain_offset[2], r.xo_ctune, r.gain_offset_ch14)) {
        status = ready();
        // The engine gets the address of this function's own copy, which is gone once the call
        // returns.
        if (status == SL_STATUS_OK) status = netproc_radio_calibration_write(&r);
    }
    return netproc_call_end(&call, status);
}

// The first argument is a whole calibration record, but just its target field is used, to select
// what to read; the result goes to out.
sl_status_t sl_si91x_calibration_read(sl_si91x_calibration_read_t target, sl_si91x_calibration_read_t* out) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_calibration_read", true, "target=%u", unsigned(target.target))) {
        // When this check refuses the call, the engine is not reached and *out keeps what the
        // caller had in it, so the status must be checked before the data is used.
        status = out == nullptr ? SL_STATUS_NULL_POINTER : ready();
        if (status == SL_STATUS_OK) status = netproc_radio_calibration_read(target.target, out);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_frequency_offset(const sl_si91x_freq_offset_t* offset) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    // The value is cast to long to match %ld, which keeps its sign. A null offset is written as
    // khz=0, the same text as a real offset of zero; the returned status tells them apart.
    if (netproc_call_begin(&call, "sl_si91x_frequency_offset", true, "khz=%ld",
                           offset ? (long)offset->frequency_offset_in_khz : 0l)) {
        status = offset == nullptr ? SL_STATUS_NULL_POINTER : ready();
        // The dereference relies on the check above: a null offset has already made status
        // something other than OK.
        if (status == SL_STATUS_OK) status = netproc_radio_frequency_offset(offset->frequency_offset_in_khz);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_evm_offset(const sl_si91x_evm_offset_t* offset) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    // The index is written as given, and its range is not checked here; the engine receives the
    // whole structure and its status is the answer.
    if (netproc_call_begin(&call, "sl_si91x_evm_offset", true, "index=%u offset=%d",
                           offset ? unsigned(offset->evm_index) : 0u, offset ? offset->evm_offset_val : 0)) {
        status = offset == nullptr ? SL_STATUS_NULL_POINTER : ready();
        if (status == SL_STATUS_OK) status = netproc_radio_evm_offset(offset);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_evm_write(const sl_si91x_evm_write_t* r) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    // The five offsets are printed in the order of the arguments below, starting with 11B and
    // ending with 11N_MCS7. Reordering them would change the meaning of the text without any
    // compiler warning.
    if (netproc_call_begin(
            &call, "sl_si91x_evm_write", true, "target=%u flags=0x%lX offsets=%u,%u,%u,%u,%u",
            r ? unsigned(r->target) : 0u, r ? (unsigned long)r->flags : 0ul,
            r ? unsigned(r->evm_offset_11B) : 0u, r ? unsigned(r->evm_offset_11G_36M_54M_11N_MCS3_MCS7) : 0u,
            r ? unsigned(r->evm_offset_11G_6M_24M_11N_MCS0_MCS2) : 0u,
            r ? unsigned(r->evm_offset_11N_MCS0) : 0u, r ? unsigned(r->evm_offset_11N_MCS7) : 0u)) {
        status = r == nullptr ? SL_STATUS_NULL_POINTER : ready();
        if (status == SL_STATUS_OK) status = netproc_radio_evm_write(r);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_dpd_calibration(const sl_si91x_get_dpd_calib_data_t* data) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_dpd_calibration", true, "dpd_power_index=%u",
                           data ? unsigned(data->dpd_power_index) : 0u)) {
        status = data == nullptr ? SL_STATUS_NULL_POINTER : ready();
        // The engine takes the bare power index, not the structure, so a field added to the
        // structure would need a new engine parameter to have an effect.
        if (status == SL_STATUS_OK) status = netproc_radio_dpd(data->dpd_power_index);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_set_antenna(sl_wifi_interface_t interface, sl_wifi_antenna_t antenna) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_set_antenna", true, "interface=%u antenna=%u", unsigned(interface),
                           unsigned(antenna))) {
        status = ready();
        // The interface appears in the call's text but is not handed to the engine, so the antenna
        // choice is the same whichever interface is named.
        if (status == SL_STATUS_OK) status = netproc_radio_antenna(antenna);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_start_statistic_report(sl_wifi_interface_t interface, uint16_t channel, uint8_t band,
                                           uint8_t bandwidth) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_start_statistic_report", true,
                           "interface=%u channel=%u band=%u bandwidth=%u", unsigned(interface),
                           unsigned(channel), unsigned(band), unsigned(bandwidth))) {
        status = ready();
        // Of the four arguments the engine gets the channel alone; band and bandwidth can be seen
        // in the call's text but do not alter the report.
        if (status == SL_STATUS_OK) status = netproc_radio_statistics_start(channel);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_wifi_stop_statistic_report(sl_wifi_interface_t interface) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_wifi_stop_statistic_report", true, "interface=%u",
                           unsigned(interface))) {
        // The interface is not checked against the one given at the start; stopping depends on the
        // processor running and on the engine's status.
        status = ready();
        if (status == SL_STATUS_OK) status = netproc_radio_statistics_stop();
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_set_device_region(uint32_t operation_mode, uint8_t band, uint8_t region) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_set_device_region", true, "mode=%lu band=%u region=%u",
                           (unsigned long)operation_mode, unsigned(band), unsigned(region))) {
        status = ready();
        // Operation mode and band end in the call's text; two calls that differ just in those ask
        // the engine for the same region.
        if (status == SL_STATUS_OK) status = netproc_radio_region(region);
    }
    return netproc_call_end(&call, status);
}

sl_status_t sl_si91x_disable_radio(void) {
    NetprocCall call;
    sl_status_t status = SL_STATUS_OK;
    if (netproc_call_begin(&call, "sl_si91x_disable_radio", true, "%s", "")) {
        // Disabling goes through the same gate as the rest: with the processor already off it is
        // refused, not treated as a success.
        status = ready();
        if (status == SL_STATUS_OK) status = netproc_radio_disable();
    }
    return netproc_call_end(&call, status);
}

}  // extern "C"
