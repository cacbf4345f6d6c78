// The status light's three PWM channels. The chip SDK's driver programs each
// channel's time base; this module owns the counter resets, the duties and the
// pins.
#include "vorn_hal_pwm.h"

#include "chip_sdk/mcpwm.h"
#include "check.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_gpio.h"
#include "vorn_hal_mcpwm_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_resources.h"

namespace {

constexpr uint32_t kPwmHz = 3000u;
constexpr GpioAltFn kPwmFunction = 10;
constexpr uint32_t kChannelCount = 3;

// Red, green, blue: the channel and its output pin.
struct PwmChannel {
    uint8_t channel;
    const GpioPin* pin;
};
const PwmChannel pwm_channels[kChannelCount] = {
    {0, &gpio_pwm_red},
    {2, &gpio_pwm_green},
    {3, &gpio_pwm_blue},
};

uint32_t pwm_period_ticks(void) {
    return SystemCoreClock / kPwmHz;
}

void pwm_configure_channel(uint8_t channel, uint32_t period) {
    vorn_check(channel < MCPWM_CHANNELS);
    (void)mcpwm_set_time_period(MCPWM, channel, (uint16_t)period, 0);
    (void)mcpwm_set_output_mode(MCPWM, 0, channel);
    vorn_hal_reg_clear32(MCPWM_DUTYCYCLE_WR(channel), MCPWM_DUTYCYCLE_MASK);
    (void)mcpwm_set_base_timer_mode(MCPWM, 0, channel);
    vorn_hal_reg_set32(MCPWM_TIME_PRD_COMMON, MCPWM_TIME_PRD_COMMON_USE_CH0);
}

// value/256 of the period: bits 8..23 of value x ticks.
void pwm_set_duty(uint8_t channel, uint8_t value, uint32_t ticks) {
    const uint32_t duty = (((uint32_t)value * ticks) >> 8) & MCPWM_DUTYCYCLE_MASK;
    vorn_hal_reg_modify32(MCPWM_DUTYCYCLE_WR(channel), MCPWM_DUTYCYCLE_MASK, duty);
}

}  // namespace

void vorn_hal_pwm_init(void) {
    const uint32_t period = pwm_period_ticks();
    // The time base is 16 bits: a faster core clock would silently shorten
    // the period and every colour with it.
    vorn_check(period != 0u && period <= MCPWM_PERIOD_MASK);
    vorn_hal_bus_enable(VornHalBusMCPWM_PCLK);
    (void)mcpwm_set_output_polarity(MCPWM, 1, 1);
    for (const PwmChannel& c : pwm_channels) pwm_configure_channel(c.channel, period);
    for (const PwmChannel& c : pwm_channels) (void)mcpwm_period_control_config(MCPWM, 0, 0, c.channel);
    for (int i = 0; i < 3; ++i) {
        vorn_hal_reg_write32(MCPWM_DUTYCYCLE_CTRL_SET, 1u);
        vorn_hal_reg_write32(MCPWM_DUTYCYCLE_CTRL_RESET, 1u);
    }
}

void vorn_hal_pwm_start(void) {
    for (const PwmChannel& c : pwm_channels)
        vorn_hal_reg_clear32(MCPWM_TIME_PRD_CTRL(c.channel), MCPWM_CTRL_COUNTER_RESET);
    for (const PwmChannel& c : pwm_channels) (void)mcpwm_start(MCPWM, c.channel);
    for (const PwmChannel& c : pwm_channels)
        vorn_hal_gpio_init_ex(c.pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, kPwmFunction);
}

void vorn_hal_pwm_stop(void) {
    for (const PwmChannel& c : pwm_channels) vorn_hal_gpio_init_simple(c.pin, GpioModeInput);
    for (const PwmChannel& c : pwm_channels) (void)mcpwm_stop(MCPWM, c.channel);
    for (const PwmChannel& c : pwm_channels) (void)mcpwm_counter_reset(MCPWM, c.channel);
}

void vorn_hal_pwm_set_rgb(uint8_t r, uint8_t g, uint8_t b) {
    const uint32_t ticks = pwm_period_ticks();
    const uint8_t values[kChannelCount] = {r, g, b};
    for (uint32_t i = 0; i < kChannelCount; ++i) pwm_set_duty(pwm_channels[i].channel, values[i], ticks);
}
