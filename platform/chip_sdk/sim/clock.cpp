// Simulator stand-ins of the chip SDK's clock drivers, acting on the clock models as the real drivers act
// on the chip: the PLL calls power and lock the PLLs in the M4 clock model, the core-clock switch moves the
// virtual CPU's cycle rate, and SystemCoreClock follows.
#include <string.h>

#include "chip_sdk/clock.h"
#include "chip_sdk/sim_control.h"
#include "sim_models/board.h"
#include "sim_models/clocks.h"
#include "vcpu/vcpu.h"

// Keeps the simulator's view of the clock tree: the source feeding the core, which PLLs were
// turned on, and a log of the calls made. Each SDK entry point first goes through sdk_enter, which
// logs the call and may end it with an injected error before any clock state changes. A PLL must
// be turned on before its frequency can be set; setting it also marks it locked, and the core
// switch needs that lock on the SoC PLL. The resulting rate reaches SystemCoreClock and the
// virtual CPU together, through sdk_set_core.
uint32_t SystemCoreClock = 40000000;
ChipSdkSystemClocks system_clocks;

namespace {

constexpr size_t kMaxCalls = 64;

struct ChipSdkSim {
    // One pending error per call id; 0 means the call goes ahead.
    int32_t fail_next[ChipSdkSimCallCount];
    ChipSdkSimCall calls[kMaxCalls];
    size_t call_count;
    uint32_t core_source;
    bool soc_pll_on;
    bool intf_pll_on;
};

ChipSdkSim g_sdk;

// Records the call; returns the injected failure, or 0.
int32_t sdk_enter(ChipSdkSimCall call) {
    // Only the first 64 calls keep their id; the 65th is still counted, so call_count can exceed
    // the array size.
    if (g_sdk.call_count < kMaxCalls) g_sdk.calls[g_sdk.call_count] = call;
    ++g_sdk.call_count;
    const int32_t error = g_sdk.fail_next[call];
    // An injected failure is used up by one call; the next call with the same id succeeds again.
    g_sdk.fail_next[call] = 0;
    return error;
}

uint32_t sdk_core_hz() {
    if (g_sdk.core_source == M4_SOCPLLCLK) return sim_clocks_pll_frequency(SimPllSoc);
    sim_board_ensure();
    return sim_board_config()->reset_core_clock_hz;
}

void sdk_set_core(uint32_t hz) {
    SystemCoreClock = hz;
    // Before the virtual CPU is initialised only the variable changes.
    if (vcpu_is_initialised()) vcpu_set_core_clock(hz);
}

rsi_error_t sdk_set_pll(ChipSdkSimCall call, bool on, SimPll pll, uint32_t hz, uint32_t reference_hz) {
    const int32_t error = sdk_enter(call);
    if (error != 0) return error;
    // Refused unless the matching turn-on call came first and both rates are non-zero; the model
    // is then left untouched.
    if (!on || reference_hz == 0 || hz == 0) return ERROR_CLOCK_NOT_ENABLED;
    sim_clocks_set_pll_frequency(pll, hz);
    sim_clocks_set_pll_locked(pll, true);
    return RSI_OK;
}

}  // namespace

extern "C" {

void SystemCoreClockUpdate(void) {
    if (sdk_enter(ChipSdkSimCallSystemCoreClockUpdate) != 0) return;
    sdk_set_core(sdk_core_hz());
}

rsi_error_t clk_m4_soc_clk_config(M4CLK_Type* clock_block, uint32_t source, uint32_t divider) {
    const int32_t error = sdk_enter(ChipSdkSimCallM4SocClkConfig);
    if (error != 0) return error;
    if (clock_block != M4CLK || (source != M4_ULPREFCLK && source != M4_SOCPLLCLK)) return 1;
    if (source == M4_SOCPLLCLK && !sim_clocks_pll_locked(SimPllSoc)) return ERROR_CLOCK_NOT_ENABLED;
    // Must be stored before sdk_core_hz runs, which picks the rate by this field.
    g_sdk.core_source = source;
    uint32_t hz = sdk_core_hz();
    // A divider of 0 leaves the source undivided: 40000000 Hz with divider 2 gives 20000000, with
    // 0 it stays 40000000.
    if (divider != 0) hz /= divider;
    sdk_set_core(hz);
    return RSI_OK;
}

rsi_error_t clk_soc_pll_turn_on(void) {
    const int32_t error = sdk_enter(ChipSdkSimCallSocPllTurnOn);
    if (error != 0) return error;
    g_sdk.soc_pll_on = true;
    return RSI_OK;
}

rsi_error_t clk_set_soc_pll_freq(const M4CLK_Type* clock_block, uint32_t frequency_hz,
                                 uint32_t reference_hz) {
    (void)clock_block;
    return sdk_set_pll(ChipSdkSimCallSetSocPllFreq, g_sdk.soc_pll_on, SimPllSoc, frequency_hz, reference_hz);
}

rsi_error_t clk_intf_pll_turn_on(void) {
    const int32_t error = sdk_enter(ChipSdkSimCallIntfPllTurnOn);
    if (error != 0) return error;
    g_sdk.intf_pll_on = true;
    return RSI_OK;
}

rsi_error_t clk_set_intf_pll_freq(const M4CLK_Type* clock_block, uint32_t frequency_hz,
                                  uint32_t reference_hz) {
    (void)clock_block;
    return sdk_set_pll(ChipSdkSimCallSetIntfPllFreq, g_sdk.intf_pll_on, SimPllIntf, frequency_hz,
                       reference_hz);
}

void sli_si91x_xtal_turn_on_request_from_m4_to_TA(void) {
    // The crystal needs no network processor on the simulator: the request is only recorded.
    (void)sdk_enter(ChipSdkSimCallXtalTurnOn);
}

void chip_sdk_sim_reset(void) {
    // Drops the log, pending failures and PLL flags; SystemCoreClock and the clock models keep
    // their values.
    memset(&g_sdk, 0, sizeof g_sdk);
    g_sdk.core_source = M4_ULPREFCLK;
    memset(&system_clocks, 0, sizeof system_clocks);
}

void chip_sdk_sim_fail_next(ChipSdkSimCall call, int32_t error) {
    g_sdk.fail_next[call] = error;
}

size_t chip_sdk_sim_call_count(void) {
    return g_sdk.call_count;
}

ChipSdkSimCall chip_sdk_sim_call(size_t index) {
    return index < kMaxCalls ? g_sdk.calls[index] : ChipSdkSimCallCount;
}

const char* chip_sdk_sim_call_name(ChipSdkSimCall call) {
    // Indexed by call id, so the order must follow the ChipSdkSimCall enumerators.
    static const char* const names[] = {
        "SystemCoreClockUpdate",
        "clk_m4_soc_clk_config",
        "clk_soc_pll_turn_on",
        "clk_set_soc_pll_freq",
        "clk_intf_pll_turn_on",
        "clk_set_intf_pll_freq",
        "sli_si91x_xtal_turn_on_request_from_m4_to_TA",
        "sl_mbedtls_init",
    };
    return call < ChipSdkSimCallCount ? names[call] : "?";
}

// Records the mbed TLS start-up for chip_sdk_sim_calls (startup.cpp).
int32_t chip_sdk_sim_enter_mbedtls(void) {
    return sdk_enter(ChipSdkSimCallMbedtlsInit);
}

}  // extern "C"
