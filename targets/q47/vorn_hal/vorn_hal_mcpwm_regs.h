#pragma once

// Motor-control PWM block: four channels, each with its own time base (period,
// counter, run and reset control) and duty register. 32-bit registers.
//
// The hardware layer itself touches only the time-period control words (counter
// reset), the duty registers, the duty-update control pair and the common
// time-period word; the rest of each channel belongs to the chip SDK's driver.

#define MCPWM_BASE 0x47070000u
#define MCPWM_CHANNELS 4u

// A channel's time base: channel 0's block sits apart from the other three.
#define MCPWM_CH_BASE(ch) (MCPWM_BASE + ((ch) == 0u ? 0x20u : 0xE0u + 0x18u * (ch)))
#define MCPWM_TIME_PRD_WR(ch) (MCPWM_CH_BASE(ch) + 0x00u)         /* period, ticks (16 bits) */
#define MCPWM_TIME_PRD_CNTR_WR(ch) (MCPWM_CH_BASE(ch) + 0x04u)    /* counter start value */
#define MCPWM_TIME_PRD_PARAM(ch) (MCPWM_CH_BASE(ch) + 0x08u)      /* prescale, postscale, timer mode */
#define MCPWM_TIME_PRD_CNTR_VALUE(ch) (MCPWM_CH_BASE(ch) + 0x10u) /* counter now (read only) */
#define MCPWM_TIME_PRD_CTRL(ch) (MCPWM_CH_BASE(ch) + 0x14u)
#define MCPWM_TIME_PRD_CTRL_CH0 (MCPWM_BASE + 0x034u)
#define MCPWM_TIME_PRD_CTRL_CH2 (MCPWM_BASE + 0x124u)
#define MCPWM_TIME_PRD_CTRL_CH3 (MCPWM_BASE + 0x13Cu)

#define MCPWM_PERIOD_MASK 0xFFFFu
#define MCPWM_PARAM_PRESCALE_SHIFT 0u
#define MCPWM_PARAM_PRESCALE_MASK (0xFu << 0)
#define MCPWM_PARAM_POSTSCALE_SHIFT 4u
#define MCPWM_PARAM_POSTSCALE_MASK (0xFu << 4)
#define MCPWM_PARAM_TIMER_MODE_SHIFT 8u
#define MCPWM_PARAM_TIMER_MODE_MASK (0x3u << 8)
#define MCPWM_CTRL_COUNTER_RESET (1u << 0) /* holds the counter at its start value */
#define MCPWM_CTRL_RUN (1u << 1)           /* the time base counts */

// Duty-cycle update control: a set/reset pair over one control word.
#define MCPWM_DUTYCYCLE_CTRL_SET (MCPWM_BASE + 0x050u)
#define MCPWM_DUTYCYCLE_CTRL_RESET (MCPWM_BASE + 0x054u)
#define MCPWM_DUTYCYCLE_CTRL_IMMEDIATE_UPDATE (1u << 0)

// Duty of channel n, in ticks of its period (bits 0..15; the upper bits are kept).
#define MCPWM_DUTYCYCLE_WR(ch) (MCPWM_BASE + 0x058u + 4u * (ch))
#define MCPWM_DUTYCYCLE_MASK 0xFFFFu

#define MCPWM_TIME_PRD_COMMON (MCPWM_BASE + 0x148u)
#define MCPWM_TIME_PRD_COMMON_USE_CH0 (1u << 0)

// Output pairs: bit n of the mode word is channel n (0 complementary, 1
// independent); the polarity word holds the low-side (bit 0) and high-side (bit
// 1) output polarity, 1 = active high.
#define MCPWM_OUTPUT_MODE (MCPWM_BASE + 0x14Cu)
#define MCPWM_OUTPUT_POLARITY (MCPWM_BASE + 0x150u)
#define MCPWM_OUTPUT_POLARITY_LOW (1u << 0)
#define MCPWM_OUTPUT_POLARITY_HIGH (1u << 1)

#define MCPWM_WINDOW 0x200u
