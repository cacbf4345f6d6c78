// The status-light PWM against the MCPWM model and the chip SDK stand-ins: the duty formula, the register
// bits it keeps, the start-up's driver calls, and what start and stop do to the channels and the pins.
#include <gtest/gtest.h>

#include <vector>

#include "chip_sdk/clock.h"
#include "chip_sdk/mcpwm_sim.h"
#include "kernel.h"
#include "sim_bus/bus.h"
#include "sim_models/board.h"
#include "sim_models/gpio.h"
#include "sim_models/mcpwm.h"
#include "vorn_hal_gpio_regs.h"
#include "vorn_hal_mcpwm_regs.h"
#include "vorn_hal_pwm.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_resources.h"
#include "vorn_hal_sim.h"
#include "hal_board.h"
#include "vorn_test.h"

namespace {

constexpr int kCrashStatus = 3;
constexpr unsigned kRed = 0, kGreen = 2, kBlue = 3;
constexpr unsigned kChannels[] = {kRed, kGreen, kBlue};
// Walked with the same index as kChannels in the start and stop test, so the two arrays must keep
// the same length.
constexpr unsigned kPins[] = {7, 11, 15};

// The board as the start-up leaves it for the PWM: pin blocks clocked, the PWM configured.
void board_start() {
    hal_board_reset();
    // Empties the record of driver calls, so that calls() later returns only what came after this
    // point. The early init that follows must add none, or the expected list in the init test
    // would no longer match.
    chip_sdk_mcpwm_sim_reset();
    vorn_hal_resources_init_early();
}

std::vector<ChipSdkMcpwmCall> calls() {
    std::vector<ChipSdkMcpwmCall> out;
    for (size_t i = 0; i < chip_sdk_mcpwm_sim_call_count(); ++i) out.push_back(*chip_sdk_mcpwm_sim_call(i));
    return out;
}

// Compares the whole record with the expected list, so an extra, missing or reordered call fails.
// The sizes are checked first because the loop indexes both lists; ASSERT_EQ leaves only this
// helper, and the calling test goes on.
void expect_calls(const std::vector<ChipSdkMcpwmCall>& expected) {
    const std::vector<ChipSdkMcpwmCall> got = calls();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].call, expected[i].call);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(got[i].args[a], expected[i].args[a]) << "argument " << a;
    }
}

// The period is the core clock divided by 3,000 and the duty is value x period / 256, both rounded
// down. At 40 MHz that is 13,333 ticks, and 255 x 13,333 / 256 = 13,280. Even 255 stays a little
// below the full period: 59,765 of 60,000 at 180 MHz.
TEST(VornHalPwm, DutyFollowsValueTimesPeriodOver256) {
    struct Case {
        uint32_t core_hz;
        uint8_t value;
        uint32_t duty;
    };
    static const Case cases[] = {
        {180000000, 0, 0},       {180000000, 1, 234},    {180000000, 128, 30000},
        {180000000, 255, 59765}, {40000000, 255, 13280}, {40000000, 128, 6666},
    };
    vorn_test_run([] {
        board_start();
        vorn_hal_pwm_init();
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.core_hz << " Hz, value " << int(c.value));
            // The clock changes after init, without a second init: the duty has to be worked out
            // from the clock at the time of each set, not from a period remembered at init.
            SystemCoreClock = c.core_hz;
            vorn_hal_pwm_set_rgb(c.value, c.value, c.value);
            for (unsigned ch : kChannels) EXPECT_EQ(sim_mcpwm_duty(ch), c.duty) << "channel " << ch;
        }
        SystemCoreClock = 180000000;
        // Each colour goes to its own channel.
        vorn_hal_pwm_set_rgb(255, 0, 128);
        EXPECT_EQ(sim_mcpwm_duty(kRed), 59765u);
        EXPECT_EQ(sim_mcpwm_duty(kGreen), 0u);
        EXPECT_EQ(sim_mcpwm_duty(kBlue), 30000u);
        EXPECT_EQ(sim_mcpwm_duty(1), 0u);
    });
}

