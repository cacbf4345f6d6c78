// Simulator only: the calls the MCPWM stand-ins received, with their arguments, in order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipSdkMcpwmCallSetOutputPolarity,
    ChipSdkMcpwmCallSetTimePeriod,
    ChipSdkMcpwmCallSetOutputMode,
    ChipSdkMcpwmCallSetBaseTimerMode,
    ChipSdkMcpwmCallPeriodControlConfig,
    ChipSdkMcpwmCallStart,
    ChipSdkMcpwmCallStop,
    ChipSdkMcpwmCallCounterReset,
} ChipSdkMcpwmCallId;

/** One call; the arguments after the block in the order of the call's declaration. */
typedef struct {
    ChipSdkMcpwmCallId call;
    uint32_t args[3];
} ChipSdkMcpwmCall;

/** Forgets the recorded calls. */
void chip_sdk_mcpwm_sim_reset(void);
/** Calls since the last reset (the record keeps the first 64). */
size_t chip_sdk_mcpwm_sim_call_count(void);
const ChipSdkMcpwmCall* chip_sdk_mcpwm_sim_call(size_t index);

#ifdef __cplusplus
}
#endif
