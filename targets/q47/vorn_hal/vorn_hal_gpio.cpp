// Pin configuration and levels for the Hp and Ulp domains (EGPIO blocks and
// pads), with the Uulp always-on pins' control words.
#include "vorn_hal_gpio.h"

#include "check.h"
#include "critical.h"
#include "vorn_hal_gpio_regs.h"
#include "vorn_hal_reg.h"
#include "vorn_hal_ulpclk_regs.h"

const GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
const GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
const GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
const GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
const GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
const GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
const GpioPin gpio_i_uart1_rx = {GpioTypeHp, 72};
const GpioPin gpio_i_uart1_tx = {GpioTypeHp, 75};
const GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
const GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
const GpioPin gpio_ulp_2 = {GpioTypeUlp, 2};
const GpioPin gpio_ulp_i_3 = {GpioTypeUlp, 3};

namespace {

// Sets the pad fields of one pad word (or Ulp group) in place.
void gpio_pad_set(uint32_t address, uint32_t shift, GpioPull pull, GpioSpeed speed, bool receive) {
    const uint32_t mask = (PAD_DRIVE_MASK | PAD_SLEW | PAD_PULL_MASK | (receive ? PAD_REN : 0u)) << shift;
    uint32_t value = (uint32_t(pull) << PAD_PULL_SHIFT) | (speed == GpioSpeedHigh ? PAD_SLEW : 0u);
    if (receive) value |= PAD_REN;
    vorn_hal_reg_modify32(address, mask, value << shift);
}

void gpio_pin_control(uint32_t base, uint8_t pin, GpioMode mode, GpioAltFn alt_fn) {
    const uint32_t config = EGPIO_PIN_CONFIG(base, pin);
    vorn_hal_reg_modify32(config, EGPIO_CONFIG_MODE_MASK, uint32_t(alt_fn) << EGPIO_CONFIG_MODE_SHIFT);
    switch (mode) {
        case GpioModeInput:
            vorn_hal_reg_set32(config, EGPIO_CONFIG_DIRECTION);
            break;
        case GpioModeOutputPushPull:
            vorn_hal_reg_clear32(config, EGPIO_CONFIG_DIRECTION);
            break;
        case GpioModeOutputOpenDrain:
            vorn_hal_reg_set32(config, EGPIO_CONFIG_DIRECTION);
            vorn_hal_reg_write32(EGPIO_PIN_BIT_LOAD(base, pin), 0);
            break;
        default:
            vorn_crash(nullptr);
    }
}

void gpio_uulp_init(uint8_t pin, GpioMode mode, GpioPull pull, GpioAltFn alt_fn) {
    vorn_check(pull == GpioPullNo);
    const uint32_t ctrl = UULP_PIN_CTRL(pin);
    vorn_hal_reg_modify32(ctrl, UULP_MODE_MASK | UULP_REN, (alt_fn & UULP_MODE_MASK) | UULP_REN);
    switch (mode) {
        case GpioModeInput:
            vorn_hal_reg_set32(ctrl, UULP_OEN);
            break;
        case GpioModeOutputPushPull:
            vorn_hal_reg_clear32(ctrl, UULP_OEN);
            break;
        case GpioModeOutputOpenDrain:
            vorn_hal_reg_modify32(ctrl, UULP_OEN | UULP_OUT, UULP_OEN);
            break;
        default:
            vorn_crash(nullptr);
    }
}

}  // namespace

void vorn_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn) {
    vorn_check(pin != nullptr);
    VORN_CRITICAL_ENTER();
    switch (pin->type) {
        case GpioTypeHp:
            gpio_pad_set(PAD_HP(pin->pin), 0, pull, speed, true);
            gpio_pin_control(EGPIO_HP_BASE, pin->pin, mode, alt_fn);
            break;
        case GpioTypeUlp:
            vorn_hal_reg_set32(PAD_ULP_REN, 1u << pin->pin);
            gpio_pad_set(PAD_ULP_GROUP(pin->pin), PAD_ULP_GROUP_SHIFT(pin->pin), pull, speed, false);
            gpio_pin_control(EGPIO_ULP_BASE, pin->pin, mode, alt_fn);
            break;
        case GpioTypeUulp:
            gpio_uulp_init(pin->pin, mode, pull, alt_fn);
            break;
        default:
            vorn_crash(nullptr);
    }
    VORN_CRITICAL_EXIT();
}

void vorn_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    vorn_hal_gpio_init_ex(pin, mode, pull, speed, GpioAltFnUnused);
}

void vorn_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_pin, GpioAltFn alt_fn) {
    vorn_check(ulp_pin != nullptr && ulp_pin->type == GpioTypeUlp);
    vorn_hal_reg_modify32(ULPCLK_ULP_SOC_GPIO_MODE_REG(ulp_pin->pin), 0x7u, alt_fn);
}

bool vorn_hal_gpio_read(const GpioPin* pin) {
    vorn_check(pin != nullptr);
    switch (pin->type) {
        case GpioTypeHp:
            return (vorn_hal_reg_read32(EGPIO_PIN_BIT_LOAD(EGPIO_HP_BASE, pin->pin)) & 1u) != 0;
        case GpioTypeUlp:
            return (vorn_hal_reg_read32(EGPIO_PIN_BIT_LOAD(EGPIO_ULP_BASE, pin->pin)) & 1u) != 0;
        case GpioTypeUulp:
            return (vorn_hal_reg_read32(UULP_LEVELS) & (1u << pin->pin)) != 0;
        default:
            vorn_crash(nullptr);
    }
}
