// Pin configuration, levels and the board's start-up steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpio_board.h"
#include "sim_bus/bus.h"
#include "sim_models/clocks.h"
#include "sim_models/gpio.h"
#include "vcpu/vcpu.h"
#include "vorn_hal_gpio.h"
#include "vorn_hal_gpio_regs.h"
#include "vorn_hal_nvic_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_resources.h"
#include "vorn_hal_ulpclk_regs.h"

namespace {

constexpr uint32_t kPullUpBits = 1u << PAD_PULL_SHIFT;
constexpr uint32_t kPullDownBits = 2u << PAD_PULL_SHIFT;

uint32_t egpio_base(const GpioPin& pin) {
    return pin.type == GpioTypeHp ? EGPIO_HP_BASE : EGPIO_ULP_BASE;
}

// The word of the pin's pad (Hp), the pin's group byte (Ulp) or its control word (Uulp).
uint32_t pad_of(const GpioPin& pin) {
    switch (pin.type) {
        case GpioTypeHp:
            return vorn_hal_reg_read32(PAD_HP(pin.pin));
        case GpioTypeUlp:
            return (vorn_hal_reg_read32(PAD_ULP_GROUP(pin.pin)) >> PAD_ULP_GROUP_SHIFT(pin.pin)) & 0xFFu;
        default:
            return vorn_hal_reg_read32(UULP_PIN_CTRL(pin.pin));
    }
}

struct ConfigCase {
    GpioPin pin;
    GpioMode mode;
    GpioPull pull;
    GpioSpeed speed;
    GpioAltFn alt_fn;
    uint32_t pad;     // pad word, Ulp group byte or Uulp control word
    uint32_t config;  // GPIO_CONFIG_REG (Hp, Ulp)
};

// Each mode, pull and speed lands in the pad and pin control fields; open drain leaves an input.
TEST(VornHalGpio, ConfigurationWords) {
    vorn_test_run([] {
        gpio_board_reset();
        const ConfigCase cases[] = {
            {{GpioTypeHp, 50}, GpioModeInput, GpioPullUp, GpioSpeedLow, 0, PAD_REN | kPullUpBits, 0x01},
            {{GpioTypeHp, 54},
             GpioModeOutputPushPull,
             GpioPullNo,
             GpioSpeedHigh,
             2,
             PAD_REN | PAD_SLEW,
             0x08},
            {{GpioTypeHp, 7},
             GpioModeOutputOpenDrain,
             GpioPullDown,
             GpioSpeedLow,
             10,
             PAD_REN | kPullDownBits,
             0x29},
            {{GpioTypeUlp, 6}, GpioModeInput, GpioPullUp, GpioSpeedHigh, 0, kPullUpBits | PAD_SLEW, 0x01},
            {{GpioTypeUlp, 11}, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, 9, 0, 0x24},
            {{GpioTypeUlp, 2}, GpioModeOutputOpenDrain, GpioPullDown, GpioSpeedLow, 3, kPullDownBits, 0x0D},
            {{GpioTypeUulp, 1}, GpioModeInput, GpioPullNo, GpioSpeedHigh, 0, UULP_REN | UULP_OEN, 0},
            {{GpioTypeUulp, 4}, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, 3, UULP_REN | 3, 0},
            {{GpioTypeUulp, 0}, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow, 0, UULP_REN | UULP_OEN, 0},
        };
        for (const ConfigCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << int(c.pin.type) << " pin " << int(c.pin.pin));
            // A stale output bit of the Uulp control word must not survive open drain.
            if (c.pin.type == GpioTypeUulp && c.mode == GpioModeOutputOpenDrain)
                vorn_hal_reg_write32(UULP_PIN_CTRL(c.pin.pin), UULP_OUT);
            sim_bus_trace_begin();
            vorn_hal_gpio_init_ex(&c.pin, c.mode, c.pull, c.speed, c.alt_fn);
            sim_bus_trace_end();
            EXPECT_EQ(pad_of(c.pin), c.pad);
            if (c.pin.type == GpioTypeUulp) continue;
            EXPECT_EQ(vorn_hal_reg_read32(EGPIO_PIN_CONFIG(egpio_base(c.pin), c.pin.pin)), c.config);
            if (c.pin.type == GpioTypeUlp) {
                EXPECT_NE(vorn_hal_reg_read32(PAD_ULP_REN) & (1u << c.pin.pin), 0u);
            }
            bool latch_cleared = false;
            for (size_t i = 0; i < sim_bus_trace_count(); ++i) {
                const SimBusAccess* a = sim_bus_trace_get(i);
                if (a->write && a->address == EGPIO_PIN_BIT_LOAD(egpio_base(c.pin), c.pin.pin) &&
                    a->value == 0)
                    latch_cleared = true;
            }
            EXPECT_EQ(latch_cleared, c.mode == GpioModeOutputOpenDrain);
        }
        // init and init_simple are init_ex with function 0, and also no pull and low speed.
        const GpioPin hp = {GpioTypeHp, 20};
        vorn_hal_reg_write32(EGPIO_PIN_CONFIG(EGPIO_HP_BASE, hp.pin), 5u << EGPIO_CONFIG_MODE_SHIFT);
        vorn_hal_gpio_init(&hp, GpioModeInput, GpioPullDown, GpioSpeedHigh);
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_PIN_CONFIG(EGPIO_HP_BASE, hp.pin)), EGPIO_CONFIG_DIRECTION);
        EXPECT_EQ(pad_of(hp), PAD_REN | kPullDownBits | PAD_SLEW);
        vorn_hal_gpio_init_simple(&hp, GpioModeOutputPushPull);
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_PIN_CONFIG(EGPIO_HP_BASE, hp.pin)), 0u);
        EXPECT_EQ(pad_of(hp), PAD_REN);
    });
}

