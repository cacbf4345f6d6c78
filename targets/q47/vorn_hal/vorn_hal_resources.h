#pragma once

// The board file: every pin the system uses by name, the eight input pins
// (three buttons and the five positions of the mode switch) for the input
// service, their set-up at start and the priority of the pin interrupt lines.

#include <stddef.h>
#include <stdint.h>

#include "vorn_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t InputDevice;
enum {
    InputDeviceButton = 0,
    InputDeviceSwitch = 1,
    InputDeviceEncoder = 2,
    InputDeviceMAX = 3,
};

typedef uint8_t InputButton;
enum {
    InputButtonOk = 0,
    InputButtonBack = 1,
    InputButtonStart = 2,
    InputButtonMAX = 3,
};

typedef uint8_t InputSwitchPosition;
enum {
    InputSwitchPositionKelu = 0,
    InputSwitchPositionStatus = 1,
    InputSwitchPositionOff = 2,
    InputSwitchPositionApps = 3,
    InputSwitchPositionSettings = 4,
    InputSwitchPositionMAX = 5,
};

/** One input pin. All are active low: a low level is pressed or selected. */
typedef struct {
    const GpioPin* gpio;
    const char* name;
    GpioCondition cond; /**< the edges that interrupt */
    InputDevice device;
    union {
        InputButton button;      /**< device Button */
        InputSwitchPosition pos; /**< device Switch */
    };
} InputPin;

/** The input pins: Ok, Back, Start/Pause, then the switch positions Kelu,
 * Status, Off, Apps, Settings. A constant, so that tables kept per input pin
 * can be sized by it. */
static const size_t input_pins_count = 8;
extern const InputPin input_pins[input_pins_count];

/* Buttons and mode switch. */
extern const GpioPin gpio_sw_ok, gpio_sw_start_pause, gpio_sw_back;
extern const GpioPin gpio_sw_off, gpio_sw_apps, gpio_sw_status, gpio_sw_kelu, gpio_sw_settings;
/* Rotary encoder: the Ulp pads and the SoC side they are routed to. */
extern const GpioPin gpio_encoder_a, gpio_encoder_b, gpio_i_encoder_a, gpio_i_encoder_b;
/* UART1: the Ulp pads and the SoC side. */
extern const GpioPin gpio_uart1_rx, gpio_uart1_tx, gpio_i_uart1_rx, gpio_i_uart1_tx;
/* USART0, the intercom link. */
extern const GpioPin gpio_usart0_rts, gpio_usart0_tx, gpio_usart0_rx, gpio_usart0_cts;
/* The log port (ULP UART) and its ULP side. */
extern const GpioPin gpio_ulp_uart_rx, gpio_ulp_uart_tx, gpio_ulp_2, gpio_ulp_i_3;
/* Status-light PWM outputs. */
extern const GpioPin gpio_pwm_red, gpio_pwm_green, gpio_pwm_blue;

/** Before the scheduler: the pin blocks' clock gates, the board's pad
 * selection, the input pins as inputs with pull-up (no pull on Uulp pins). */
void vorn_hal_resources_init_early(void);
/** In "Init": level 5 on the pin interrupt lines 52..59, 18 and 21, each
 * enabled; logs "Init OK". */
void vorn_hal_resources_init(void);
/** Each input pin in the given mode, pull-up (none on Uulp pins), low speed. */
void vorn_hal_resources_init_input_pins(GpioMode mode);

#ifdef __cplusplus
}
#endif
