// The KELU Pane's pins.
#include "vorn_hal_resources.h"

#include "log.h"
#include "vorn_hal_bus.h"
#include "vorn_hal_core.h"
#include "vorn_hal_gpio_regs.h"
#include "vorn_hal_reg.h"

// Ties the board's pin names to pad types and numbers and sets the pads up in two stages. The
// early stage opens the clock gates, writes the pad selection and configures the input pins by
// walking the input table; the later one gives the pin interrupt lines their level and enables
// them. Each table row carries both the pin to configure and the meaning of its input.
#define VORN_HAL_RESOURCES_TAG "VornHalResources"

const GpioPin gpio_sw_ok = {GpioTypeUulp, 1};
const GpioPin gpio_sw_start_pause = {GpioTypeUulp, 2};
const GpioPin gpio_sw_back = {GpioTypeUulp, 3};
const GpioPin gpio_sw_off = {GpioTypeUulp, 0};
const GpioPin gpio_sw_apps = {GpioTypeUlp, 6};
const GpioPin gpio_sw_status = {GpioTypeUlp, 7};
const GpioPin gpio_sw_kelu = {GpioTypeHp, 50};
const GpioPin gpio_sw_settings = {GpioTypeHp, 51};
const GpioPin gpio_encoder_a = {GpioTypeUlp, 9};
const GpioPin gpio_encoder_b = {GpioTypeUlp, 10};
// The SoC side of a routed Ulp pad is numbered 64 higher: Ulp 9 and 10 are Hp 73 and 74 here, and
// UART1's Ulp 8 and 11 are Hp 72 and 75.
const GpioPin gpio_i_encoder_a = {GpioTypeHp, 73};
const GpioPin gpio_i_encoder_b = {GpioTypeHp, 74};
const GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
const GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
const GpioPin gpio_i_uart1_rx = {GpioTypeHp, 72};
const GpioPin gpio_i_uart1_tx = {GpioTypeHp, 75};
const GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
const GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
const GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
const GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
const GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
const GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
const GpioPin gpio_ulp_2 = {GpioTypeUlp, 2};
const GpioPin gpio_ulp_i_3 = {GpioTypeUlp, 3};
const GpioPin gpio_pwm_red = {GpioTypeHp, 7};
const GpioPin gpio_pwm_green = {GpioTypeHp, 11};
const GpioPin gpio_pwm_blue = {GpioTypeHp, 15};

// Buttons interrupt on both edges, so press and release are both seen; a switch position only on
// the falling edge, when it becomes selected. The last initializer fills the union's first member,
// so a position is stored through button and read back as pos, which works because both are
// uint8_t.
const InputPin input_pins[input_pins_count] = {
    {&gpio_sw_ok, "Ok", GpioConditionRiseFall, InputDeviceButton, {InputButtonOk}},
    {&gpio_sw_back, "Back", GpioConditionRiseFall, InputDeviceButton, {InputButtonBack}},
    {&gpio_sw_start_pause, "Start/Pause", GpioConditionRiseFall, InputDeviceButton, {InputButtonStart}},
    {&gpio_sw_kelu, "Switch Kelu", GpioConditionFall, InputDeviceSwitch, {InputSwitchPositionKelu}},
    {&gpio_sw_status, "Switch Status", GpioConditionFall, InputDeviceSwitch, {InputSwitchPositionStatus}},
    {&gpio_sw_off, "Switch Off", GpioConditionFall, InputDeviceSwitch, {InputSwitchPositionOff}},
    {&gpio_sw_apps, "Switch Apps", GpioConditionFall, InputDeviceSwitch, {InputSwitchPositionApps}},
    {&gpio_sw_settings,
     "Switch Settings",
     GpioConditionFall,
     InputDeviceSwitch,
     {InputSwitchPositionSettings}},
};

namespace {

// The board's pad selection (values from the board's reference settings).
constexpr uint32_t kPadSelection = 0x003FFDFEu;
constexpr uint32_t kPadSelection1 = 0x00000FCEu;
// Pin callbacks use the runtime's interrupt-safe calls: at the kernel's
// ceiling, not above it.
constexpr uint32_t kPinLineLevel = 5;
constexpr uint32_t kPinLines[] = {
    GPIO_IRQ_HP_PIN(0), GPIO_IRQ_HP_PIN(1), GPIO_IRQ_HP_PIN(2), GPIO_IRQ_HP_PIN(3), GPIO_IRQ_HP_PIN(4),
    GPIO_IRQ_HP_PIN(5), GPIO_IRQ_HP_PIN(6), GPIO_IRQ_HP_PIN(7), GPIO_IRQ_ULP_PIN,   GPIO_IRQ_UULP,
};

}  // namespace

void vorn_hal_resources_init_early(void) {
    vorn_hal_bus_enable(VornHalBusEGPIO_CLK);
    vorn_hal_bus_enable(VornHalBusUlpEGPIO_CLK_EN);
    vorn_hal_reg_write32(PAD_SELECTION_REG, kPadSelection);
    vorn_hal_reg_write32(PAD_SELECTION_1_REG, kPadSelection1);
    vorn_hal_resources_init_input_pins(GpioModeInput);
}

void vorn_hal_resources_init(void) {
    for (uint32_t line : kPinLines) {
        // Level before enable: a line enabled at its reset priority of 0 would outrank the
        // kernel's ceiling.
        vorn_hal_core_nvic_set_level(line, kPinLineLevel);
        vorn_hal_core_nvic_enable(line);
    }
    vorn_log_print_format(VornLogLevelInfo, VORN_HAL_RESOURCES_TAG, "Init OK");
}

void vorn_hal_resources_init_input_pins(GpioMode mode) {
    for (size_t i = 0; i < input_pins_count; ++i) {
        const GpioPin* pin = input_pins[i].gpio;
        // An open active-low input needs the pull-up to read as released; Ok, Back, Start/Pause
        // and Off are Uulp pins and get none.
        const GpioPull pull = pin->type == GpioTypeUulp ? GpioPullNo : GpioPullUp;
        vorn_hal_gpio_init(pin, mode, pull, GpioSpeedLow);
    }
}