// Pull and speed are shared by a Ulp group of four: the encoder's pull-ups go with the UART1 pads.
TEST(VornHalGpio, UlpPullIsSharedByItsGroup) {
    vorn_test_run([] {
        gpio_board_reset();
        const GpioPin* group[] = {&gpio_uart1_rx, &gpio_encoder_a, &gpio_encoder_b, &gpio_uart1_tx};
        for (const GpioPin* pin : group) vorn_hal_gpio_init(pin, GpioModeInput, GpioPullUp, GpioSpeedLow);
        vorn_hal_gpio_init(&gpio_sw_apps, GpioModeInput, GpioPullUp, GpioSpeedLow);
        for (const GpioPin* pin : group) EXPECT_TRUE(vorn_hal_gpio_read(pin)) << int(pin->pin);

        vorn_hal_gpio_init(&gpio_encoder_a, GpioModeInput, GpioPullDown, GpioSpeedHigh);
        for (const GpioPin* pin : group) {
            EXPECT_FALSE(vorn_hal_gpio_read(pin)) << int(pin->pin);
            EXPECT_EQ(pad_of(*pin), kPullDownBits | PAD_SLEW) << int(pin->pin);
        }
        // The other groups keep theirs.
        EXPECT_TRUE(vorn_hal_gpio_read(&gpio_sw_apps));
        EXPECT_EQ(pad_of(gpio_sw_apps), kPullUpBits);
    });
}

struct LevelCase {
    GpioPin pin;
    GpioPull pull;
    bool undriven;  // the level before anything drives the pin
};

