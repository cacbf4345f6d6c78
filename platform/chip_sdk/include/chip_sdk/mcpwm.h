// Chip SDK: the motor-control PWM driver calls the status-light PWM makes. Declared as the firmware uses
// them; on the chip they are the SDK's, on the simulator the stand-ins of platform/chip_sdk/sim program the
// MCPWM model's registers.
#pragma once

#include <stdint.h>

#include "chip_sdk/clock.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The MCPWM block. Only its address is used: the firmware adds register offsets to it. */
typedef struct ChipSdkMcpwm RSI_MCPWM_T;
#define MCPWM ((RSI_MCPWM_T*)0x47070000u)

/** A channel number above 3, or an argument outside its field. */
#define ERROR_PWM_INVALID_ARG 0x1801

/** Output polarity of the low-side and high-side outputs: 1 active high, 0 active low. */
rsi_error_t mcpwm_set_output_polarity(RSI_MCPWM_T* block, uint8_t polarity_low, uint8_t polarity_high);
/** A channel's period in ticks (16 bits) and the counter's start value. */
rsi_error_t mcpwm_set_time_period(RSI_MCPWM_T* block, uint8_t channel, uint16_t period,
                                  uint16_t initial_count);
/** Output pair mode of a channel: 0 complementary, 1 independent. */
rsi_error_t mcpwm_set_output_mode(RSI_MCPWM_T* block, uint8_t mode, uint8_t channel);
/** Base timer mode of a channel: 0 free running, up to 3. */
rsi_error_t mcpwm_set_base_timer_mode(RSI_MCPWM_T* block, uint8_t mode, uint8_t channel);
/** Postscale and prescale of a channel's time base (0..15 each; 0 = every tick). */
rsi_error_t mcpwm_period_control_config(RSI_MCPWM_T* block, uint32_t postscale, uint32_t prescale,
                                        uint8_t channel);
/** The channel's time base counts. */
rsi_error_t mcpwm_start(RSI_MCPWM_T* block, uint8_t channel);
/** The channel's time base stops; the counter keeps its value. */
rsi_error_t mcpwm_stop(RSI_MCPWM_T* block, uint8_t channel);
/** Holds the channel's counter at its start value until the reset is released. */
rsi_error_t mcpwm_counter_reset(RSI_MCPWM_T* block, uint8_t channel);

#ifdef __cplusplus
}
#endif
