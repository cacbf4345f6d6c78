// Simulator stand-ins of the chip SDK's motor-control PWM driver. They program the MCPWM model's registers
// through the bus as the SDK's driver programs the block, so the gate check and the register trace see
// them, and they record each call with its arguments for the tests.
#include <string.h>

#include "chip_sdk/mcpwm.h"
#include "chip_sdk/mcpwm_sim.h"
#include "sim_bus/bus.h"
#include "vorn_hal_mcpwm_regs.h"

namespace {

// Turns each PWM driver call into register accesses on the simulated bus. A call is recorded
// first, then its block, channel and ranges are checked, and only then are registers touched, so a
// refused call appears in the log but leaves the hardware model alone. Registers that hold several
// fields or channels are changed through modify, the others are written whole. Resetting the log
// does not reset the registers.
constexpr size_t kMaxCalls = 64;

struct McpwmSim {
    ChipSdkMcpwmCall calls[kMaxCalls];
    // Counts calls beyond kMaxCalls too, so it is not a valid bound for the array on its own.
    size_t call_count;
};

McpwmSim g_mcpwm_sim;

// Arguments are stored in the driver's parameter order without the block; unused places are 0.
void record(ChipSdkMcpwmCallId call, uint32_t a0, uint32_t a1, uint32_t a2) {
    if (g_mcpwm_sim.call_count < kMaxCalls) g_mcpwm_sim.calls[g_mcpwm_sim.call_count] = {call, {a0, a1, a2}};
    ++g_mcpwm_sim.call_count;
}

// The block pointer is only compared, not dereferenced; register addresses come from the MCPWM
// macros.
bool valid(const RSI_MCPWM_T* block, uint32_t channel) {
    return block == MCPWM && channel < MCPWM_CHANNELS;
}

// Costs one bus read and one write. Masking the value protects neighbouring fields: register 0xF0,
// mask 0x0F and value 0x13 give 0xF3.
void modify(uint32_t address, uint32_t mask, uint32_t value) {
    sim_bus_write(address, (sim_bus_read(address, 4) & ~mask) | (value & mask), 4);
}

// The run and counter-reset controls of a channel's time base.
rsi_error_t write_ctrl(ChipSdkMcpwmCallId call, const RSI_MCPWM_T* block, uint8_t channel, uint32_t mask,
                       uint32_t value) {
    record(call, channel, 0, 0);
    if (!valid(block, channel)) return ERROR_PWM_INVALID_ARG;
    modify(MCPWM_TIME_PRD_CTRL(channel), mask, value);
    return RSI_OK;
}

}  // namespace

extern "C" {

rsi_error_t mcpwm_set_output_polarity(RSI_MCPWM_T* block, uint8_t polarity_low, uint8_t polarity_high) {
    record(ChipSdkMcpwmCallSetOutputPolarity, polarity_low, polarity_high, 0);
    // There is no channel argument, so valid cannot be used here.
    if (block != MCPWM || polarity_low > 1 || polarity_high > 1) return ERROR_PWM_INVALID_ARG;
    sim_bus_write(MCPWM_OUTPUT_POLARITY,
                  (polarity_low != 0 ? MCPWM_OUTPUT_POLARITY_LOW : 0u) |
                      (polarity_high != 0 ? MCPWM_OUTPUT_POLARITY_HIGH : 0u),
                  4);
    return RSI_OK;
}

rsi_error_t mcpwm_set_time_period(RSI_MCPWM_T* block, uint8_t channel, uint16_t period,
                                  uint16_t initial_count) {
    record(ChipSdkMcpwmCallSetTimePeriod, channel, period, initial_count);
    if (!valid(block, channel)) return ERROR_PWM_INVALID_ARG;
    sim_bus_write(MCPWM_TIME_PRD_WR(channel), period, 4);
    sim_bus_write(MCPWM_TIME_PRD_CNTR_WR(channel), initial_count, 4);
    return RSI_OK;
}

rsi_error_t mcpwm_set_output_mode(RSI_MCPWM_T* block, uint8_t mode, uint8_t channel) {
    // Mode comes before channel here, whereas mcpwm_set_time_period records the channel first.
    record(ChipSdkMcpwmCallSetOutputMode, mode, channel, 0);
    if (!valid(block, channel) || mode > 1) return ERROR_PWM_INVALID_ARG;
    // One bit per channel: channel 2 with mode 1 sets 0x4, with mode 0 clears it, and the other
    // channels keep theirs.
    modify(MCPWM_OUTPUT_MODE, 1u << channel, uint32_t(mode) << channel);
    return RSI_OK;
}

rsi_error_t mcpwm_set_base_timer_mode(RSI_MCPWM_T* block, uint8_t mode, uint8_t channel) {
    record(ChipSdkMcpwmCallSetBaseTimerMode, mode, channel, 0);
    if (!valid(block, channel) || mode > 3) return ERROR_PWM_INVALID_ARG;
    // The prescale and postscale fields share this register and stay as they are.
    modify(MCPWM_TIME_PRD_PARAM(channel), MCPWM_PARAM_TIMER_MODE_MASK,
           uint32_t(mode) << MCPWM_PARAM_TIMER_MODE_SHIFT);
    return RSI_OK;
}

rsi_error_t mcpwm_period_control_config(RSI_MCPWM_T* block, uint32_t postscale, uint32_t prescale,
                                        uint8_t channel) {
    record(ChipSdkMcpwmCallPeriodControlConfig, postscale, prescale, channel);
    if (!valid(block, channel) || postscale > 15 || prescale > 15) return ERROR_PWM_INVALID_ARG;
    // Both scales change in a single write, which leaves the timer mode intact.
    modify(MCPWM_TIME_PRD_PARAM(channel), MCPWM_PARAM_PRESCALE_MASK | MCPWM_PARAM_POSTSCALE_MASK,
           (prescale << MCPWM_PARAM_PRESCALE_SHIFT) | (postscale << MCPWM_PARAM_POSTSCALE_SHIFT));
    return RSI_OK;
}

rsi_error_t mcpwm_start(RSI_MCPWM_T* block, uint8_t channel) {
    return write_ctrl(ChipSdkMcpwmCallStart, block, channel, MCPWM_CTRL_RUN, MCPWM_CTRL_RUN);
}

rsi_error_t mcpwm_stop(RSI_MCPWM_T* block, uint8_t channel) {
    // The value 0 under the run mask clears just the run bit.
    return write_ctrl(ChipSdkMcpwmCallStop, block, channel, MCPWM_CTRL_RUN, 0);
}

rsi_error_t mcpwm_counter_reset(RSI_MCPWM_T* block, uint8_t channel) {
    // Sets the bit; no code here clears it again.
    return write_ctrl(ChipSdkMcpwmCallCounterReset, block, channel, MCPWM_CTRL_COUNTER_RESET,
                      MCPWM_CTRL_COUNTER_RESET);
}

void chip_sdk_mcpwm_sim_reset(void) {
    memset(&g_mcpwm_sim, 0, sizeof g_mcpwm_sim);
}

size_t chip_sdk_mcpwm_sim_call_count(void) {
    return g_mcpwm_sim.call_count;
}

const ChipSdkMcpwmCall* chip_sdk_mcpwm_sim_call(size_t index) {
    // Both limits are needed: after 70 calls, index 64 is below the count but past the array. The
    // pointer leads into the log itself, so chip_sdk_mcpwm_sim_reset wipes what it shows.
    return index < kMaxCalls && index < g_mcpwm_sim.call_count ? &g_mcpwm_sim.calls[index] : nullptr;
}

}  // extern "C"