// An undriven input reads its pull; with none it keeps the last level it had. A pressed button reads low.
TEST(VornHalGpio, UndrivenPinsFollowTheirPull) {
    vorn_test_run([] {
        gpio_board_reset();
        const LevelCase cases[] = {
            {{GpioTypeHp, 50}, GpioPullUp, true},  {{GpioTypeHp, 51}, GpioPullDown, false},
            {{GpioTypeUlp, 7}, GpioPullUp, true},  {{GpioTypeUlp, 1}, GpioPullDown, false},
            {{GpioTypeUulp, 1}, GpioPullNo, true},  // the board's pull-up
        };
        for (const LevelCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << int(c.pin.type) << " pin " << int(c.pin.pin));
            vorn_hal_gpio_init(&c.pin, GpioModeInput, c.pull, GpioSpeedLow);
            EXPECT_EQ(vorn_hal_gpio_read(&c.pin), c.undriven);
            sim_gpio_drive(c.pin.type, c.pin.pin, !c.undriven);
            EXPECT_EQ(vorn_hal_gpio_read(&c.pin), !c.undriven);
            EXPECT_TRUE(sim_gpio_is_driven(c.pin.type, c.pin.pin));
            sim_gpio_release(c.pin.type, c.pin.pin);
            EXPECT_EQ(vorn_hal_gpio_read(&c.pin), c.undriven);
            EXPECT_FALSE(sim_gpio_is_driven(c.pin.type, c.pin.pin));
        }
        // No pull: the pad keeps what it was last driven to.
        const GpioPin floating = {GpioTypeHp, 30};
        vorn_hal_gpio_init(&floating, GpioModeInput, GpioPullNo, GpioSpeedLow);
        for (bool level : {false, true, false}) {
            sim_gpio_drive(GpioTypeHp, floating.pin, level);
            sim_gpio_release(GpioTypeHp, floating.pin);
            EXPECT_EQ(vorn_hal_gpio_read(&floating), level);
        }
    });
}

// Without receive enable the input buffer is off: a configured pin reads high, the same pad unconfigured
// reads 0, so a missing receive enable shows.
TEST(VornHalGpio, ReadNeedsReceiveEnable) {
    vorn_test_run([] {
        gpio_board_reset();
        const GpioPin pins[] = {{GpioTypeHp, 40}, {GpioTypeUlp, 5}, {GpioTypeUulp, 3}};
        for (const GpioPin& pin : pins) {
            sim_gpio_drive(pin.type, pin.pin, true);
            EXPECT_FALSE(vorn_hal_gpio_read(&pin)) << int(pin.type);
            EXPECT_TRUE(sim_gpio_level(pin.type, pin.pin)) << int(pin.type);
            vorn_hal_gpio_init_simple(&pin, GpioModeInput);
            EXPECT_TRUE(vorn_hal_gpio_read(&pin)) << int(pin.type);
        }
    });
}

// A push-pull output puts its latch on the pad; the outside world's drive wins over it.
TEST(VornHalGpio, OutputLatchDrivesThePad) {
    vorn_test_run([] {
        gpio_board_reset();
        vorn_hal_gpio_init_simple(&gpio_pwm_red, GpioModeOutputPushPull);
        for (uint32_t latch : {1u, 0u}) {
            vorn_hal_reg_write32(EGPIO_PIN_BIT_LOAD(EGPIO_HP_BASE, gpio_pwm_red.pin), latch);
            EXPECT_EQ(sim_gpio_level(GpioTypeHp, gpio_pwm_red.pin), latch != 0);
            EXPECT_EQ(vorn_hal_gpio_read(&gpio_pwm_red), latch != 0);
        }
        sim_gpio_drive(GpioTypeHp, gpio_pwm_red.pin, true);
        EXPECT_TRUE(vorn_hal_gpio_read(&gpio_pwm_red));
        const GpioPin uulp = {GpioTypeUulp, 4};
        vorn_hal_gpio_init_simple(&uulp, GpioModeOutputPushPull);
        vorn_hal_reg_write32(UULP_PIN_CTRL(4), vorn_hal_reg_read32(UULP_PIN_CTRL(4)) & ~UULP_OUT);
        EXPECT_FALSE(vorn_hal_gpio_read(&uulp));
    });
}

TEST(VornHalGpio, UlpPinRoutedToTheSocSide) {
    vorn_test_run([] {
        gpio_board_reset();
        vorn_hal_reg_write32(ULPCLK_ULP_SOC_GPIO_MODE_REG(gpio_encoder_a.pin), 0xF0u);
        vorn_hal_gpio_enable_ulp_on_hp(&gpio_encoder_a, 6);
        EXPECT_EQ(vorn_hal_reg_read32(ULPCLK_ULP_SOC_GPIO_MODE_REG(gpio_encoder_a.pin)),
                  0xF6u);  // only the function field
    });
}