TEST(VornHalPwm, DutyWriteKeepsTheUpperRegisterBits) {
    vorn_test_run([] {
        board_start();
        vorn_hal_pwm_init();
        // Fills the duty half with ones as well, so a write that merely ORs the duty in would
        // show: green is set to 0 and must clear all 16 bits while the 0xA5A5 above them stays.
        for (unsigned ch : kChannels) vorn_hal_reg_write32(MCPWM_DUTYCYCLE_WR(ch), 0xA5A50000u | 0xFFFFu);
        vorn_hal_pwm_set_rgb(255, 0, 128);
        EXPECT_EQ(vorn_hal_reg_read32(MCPWM_DUTYCYCLE_WR(kRed)), 0xA5A50000u | 59765u);
        EXPECT_EQ(vorn_hal_reg_read32(MCPWM_DUTYCYCLE_WR(kGreen)), 0xA5A50000u);
        EXPECT_EQ(vorn_hal_reg_read32(MCPWM_DUTYCYCLE_WR(kBlue)), 0xA5A50000u | 30000u);
    });
}

TEST(VornHalPwm, InitConfiguresTheThreeChannelsThroughTheDriver) {
    vorn_test_run([] {
        board_start();
        sim_bus_trace_begin();
        vorn_hal_pwm_init();
        sim_bus_trace_end();
        // Each channel gets period, output mode and timer mode in turn, in the order 0, 2, 3, and
        // the period control follows once all three are set up. 60,000 is 180 MHz / 3,000.
        expect_calls({
            {ChipSdkMcpwmCallSetOutputPolarity, {1, 1, 0}},
            {ChipSdkMcpwmCallSetTimePeriod, {0, 60000, 0}},
            {ChipSdkMcpwmCallSetOutputMode, {0, 0, 0}},
            {ChipSdkMcpwmCallSetBaseTimerMode, {0, 0, 0}},
            {ChipSdkMcpwmCallSetTimePeriod, {2, 60000, 0}},
            {ChipSdkMcpwmCallSetOutputMode, {0, 2, 0}},
            {ChipSdkMcpwmCallSetBaseTimerMode, {0, 2, 0}},
            {ChipSdkMcpwmCallSetTimePeriod, {3, 60000, 0}},
            {ChipSdkMcpwmCallSetOutputMode, {0, 3, 0}},
            {ChipSdkMcpwmCallSetBaseTimerMode, {0, 3, 0}},
            {ChipSdkMcpwmCallPeriodControlConfig, {0, 0, 0}},
            {ChipSdkMcpwmCallPeriodControlConfig, {0, 0, 2}},
            {ChipSdkMcpwmCallPeriodControlConfig, {0, 0, 3}},
        });
        // The duty-update control is set and reset three times, in that order, after the channels.
        std::vector<uint32_t> duty_ctrl;
        for (size_t i = 0; i < sim_bus_trace_count(); ++i) {
            const SimBusAccess* a = sim_bus_trace_get(i);
            // Filters on writes to the two control addresses and keeps their order, so the
            // comparison below also fails if the sets and resets are grouped instead of
            // alternating.
            if (a->write &&
                (a->address == MCPWM_DUTYCYCLE_CTRL_SET || a->address == MCPWM_DUTYCYCLE_CTRL_RESET)) {
                EXPECT_EQ(a->value, 1u);
                duty_ctrl.push_back(a->address);
            }
        }
        const std::vector<uint32_t> pairs = {MCPWM_DUTYCYCLE_CTRL_SET, MCPWM_DUTYCYCLE_CTRL_RESET,
                                             MCPWM_DUTYCYCLE_CTRL_SET, MCPWM_DUTYCYCLE_CTRL_RESET,
                                             MCPWM_DUTYCYCLE_CTRL_SET, MCPWM_DUTYCYCLE_CTRL_RESET};
        EXPECT_EQ(duty_ctrl, pairs);
        EXPECT_EQ(vorn_hal_reg_read32(MCPWM_TIME_PRD_COMMON) & MCPWM_TIME_PRD_COMMON_USE_CH0, 1u);
        for (unsigned ch : kChannels) {
            EXPECT_EQ(sim_mcpwm_period(ch), 60000u);
            EXPECT_EQ(sim_mcpwm_duty(ch), 0u);
            EXPECT_FALSE(sim_mcpwm_running(ch));
        }
        EXPECT_EQ(sim_mcpwm_period(1), 0u);
    });
}

uint32_t pin_mode(unsigned pin) {
    return (sim_gpio_config(SimGpioDomainHp, pin) & EGPIO_CONFIG_MODE_MASK) >> EGPIO_CONFIG_MODE_SHIFT;
}

// A set direction bit means input, so a pin that drives its output reads false here.
bool pin_is_input(unsigned pin) {
    return (sim_gpio_config(SimGpioDomainHp, pin) & EGPIO_CONFIG_DIRECTION) != 0;
}

// The visible value is the share of the period an output is on, from 0 to 1, and reads 0 while the
// channel is stopped, whatever its duty. The tolerance only absorbs floating-point rounding.
void expect_visible(double red, double green, double blue) {
    EXPECT_NEAR(sim_mcpwm_visible(kRed), red, 1e-9);
    EXPECT_NEAR(sim_mcpwm_visible(kGreen), green, 1e-9);
    EXPECT_NEAR(sim_mcpwm_visible(kBlue), blue, 1e-9);
}

TEST(VornHalPwm, StartAndStopMoveTheChannelsAndPinsAndKeepTheDuties) {
    vorn_test_run([] {
        board_start();
        vorn_hal_pwm_init();
        vorn_hal_pwm_set_rgb(255, 128, 0);
        // Configured but not started: dark, pins still inputs.
        expect_visible(0, 0, 0);
        for (unsigned pin : kPins) EXPECT_TRUE(pin_is_input(pin));

        // Drops the calls init made, so the expected list holds start's alone; the duties set
        // above aren't affected, as the visible levels checked below show.
        chip_sdk_mcpwm_sim_reset();
        vorn_hal_pwm_start();
        expect_calls({{ChipSdkMcpwmCallStart, {0, 0, 0}},
                      {ChipSdkMcpwmCallStart, {2, 0, 0}},
                      {ChipSdkMcpwmCallStart, {3, 0, 0}}});
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(sim_mcpwm_running(kChannels[i]));
            EXPECT_EQ(vorn_hal_reg_read32(MCPWM_TIME_PRD_CTRL(kChannels[i])) & MCPWM_CTRL_COUNTER_RESET, 0u);
            EXPECT_FALSE(pin_is_input(kPins[i]));
            EXPECT_EQ(pin_mode(kPins[i]), 10u);
        }
        expect_visible(59765.0 / 60000.0, 0.5, 0);
        // The counter runs, within the period.
        const uint32_t before = vorn_hal_reg_read32(MCPWM_TIME_PRD_CNTR_VALUE(kRed));
        vorn_delay_us(50);
        const uint32_t after = vorn_hal_reg_read32(MCPWM_TIME_PRD_CNTR_VALUE(kRed));
        EXPECT_NE(before, after);
        EXPECT_LT(after, 60000u);

        chip_sdk_mcpwm_sim_reset();
        vorn_hal_pwm_stop();
        expect_calls({{ChipSdkMcpwmCallStop, {0, 0, 0}},
                      {ChipSdkMcpwmCallStop, {2, 0, 0}},
                      {ChipSdkMcpwmCallStop, {3, 0, 0}},
                      {ChipSdkMcpwmCallCounterReset, {0, 0, 0}},
                      {ChipSdkMcpwmCallCounterReset, {2, 0, 0}},
                      {ChipSdkMcpwmCallCounterReset, {3, 0, 0}}});
        expect_visible(0, 0, 0);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(sim_mcpwm_running(kChannels[i]));
            EXPECT_TRUE(pin_is_input(kPins[i]));
            EXPECT_EQ(pin_mode(kPins[i]), 0u);
            EXPECT_EQ(vorn_hal_reg_read32(MCPWM_TIME_PRD_CNTR_VALUE(kChannels[i])), 0u);
        }
        EXPECT_EQ(sim_mcpwm_duty(kRed), 59765u);
        EXPECT_EQ(sim_mcpwm_duty(kGreen), 30000u);

        // A colour set while stopped shows at the next start.
        vorn_hal_pwm_set_rgb(0, 64, 255);
        expect_visible(0, 0, 0);
        vorn_hal_pwm_start();
        expect_visible(0, 15000.0 / 60000.0, 59765.0 / 60000.0);
    });
}