// Early start-up: gates, the board's pad selection, the input pins as inputs with pull-ups (none on Uulp).
TEST(VornHalResources, EarlyInit) {
    vorn_test_run([] {
        gpio_board_reset(false);
        vorn_hal_resources_init_early();
        EXPECT_TRUE(sim_clocks_gate_is_on(3, 16));  // EGPIO_CLK
        EXPECT_TRUE(sim_clocks_gate_is_on(4, 14));  // UlpEGPIO_CLK_EN
        EXPECT_EQ(vorn_hal_reg_read32(0x41300610u), 0x003FFDFEu);
        EXPECT_EQ(vorn_hal_reg_read32(0x41300618u), 0x00000FCEu);
        ASSERT_EQ(input_pins_count, 8u);
        for (size_t i = 0; i < input_pins_count; ++i) {
            const GpioPin& pin = *input_pins[i].gpio;
            SCOPED_TRACE(input_pins[i].name);
            switch (pin.type) {
                case GpioTypeHp:
                    EXPECT_EQ(pad_of(pin), PAD_REN | kPullUpBits);
                    break;
                case GpioTypeUlp:
                    EXPECT_EQ(pad_of(pin), kPullUpBits);
                    EXPECT_NE(vorn_hal_reg_read32(PAD_ULP_REN) & (1u << pin.pin), 0u);
                    break;
                default:
                    EXPECT_EQ(pad_of(pin), UULP_REN | UULP_OEN);
                    break;
            }
            if (pin.type != GpioTypeUulp) {
                EXPECT_EQ(vorn_hal_reg_read32(EGPIO_PIN_CONFIG(egpio_base(pin), pin.pin)),
                          EGPIO_CONFIG_DIRECTION);
            }
            EXPECT_TRUE(vorn_hal_gpio_read(&pin));  // nothing pressed
        }
        // Enabling a gate twice is fatal, so early init runs once; the input pins may be set up again.
        vorn_hal_resources_init_input_pins(GpioModeOutputPushPull);
        EXPECT_EQ(vorn_hal_reg_read32(EGPIO_PIN_CONFIG(EGPIO_HP_BASE, gpio_sw_kelu.pin)), 0u);
        EXPECT_EQ(pad_of(gpio_sw_ok), UULP_REN);
    });
}

// Init: level 5 (byte 0x14) and enabled on lines 52..59, 18 and 21, in that order; then its log line.
TEST(VornHalResources, InitSetsThePinLines) {
    vorn_test_run([] {
        gpio_board_reset();
        sim_bus_trace_begin();
        vorn_hal_resources_init();
        sim_bus_trace_end();
        std::vector<int32_t> order;
        for (size_t i = 0; i < sim_bus_trace_count(); ++i) {
            const SimBusAccess* a = sim_bus_trace_get(i);
            if (a->write && a->address >= NVIC_IPR(0) && a->address < NVIC_IPR(128))
                order.push_back(int32_t(a->address - NVIC_IPR(0)));
        }
        const std::vector<int32_t> lines = {52, 53, 54, 55, 56, 57, 58, 59, 18, 21};
        EXPECT_EQ(order, lines);
        for (int32_t line : lines) {
            EXPECT_EQ(vcpu_nvic_get_priority(line), 0x14u) << line;
            EXPECT_TRUE(vcpu_nvic_is_enabled(line)) << line;
        }
        for (int32_t line : {19, 50, 51}) EXPECT_FALSE(vcpu_nvic_is_enabled(line)) << line;
    });
    EXPECT_NE(vorn_test_log().find("VornHalResources"), std::string::npos) << vorn_test_log();
    EXPECT_NE(vorn_test_log().find("Init OK"), std::string::npos) << vorn_test_log();
}

}  // namespace