// A core clock whose period does not fit the 16-bit time base would shorten every colour.
TEST(VornHalPwm, InitRefusesAPeriodBeyondSixteenBits) {
    const VornTestDeath death = vorn_test_run_death([] {
        board_start();
        // Set before init, which works the period out from it: 200,000,000 / 3,000 = 66,666,
        // beyond the 65,535 that 16 bits hold.
        SystemCoreClock = 200000000;  // 66,666 ticks
        vorn_hal_pwm_init();
    });
    EXPECT_EQ(death.status, kCrashStatus);
    EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << death.log;
}

// The colour history: one entry per write that changed what the outputs show, in order with its simulated
// time; a bounded ring that counts what it lets go; a clear keeps the colour shown now.
TEST(VornHalPwm, ColourHistoryKeepsEachChangeInOrder) {
    // Must hold at least sim_mcpwm_history_capacity() entries, as that is the limit passed to the
    // read. Static storage keeps the array off the stack and lets the lambda use it without a
    // capture.
    static SimMcpwmSample samples[20000];
    vorn_test_run([] {
        board_start();
        vorn_hal_pwm_init();
        vorn_hal_pwm_start();
        const size_t capacity = sim_mcpwm_history_capacity();
        // Reading with the clear flag leaves one entry, the colour shown now. That entry is
        // samples[0] in the next read, so ten changes give n = 11.
        size_t n = sim_mcpwm_history_read(samples, capacity, true, nullptr);
        ASSERT_GE(n, 1u);
        // Red only, so each set is one entry; the same colour again adds none.
        uint32_t ticks[11] = {};
        for (uint32_t i = 1; i <= 10; ++i) {
            ticks[i] = vorn_get_tick();
            vorn_hal_pwm_set_rgb(uint8_t(i), 0, 0);
            vorn_hal_pwm_set_rgb(uint8_t(i), 0, 0);
            vorn_delay_ms(1);
        }
        // Starts at a value the read must overwrite, so an untouched lost can't pass for 0.
        uint64_t lost = 99;
        n = sim_mcpwm_history_read(samples, capacity, false, &lost);
        ASSERT_EQ(n, 11u);
        EXPECT_EQ(lost, 0u);
        for (size_t i = 1; i < n; ++i) {
            SCOPED_TRACE(i);
            // Sample i shows red value i: for 10, 600,000 >> 8 = 2,343 ticks of 60,000.
            EXPECT_NEAR(samples[i].visible[kRed], double((i * 60000) >> 8) / 60000.0, 1e-12);
            EXPECT_EQ(samples[i].visible[kGreen], 0.0);
            if (i > 2) {  // the first came mid-tick, the others each just after a tick
                EXPECT_NEAR(samples[i].t_ms - samples[i - 1].t_ms, double(ticks[i] - ticks[i - 1]), 0.05);
            }
        }
        // Past its bound the oldest go first, counted; the newest is the colour shown now.
        for (uint32_t i = 0; i < capacity + 100; ++i) vorn_hal_pwm_set_rgb(uint8_t(1 + i % 200), 0, 0);
        n = sim_mcpwm_history_read(samples, capacity, false, &lost);
        EXPECT_EQ(n, capacity);
        // Everything pushed out counts: 11 old entries plus capacity + 100 new ones, less the
        // capacity kept, gives 111.
        EXPECT_EQ(lost, 11u + capacity + 100u - capacity);
        for (size_t i = 1; i < n; ++i) EXPECT_GE(samples[i].t_ms, samples[i - 1].t_ms);
        EXPECT_EQ(samples[n - 1].visible[kRed], sim_mcpwm_visible(kRed));
        // A clear keeps that one.
        (void)sim_mcpwm_history_read(samples, capacity, true, nullptr);
        n = sim_mcpwm_history_read(samples, capacity, false, &lost);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(lost, 0u);
        EXPECT_EQ(samples[0].visible[kRed], sim_mcpwm_visible(kRed));
    });
}

}  // namespace
